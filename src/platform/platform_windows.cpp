// Windows hosts. Names cross this boundary as UTF-8 and are handed to the wide-character API,
// so no name is mangled by a code page.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "platform/platform.h"

// The C runtime must not expand wildcards in argv: Zelk splits and expands the command text
// itself, by its own rules.
extern "C" {
int _dowildcard = 0;
}

namespace zelk::platform {
namespace {

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
    return out;
}

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
    ~Handle() {
        if (valid()) CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const noexcept { return handle_; }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) noexcept {
        if (valid()) CloseHandle(handle_);
        handle_ = handle;
    }
    // Closes now and reports whether the close succeeded.
    bool close() noexcept {
        const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
        return handle == INVALID_HANDLE_VALUE || handle == nullptr || CloseHandle(handle) != 0;
    }

private:
    HANDLE handle_;
};

// The temporary files that have a name at the moment (a batch prepares several at once), for
// the console control handler, which runs on a thread of its own: both sides take the lock.
// A replacement holds the lock from its last check to the end of its rename (or of its write
// in place), so Ctrl-C waits for that and never finds a half-done replacement.
std::mutex pendingLock;
std::vector<std::wstring> pendingTemporaries;
bool endingByConsoleEvent = false;  // under the lock: the process is about to end, make nothing more

BOOL WINAPI removeTemporariesAndStop(DWORD) {
    const std::lock_guard lock(pendingLock);
    endingByConsoleEvent = true;
    // Each file is also marked for deletion while it is being written, so one still open goes
    // when its handle closes as the process ends.
    for (const std::wstring& path : pendingTemporaries) DeleteFileW(path.c_str());
    pendingTemporaries.clear();
    return FALSE;  // the default handler then ends the process as interrupted
}

void unlistTemporary(const std::wstring& path) {
    const auto found = std::find(pendingTemporaries.begin(), pendingTemporaries.end(), path);
    if (found != pendingTemporaries.end()) pendingTemporaries.erase(found);
}

// Writes the pieces in order from `offset` on; `written` counts the bytes that went out.
bool writeAll(HANDLE file, const std::vector<ByteSpan>& pieces, std::uint64_t offset, std::uint64_t& written) {
    for (const ByteSpan& piece : pieces) {
        for (std::uint64_t at = 0; at < piece.size;) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(piece.size - at, 1u << 30));
            OVERLAPPED where{};
            where.Offset = static_cast<DWORD>(offset);
            where.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD done = 0;
            if (!WriteFile(file, piece.data + at, chunk, &done, &where) || done == 0) return false;
            at += done;
            offset += done;
            written += done;
        }
    }
    return true;
}

bool writeAll(HANDLE file, const std::vector<ByteSpan>& pieces, std::uint64_t offset) {
    std::uint64_t written = 0;
    return writeAll(file, pieces, offset, written);
}

// Marks an open file to be deleted when its last handle closes, or takes the mark off again.
bool markForDeletion(HANDLE file, bool deleteIt) noexcept {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleteIt ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Six letters or digits that make a temporary name hard to guess; each thread has its own
// sequence, so helpers that start at the same moment do not try the same names.
void randomSuffix(wchar_t* out) {
    thread_local std::mt19937_64 random = [] {
        LARGE_INTEGER counter{};
        QueryPerformanceCounter(&counter);
        std::uint64_t seed = (std::uint64_t{GetCurrentProcessId()} << 32) ^ GetCurrentThreadId() ^
                             static_cast<std::uint64_t>(counter.QuadPart) ^ GetTickCount64();
        return std::mt19937_64(seed ^ reinterpret_cast<std::uintptr_t>(&seed));
    }();
    static constexpr wchar_t letters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 6; ++i) out[i] = letters[random() % (std::size(letters) - 1)];
    out[6] = L'\0';
}

// Which file, which version: volume, file index, size and last write, as the host reports
// them for an open handle.
struct FileVersion {
    DWORD volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::uint64_t lastWrite = 0;
    DWORD attributes = 0;
};

