#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/image.h"

// What Zelk needs from the host, one implementation file per host.
namespace zelk::platform {

// Sets up the process once at start: an interrupted run removes the temporary file it is
// writing, and a write past a file-size limit fails like any other write instead of
// killing the process.
void prepareProcess();

// A whole file's bytes: read into memory, or, for a large file on POSIX, mapped where it
// lies, which spares a copy and as much fresh memory.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&&) = delete;
    FileBytes(const FileBytes&) = delete;
    ~FileBytes();

    const std::uint8_t* data() const noexcept { return data_; }
    std::uint64_t size() const noexcept { return size_; }
    // False when the file was cut short while it was mapped: what was read is not the file.
    // Reading past the cut gives zeros instead of ending the process.
    bool intact() const noexcept;

private:
    friend FileBytes readWholeFile(const std::string& name);
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
    ByteBuffer read_;       // the bytes when read into memory
    bool mapped_ = false;   // the bytes when mapped
};

// Reads a whole regular file. Anything else (missing, a directory, a FIFO, a device) fails
// with InputOpen without being opened in a way that could block.
FileBytes readWholeFile(const std::string& name);

// A file being replaced by new content that is written in order, after room left for a
// header known only at the end. The content goes to a temporary file beside the file (beside
// the target of a symbolic link), which takes the original's owner and permission bits and
// is renamed over it by moveIntoPlace(), so the original is either untouched or wholly
// replaced. A replacement dropped before then removes its temporary file.
class FileReplacement {
public:
    // Fails with OutputOpen when the user may not write the file (or its folder is read-only),
    // WriteFailed when no temporary file can be made for another reason. Where none can be
    // made because the folder may not be written but the file may, writesInPlace() is true and
    // nothing is written here: replaceFile then writes the whole content into the file itself.
    FileReplacement(const std::string& name, std::uint64_t headerRoom);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    bool writesInPlace() const noexcept;
    // Appends the pieces to the content, after the header's room (WriteFailed).
    void append(const std::vector<ByteSpan>& pieces);
    // Writes the header into its room and finishes the content (WriteFailed). Any thread may
    // do this ahead of time; the file itself is not touched yet.
    void seal(ByteSpan header);
    // Puts the sealed content in place of the file (WriteFailed).
    void moveIntoPlace();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Replaces the file `name` with the pieces written one after another, as FileReplacement
// does; where no temporary file can be made beside it, the file is written in place.
void replaceFile(const std::string& name, const std::vector<ByteSpan>& pieces);

// Which file a name leads to (links followed), for telling when two names are one file.
struct FileIdentity {
    bool known = false;  // false when the name leads to no regular file
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    bool sameFileAs(const FileIdentity& other) const noexcept {
        return known && other.known && device == other.device && inode == other.inode;
    }
};

FileIdentity identifyFile(const std::string& name);

// Runs `action` with the signals that remove temporary files blocked; threads it starts keep
// them blocked for good, so those signals reach only the threads that replace files.
void withCleanupSignalsBlocked(const std::function<void()>& action);

// The command line as typed, for hosts whose shell passes it on unsplit and unexpanded.
struct RawCommandLine {
    std::string commandText;  // what follows the program's name, as UTF-8
    std::string programPath;
};

// The raw command line where the host has one to offer (Windows); none where the shell has
// already split the arguments and expanded the patterns (POSIX), so main's list stands.
std::optional<RawCommandLine> rawCommandLine();

// Writes straight to the console device ("CON" on Windows; the controlling terminal on POSIX,
// standard error where there is none), outside standard output.
void writeToConsole(std::string_view text);

// Directory entry attributes as the search reports them.
inline constexpr std::uint8_t attributeHidden = 0x02;
inline constexpr std::uint8_t attributeSystem = 0x04;
inline constexpr std::uint8_t attributeVolumeLabel = 0x08;
inline constexpr std::uint8_t attributeDirectory = 0x10;

struct DirectoryEntry {
    std::string name;  // as the host stores it, without a directory
    std::uint8_t attributes = 0;
};

// The host's directory search: find first and find next. On Windows FindFirstFileW; on POSIX
// the matching names of the pattern's directory in sorted order, with a name starting with a
// dot hidden, a directory a directory, and anything neither a regular file nor a directory
// (device, FIFO, socket, dangling link) system; a link counts as what it points to. Backslash
// and slash both separate directories in a pattern there.
struct HostSearchState;
struct HostSearchStateDeleter {
    void operator()(HostSearchState* state) const noexcept;
};
struct HostSearch {
    std::unique_ptr<HostSearchState, HostSearchStateDeleter> state;
    DirectoryEntry entry;  // the current entry
};

// Starts a search with every entry, hidden, system and directory entries included; returns
// false when nothing matches or the directory cannot be read.
bool findFirst(const std::string& pattern, HostSearch& search);
// Moves to the next entry; false at the end.
bool findNext(HostSearch& search);

}  // namespace zelk::platform
