// Built and tested on Linux x86-64 and aarch64 and on Windows x86-64.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/image.h"

// What Zelk needs from the host. Each concern is implemented in a file per host (see the layout
// in CONTRIBUTING.md).
namespace zelk::platform {

// Sets up the process once at start: closed standard descriptors are opened on the null
// device (so no file of ours can take their numbers), a broken pipe or a write past a
// file-size limit fails like any other write instead of killing the process, and the signals
// that end a run remove its temporary files first.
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
    // True when the bytes are mapped where they lie, so that the file can change under them.
    bool mapped() const noexcept { return mapped_; }

private:
    friend class SourceFile;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
    ByteBuffer read_;       // the bytes when read into memory
    bool mapped_ = false;   // the bytes when mapped
};

// The file a name leads to, opened once for reading. The name is resolved here and only here
// (a symbolic link is followed now); the folder that holds the file stays open, and every
// later step (reading, the new content, the check and the rename) works on that folder and
// this file, never on the name again. Anything but a regular file (missing, a directory, a
// FIFO, a device) fails with InputOpen without being opened in a way that could block.
class SourceFile {
public:
    explicit SourceFile(const std::string& name);
    SourceFile(SourceFile&&) noexcept;
    SourceFile& operator=(SourceFile&&) = delete;
    SourceFile(const SourceFile&) = delete;
    ~SourceFile();

    // The whole file as it was when opened. A read that ends early fails with InputOpen.
    FileBytes read() const;
    // True while the file still has the size it had when opened: checked after the bytes of a
    // mapped file were used, since it can change under them. (Bytes read into memory are
    // checked as they are read; a change after that is caught by the commit.)
    bool unchanged() const;
    // May the user replace this file? The test a FileReplacement makes first (write access to
    // the file, on a file system that is not read-only), made without creating anything.
    bool replaceable() const;

    struct State;

private:
    friend class FileReplacement;
    std::unique_ptr<State> state_;
};

// New content for a source file, put in its place only when complete. The content is written
// in order, after room left for a header known only at the end, to a new file beside the
// original (an anonymous one where the host has them, so that nothing is left behind if the
// process dies); sealing it writes the header and gives it the original's permission bits,
// owner, access control list and extended attributes; the commit gives it the name. Where no
// new file can be made beside the original (a folder the user may not write) but the file
// itself is writable, the content is kept in memory and written over the file at the commit.
// A replacement dropped before its commit leaves no trace. The source must outlive it.
class FileReplacement {
public:
    // Fails with OutputOpen when the user may not write the file (or its folder is read-only),
    // WriteFailed when no new file can be made for another reason.
    FileReplacement(const SourceFile& source, std::uint64_t headerRoom);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Appends the pieces to the content, after the header's room (WriteFailed; PackMemory when
    // the content must be held in memory and cannot be).
    void append(const std::vector<ByteSpan>& pieces);
    // Writes the header into its room and finishes the content (WriteFailed). Any thread may
    // do this ahead of time; the file itself is not touched yet.
    void seal(ByteSpan header);
    // Puts the sealed content in place of the file, if the file at that name is still the one
    // read (same file, size and change time). False, with nothing touched, when it is not:
    // the caller may read it again. InputOpen when the name leads to no file any more;
    // OutputOpen or WriteFailed as the constructor, and WriteFailed when a write or the
    // rename fails (with the original untouched, but for a failed write in place).
    bool commit();

    struct State;

private:
    std::unique_ptr<State> state_;
};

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

// Writes the pieces to standard output, in order and at once (as one write where the host
// allows it, so that the lines of runs sharing one output do not mix). False when the output is
// lost: a closed pipe, a full device. An output that is full for now (a non-blocking pipe whose
// reader is slow) is waited for.
bool writeStandardOutput(std::initializer_list<std::string_view> pieces) noexcept;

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