bool versionOf(HANDLE file, FileVersion& version) noexcept {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) return false;
    version.volume = information.dwVolumeSerialNumber;
    version.index = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    version.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    version.lastWrite = (std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
                        information.ftLastWriteTime.dwLowDateTime;
    version.attributes = information.dwFileAttributes;
    return true;
}

bool sameVersion(const FileVersion& a, const FileVersion& b) noexcept {
    return a.volume == b.volume && a.index == b.index && a.size == b.size && a.lastWrite == b.lastWrite;
}

bool isMissing(DWORD error) noexcept { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The path of the file an open handle refers to, links resolved; empty when the host cannot
// say (a volume without a drive letter, say).
std::wstring finalPathOf(HANDLE file) {
    std::vector<wchar_t> buffer(32768);
    const DWORD length =
        GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (length == 0 || length >= buffer.size()) return {};
    return std::wstring(buffer.data(), length);
}

// The name as a full path, for a file whose final path the host cannot give.
std::wstring fullPathOf(const std::wstring& name) {
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetFullPathNameW(name.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0 || length >= buffer.size()) return name;
    return std::wstring(buffer.data(), length);
}

// Opens the file now at `path` without following a link there: a link put in its place is
// opened as itself, and so is never taken for the file read.
HANDLE openAt(const std::wstring& path, DWORD access, DWORD sharing) noexcept {
    return CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The attributes the new content takes from the original. Archive is always set: the content
// has changed, which is what that attribute records (Windows sets it on every write too).
DWORD keptAttributes(DWORD original) noexcept {
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return (original & kept) | FILE_ATTRIBUTE_ARCHIVE;
}

// A new file beside its target, `NAME.zelk-tmp-XXXXXX`, made exclusively and marked for
// deletion at once, so that it goes when its handle closes, however the process ends; the
// mark comes off only right before the file is moved into place. Removed unless it was.
// `NAME.zelk-tmp-` beside a target, the start of every temporary name; the target's name is
// shortened so that the temporary one stays within a name's limit.
std::wstring temporaryStem(const std::wstring& target) {
    const std::size_t slash = target.find_last_of(L"\\/");
    const std::size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    return target.substr(0, nameStart) + target.substr(nameStart, 200) + L".zelk-tmp-";
}

// A fresh temporary name beside a target, not yet taken.
std::wstring freshNameBeside(const std::wstring& target) {
    const std::wstring stem = temporaryStem(target);
    std::wstring path;
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[7];
        randomSuffix(suffix);
        path = stem + suffix;
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && isMissing(GetLastError())) break;
    }
    return path;
}

class TemporaryFile {
public:
    explicit TemporaryFile(const std::wstring& target) {
        const std::wstring stem = temporaryStem(target);
        for (int attempt = 0; attempt < 100; ++attempt) {
            wchar_t suffix[7];
            randomSuffix(suffix);
            const std::wstring path = stem + suffix;
            const std::lock_guard lock(pendingLock);
            if (endingByConsoleEvent) {
                error_ = ERROR_OPERATION_ABORTED;
                return;
            }
            const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                file_.reset(file);
                path_ = path;
                pendingTemporaries.push_back(path);
                marked_ = markForDeletion(file, true);
                return;
            }
            error_ = GetLastError();
            if (error_ != ERROR_FILE_EXISTS && error_ != ERROR_ALREADY_EXISTS) return;
        }
    }
    ~TemporaryFile() {
        const std::lock_guard lock(pendingLock);
        removeLocked();
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool valid() const noexcept { return file_.valid(); }
    DWORD error() const noexcept { return error_; }
    HANDLE handle() const noexcept { return file_.get(); }
    const std::wstring& path() const noexcept { return path_; }

    // Takes the deletion mark off and closes the file, ready to be moved (the lock is held).
    bool closeForMove() noexcept {
        if (marked_ && !markForDeletion(file_.get(), false)) return false;
        marked_ = false;
        return file_.close();
    }
    // The file was moved into place, or is to stay where it is: nothing left to remove.
    void forget() noexcept {
        unlistTemporary(path_);
        path_.clear();
    }
    // Removes the file now (the lock is held).
    void removeLocked() noexcept {
        const bool open = file_.valid();
        file_.reset();  // a marked file goes with its handle
        if (path_.empty()) return;
        if (!open || !marked_) DeleteFileW(path_.c_str());
        forget();
    }

private:
    Handle file_;
    std::wstring path_;
    bool marked_ = false;
    DWORD error_ = 0;
};

}  // namespace

void prepareProcess() { SetConsoleCtrlHandler(removeTemporariesAndStop, TRUE); }

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      read_(std::move(other.read_)),
      mapped_(std::exchange(other.mapped_, false)) {}

FileBytes::~FileBytes() = default;

bool FileBytes::intact() const noexcept { return true; }  // always read, never mapped here

struct SourceFile::State {
    std::wstring path;     // where the file was found, links resolved
    mutable Handle file;   // open from the start until the file has been read
    FileVersion version;   // as opened
};

SourceFile::SourceFile(const std::string& name) : state_(std::make_unique<State>()) {
    State& s = *state_;
    const std::wstring given = wide(name);
    // Looked at before it is opened: opening a device can block or have side effects.
    const DWORD attributes = GetFileAttributesW(given.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        throw ZelkError(Failure::InputOpen);
    // Others may read the file, rename or delete it meanwhile, but not write it: what is read
    // is the file as it was when opened.
    s.file.reset(CreateFileW(given.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!s.file.valid() || GetFileType(s.file.get()) != FILE_TYPE_DISK || !versionOf(s.file.get(), s.version) ||
        (s.version.attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw ZelkError(Failure::InputOpen);
    // The name is resolved here and only here: every later step works on this path.
    s.path = finalPathOf(s.file.get());
    if (s.path.empty()) s.path = fullPathOf(given);
}

SourceFile::SourceFile(SourceFile&&) noexcept = default;
SourceFile::~SourceFile() = default;

FileBytes SourceFile::read() const {
    const State& s = *state_;
    // The handle goes when the file has been read, so that the replacement may open it.
    struct CloseAfterwards {
        Handle& file;
        ~CloseAfterwards() { file.reset(); }
    } closeAfterwards{s.file};
    if (!s.file.valid()) throw ZelkError(Failure::InputOpen);  // read once only
    FileBytes result;
    const std::uint64_t expected = s.version.size;
    if (expected != 0) {
        result.read_ = allocateBytes(expected);
        if (!result.read_) throw ZelkError(Failure::InputOpen);
        result.data_ = result.read_.get();
        while (result.size_ < expected) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(expected - result.size_, 1u << 30));
            DWORD got = 0;
            // An error, or a file that ends before the size it had when opened.
            if (!ReadFile(s.file.get(), result.read_.get() + result.size_, chunk, &got, nullptr) || got == 0)
                throw ZelkError(Failure::InputOpen);
            result.size_ += got;
        }
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(s.file.get(), &size) || static_cast<std::uint64_t>(size.QuadPart) != expected)
        throw ZelkError(Failure::InputOpen);
    return result;
}

// The file was read whole with every writer shut out, and its size checked at the end: the
// bytes are the file as it was. A change after that is caught right before the replace.
bool SourceFile::unchanged() const { return true; }

struct FileReplacement::State {
    explicit State(const SourceFile::State& from) : source(from) {}
    const SourceFile::State& source;
    std::optional<TemporaryFile> temporary;  // the new content's file, but in memory
    std::vector<std::uint8_t> content;       // the new content, where no file can be made beside the original
    std::uint64_t position = 0;              // where the next append goes
};

namespace {

// Is the file at the source's path still the one read? True or false, InputOpen when there is
// none any more. A file open for writing elsewhere counts as changed: it may be changing.
bool stillTheFileRead(const FileReplacement::State& s) {
    Handle now(openAt(s.source.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE));
    if (!now.valid()) {
        const DWORD error = GetLastError();
        if (isMissing(error)) throw ZelkError(Failure::InputOpen);  // gone: not made again
        if (error == ERROR_SHARING_VIOLATION) return false;
        throw ZelkError(Failure::WriteFailed);
    }
    FileVersion version;
    if (!versionOf(now.get(), version)) throw ZelkError(Failure::WriteFailed);
    return sameVersion(version, s.source.version);
}

// Errors of ReplaceFileW after which both files are as they were, but for which a plain move
// would fail just the same, or would put a file in place while the original is in use.
bool replaceRefused(DWORD error) noexcept {
    return error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION || error == ERROR_USER_MAPPED_FILE;
}

// Is the file at `path` (where ReplaceFileW moved what stood at the name) the file read,
// unchanged?
bool isTheFileRead(const FileReplacement::State& s, const std::wstring& path) {
    Handle file(openAt(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    FileVersion version;
    return file.valid() && versionOf(file.get(), version) && sameVersion(version, s.source.version);
}

// Once the new content has the name: what stood there, now under `backup`, must be the file
// read. Then it goes. If it is not (another program saved the file in that very moment, or
// another run replaced it), it goes back to the name as it was saved, over the new content,
// and the caller may read it again; where it cannot, it stays under `backup`.
bool keepOrPutBack(const FileReplacement::State& s, const std::wstring& backup) {
    if (isTheFileRead(s, backup)) {
        DeleteFileW(backup.c_str());
        return true;
    }
    if (!MoveFileExW(backup.c_str(), s.source.path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw ZelkError(Failure::WriteFailed);
    return false;
}

// After ReplaceFileW moved the original to `backup` but could not move the new file to the
// name: the new file goes into place at once, and what stood there is checked as after a
// replace. A name taken meanwhile is not overwritten. Where the new file cannot be moved, the
// original goes back to its name and the new file goes; where neither can, both stay under
// their temporary names, so that no picture is lost.
bool moveAfterFailedReplace(FileReplacement::State& s, const std::wstring& backup) {
    TemporaryFile& temporary = *s.temporary;
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(temporary.path().c_str(), s.source.path.c_str(), MOVEFILE_WRITE_THROUGH)) {
            temporary.forget();
            return keepOrPutBack(s, backup);
        }
        const DWORD error = GetLastError();
        // Another program (a virus scanner, an indexer) may hold the new file for a moment.
        if (attempt == 40 || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)) break;
        Sleep(50);
    }
    if (!MoveFileExW(backup.c_str(), s.source.path.c_str(), MOVEFILE_WRITE_THROUGH)) temporary.forget();
    throw ZelkError(Failure::WriteFailed);
}

// Writes the content over the original itself: only where no file can be made beside it. The
// identity check comes first, and the disk's room for the new length is asked for before the
// first byte is overwritten. A Ctrl-C waits until the write is done.
bool writeOverOriginal(FileReplacement::State& s) {
    const std::lock_guard lock(pendingLock);
    Handle file(openAt(s.source.path, GENERIC_READ | GENERIC_WRITE, 0));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (isMissing(error)) throw ZelkError(Failure::InputOpen);
        if (error == ERROR_SHARING_VIOLATION) return false;  // in use elsewhere: it may be changing
        throw ZelkError(Failure::OutputOpen);
    }
    FileVersion now;
    if (!versionOf(file.get(), now)) throw ZelkError(Failure::WriteFailed);
    if (!sameVersion(now, s.source.version)) return false;
    const std::uint64_t length = s.content.size();
    if (length > now.size) {
        FILE_ALLOCATION_INFO allocation{};
        allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
        if (!SetFileInformationByHandle(file.get(), FileAllocationInfo, &allocation, sizeof allocation) &&
            GetLastError() == ERROR_DISK_FULL)
            throw ZelkError(Failure::WriteFailed);
    }
    std::uint64_t written = 0;
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    if (!writeAll(file.get(), {{s.content.data(), length}}, 0, written) ||
        !SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get()) || !file.close())
        throw ZelkError(Failure::WriteFailed, written != 0);
    return true;
}

}  // namespace

FileReplacement::FileReplacement(const SourceFile& source, std::uint64_t headerRoom)
    : state_(std::make_unique<State>(*source.state_)) {
    State& s = *state_;
    // A read-only file stays as it is: replacing it would go behind the user's back.
    if (s.source.version.attributes & FILE_ATTRIBUTE_READONLY) throw ZelkError(Failure::OutputOpen);
    {
        // Nor is a file replaced that the user may not write. A file in use elsewhere or gone
        // meanwhile is for the commit to judge.
        Handle probe(openAt(s.source.path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
        const DWORD error = probe.valid() ? ERROR_SUCCESS : GetLastError();
        if (error != ERROR_SUCCESS && error != ERROR_SHARING_VIOLATION && !isMissing(error))
            throw ZelkError(Failure::OutputOpen);
    }
    TemporaryFile& temporary = s.temporary.emplace(s.source.path);
    if (temporary.valid()) {
        s.position = headerRoom;
        return;
    }
    const DWORD error = temporary.error();
    s.temporary.reset();
    if (error == ERROR_WRITE_PROTECT) throw ZelkError(Failure::OutputOpen);
    if (error != ERROR_ACCESS_DENIED) throw ZelkError(Failure::WriteFailed);
    // No file can be made in that folder, but the file itself is writable.
    try {
        s.content.resize(headerRoom);
    } catch (const std::bad_alloc&) {
        throw ZelkError(Failure::PackMemory);
    }
}

FileReplacement::~FileReplacement() = default;

void FileReplacement::append(const std::vector<ByteSpan>& pieces) {
    State& s = *state_;
    if (!s.temporary) {
        try {
            for (const ByteSpan& piece : pieces) s.content.insert(s.content.end(), piece.data, piece.data + piece.size);
        } catch (const std::bad_alloc&) {
            throw ZelkError(Failure::PackMemory);
        }
        return;
    }
    if (!writeAll(s.temporary->handle(), pieces, s.position)) throw ZelkError(Failure::WriteFailed);
    for (const ByteSpan& piece : pieces) s.position += piece.size;
}

void FileReplacement::seal(ByteSpan header) {
    State& s = *state_;
    if (!s.temporary) {
        std::copy(header.data, header.data + header.size, s.content.begin());
        return;
    }
    if (header.size != 0 && !writeAll(s.temporary->handle(), {header}, 0)) throw ZelkError(Failure::WriteFailed);
    // The original's hidden and system attributes go with the new content (times of zero are
    // left as they are).
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = keptAttributes(s.source.version.attributes);
    if (!SetFileInformationByHandle(s.temporary->handle(), FileBasicInfo, &basic, sizeof basic))
        throw ZelkError(Failure::WriteFailed);
    // On the disk before it takes the original's place: the file system does not order the
    // content's write before the rename, and a power cut could otherwise leave zeros under the
    // name. Done here, ahead of the commit, on whichever thread prepared the file.
    if (!FlushFileBuffers(s.temporary->handle())) throw ZelkError(Failure::WriteFailed);
}

bool FileReplacement::commit() {
    State& s = *state_;
    if (!s.temporary) return writeOverOriginal(s);
    TemporaryFile& temporary = *s.temporary;
    // From the check to the end of the rename, Ctrl-C waits.
    const std::lock_guard lock(pendingLock);
    // Whatever way this ends but a move into place, the new file goes.
    struct RemoveTemporary {
        TemporaryFile& temporary;
        ~RemoveTemporary() { temporary.removeLocked(); }
    } removeTemporary{temporary};
    if (endingByConsoleEvent) throw ZelkError(Failure::WriteFailed);
    // Right before the replace: is the file at that path still the one read?
    if (!stillTheFileRead(s)) return false;
    if (!temporary.closeForMove()) throw ZelkError(Failure::WriteFailed);
    // ReplaceFileW gives the new file the original's access control list and streams where the
    // file system has them, and moves what stood at the name to a backup name, which is then
    // checked: a save made in the very moment of the replace is not lost.
    const std::wstring backup = freshNameBeside(s.source.path);
    if (ReplaceFileW(s.source.path.c_str(), temporary.path().c_str(), backup.c_str(), 0, nullptr, nullptr)) {
        temporary.forget();
        return keepOrPutBack(s, backup);
    }
    const DWORD error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) return moveAfterFailedReplace(s, backup);
    if (replaceRefused(error)) throw ZelkError(Failure::WriteFailed);
    // Both files are as they were: where the file system cannot replace, a move over the file,
    // checked only before (the new file then keeps the permissions it inherited from the
    // folder).
    if (!MoveFileExW(temporary.path().c_str(), s.source.path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw ZelkError(Failure::WriteFailed);
    temporary.forget();
    return true;
}

FileIdentity identifyFile(const std::string& name) {
    FileIdentity identity;
    Handle file(CreateFileW(wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (file.valid() && GetFileType(file.get()) == FILE_TYPE_DISK && GetFileInformationByHandle(file.get(), &information) &&
        !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        identity.known = true;
        identity.device = information.dwVolumeSerialNumber;
        identity.inode = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
        identity.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    }
    return identity;
}

// The console control handler synchronises with the lock, so helper threads need nothing.
void withCleanupSignalsBlocked(const std::function<void()>& action) { action(); }

std::optional<RawCommandLine> rawCommandLine() {
    const wchar_t* line = GetCommandLineW();
    // Step over the program's name: quoted up to the closing quote, else up to a space or tab.
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"') ++line;
        if (*line == L'"') ++line;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
    }
    RawCommandLine raw;
    raw.commandText = narrow(line);
    std::vector<wchar_t> path(32768);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    raw.programPath = narrow(std::wstring_view(path.data(), length));
    return raw;
}

// Through the C runtime's stream, which writes each newline as CR LF.
bool writeStandardOutput(std::initializer_list<std::string_view> pieces) noexcept {
    for (const std::string_view piece : pieces)
        if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) return false;
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

void writeToConsole(std::string_view text) {
    Handle console(CreateFileW(L"CON", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    const HANDLE out = console.valid() ? console.get() : GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

struct HostSearchState {
    HANDLE find = INVALID_HANDLE_VALUE;
};

void HostSearchStateDeleter::operator()(HostSearchState* state) const noexcept {
    if (state->find != INVALID_HANDLE_VALUE) FindClose(state->find);
    delete state;
}

namespace {

DirectoryEntry entryOf(const WIN32_FIND_DATAW& data) {
    // The attribute bits are the ones the expansion tests: hidden, system, directory.
    return {narrow(data.cFileName), static_cast<std::uint8_t>(data.dwFileAttributes & 0xFF)};
}

}  // namespace

bool findFirst(const std::string& pattern, HostSearch& search) {
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW(wide(pattern).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    search.state.reset(new HostSearchState{find});
    search.entry = entryOf(data);
    return true;
}

bool findNext(HostSearch& search) {
    WIN32_FIND_DATAW data{};
    if (!FindNextFileW(search.state->find, &data)) return false;
    search.entry = entryOf(data);
    return true;
}

}  // namespace zelk::platform

namespace zelk {

ByteBuffer allocateBytes(std::uint64_t size) {
    if (size == 0 || size > SIZE_MAX) return nullptr;
    return ByteBuffer(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size))));
}

}  // namespace zelk

namespace zelk::platform {

bool SourceFile::replaceable() const {
    // As FileReplacement's first tests: a read-only file, or one the user may not open for
    // writing (a write-protected volume included), is not replaced.
    const State& s = *state_;
    if (s.version.attributes & FILE_ATTRIBUTE_READONLY) return false;
    Handle probe(openAt(s.path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    const DWORD error = probe.valid() ? ERROR_SUCCESS : GetLastError();
    return error == ERROR_SUCCESS || error == ERROR_SHARING_VIOLATION || isMissing(error);
}

}  // namespace zelk::platform
