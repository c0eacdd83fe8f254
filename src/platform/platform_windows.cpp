// Windows hosts. Names cross this boundary as UTF-8 and are handed to the wide-character API,
// so no name is mangled by a code page.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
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
    explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
    ~Handle() {
        if (valid()) CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const noexcept { return handle_; }
    bool close() noexcept {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return CloseHandle(handle) != 0;
    }

private:
    HANDLE handle_;
};

// The temporary files that exist at the moment (a batch prepares several at once), for the
// console control handler, which runs on a thread of its own: both sides take the lock.
std::mutex pendingLock;
std::vector<std::wstring> pendingTemporaries;

BOOL WINAPI removeTemporaryAndStop(DWORD) {
    const std::lock_guard lock(pendingLock);
    // The files were opened for sharing deletion: each goes when the process ends and its
    // handle closes.
    for (const std::wstring& path : pendingTemporaries) DeleteFileW(path.c_str());
    return FALSE;  // the default handler then ends the process as interrupted
}

void unlistTemporary(const std::wstring& path) {
    const auto found = std::find(pendingTemporaries.begin(), pendingTemporaries.end(), path);
    if (found != pendingTemporaries.end()) pendingTemporaries.erase(found);
}

// Writes the pieces in order from `offset` on.
bool writeAll(HANDLE file, const std::vector<ByteSpan>& pieces, std::uint64_t offset) {
    for (const ByteSpan& piece : pieces) {
        for (std::uint64_t at = 0; at < piece.size;) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(piece.size - at, 1u << 30));
            OVERLAPPED where{};
            where.Offset = static_cast<DWORD>(offset);
            where.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD written = 0;
            if (!WriteFile(file, piece.data + at, chunk, &written, &where) || written == 0) return false;
            at += written;
            offset += written;
        }
    }
    return true;
}

// A temporary file beside its target, removed unless it was moved over the target.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::wstring& target) {
        const std::size_t slash = target.find_last_of(L"\\/");
        const std::wstring stem = target.substr(0, slash == std::wstring::npos ? 0 : slash + 1) +
                                  target.substr(slash == std::wstring::npos ? 0 : slash + 1).substr(0, 200) +
                                  L".zelk-tmp-";
        for (int attempt = 0; attempt < 100; ++attempt) {
            wchar_t suffix[16];
            const unsigned value = (GetTickCount() * 2654435761u) ^ (GetCurrentProcessId() << 8) ^
                                   static_cast<unsigned>(attempt * 7919);
            swprintf(suffix, 16, L"%06x", value & 0xFFFFFF);
            const std::wstring path = stem + suffix;
            const std::lock_guard lock(pendingLock);
            const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                file_ = file;
                path_ = path;
                pendingTemporaries.push_back(path);
                return;
            }
            error_ = GetLastError();
            if (error_ != ERROR_FILE_EXISTS && error_ != ERROR_ALREADY_EXISTS) return;
        }
    }
    ~TemporaryFile() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        if (!path_.empty()) {
            const std::lock_guard lock(pendingLock);
            DeleteFileW(path_.c_str());
            unlistTemporary(path_);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool valid() const noexcept { return file_ != INVALID_HANDLE_VALUE; }
    DWORD error() const noexcept { return error_; }
    HANDLE handle() const noexcept { return file_; }
    const std::wstring& path() const noexcept { return path_; }
    bool close() noexcept {
        const HANDLE file = file_;
        file_ = INVALID_HANDLE_VALUE;
        return CloseHandle(file) != 0;
    }
    // Moves the file over `target` (a plain rename does not replace a file here).
    bool moveOver(const std::wstring& target) {
        const std::lock_guard lock(pendingLock);
        if (!MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
        unlistTemporary(path_);
        path_.clear();
        return true;
    }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::wstring path_;
    DWORD error_ = 0;
};

// The path of the file a name finally leads to, links followed; the name itself when the
// host cannot say.
std::wstring finalPath(const std::wstring& name) {
    Handle file(CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return name;
    wchar_t buffer[32768];
    const DWORD length = GetFinalPathNameByHandleW(file.get(), buffer, 32768, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= 32768) return name;
    return std::wstring(buffer, length);
}

}  // namespace

void prepareProcess() { SetConsoleCtrlHandler(removeTemporaryAndStop, TRUE); }

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      read_(std::move(other.read_)),
      mapped_(std::exchange(other.mapped_, false)) {}

FileBytes::~FileBytes() = default;

bool FileBytes::intact() const noexcept { return true; }  // always read, never mapped here

FileBytes readWholeFile(const std::string& name) {
    const std::wstring path = wide(name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        throw ZelkError(Failure::InputOpen);
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size{};
    if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileSizeEx(file.get(), &size))
        throw ZelkError(Failure::InputOpen);
    FileBytes result;
    const std::uint64_t expected = static_cast<std::uint64_t>(size.QuadPart);
    if (expected == 0) return result;
    result.read_ = allocateBytes(expected);
    if (!result.read_) throw ZelkError(Failure::InputOpen);
    result.data_ = result.read_.get();
    while (result.size_ < expected) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(expected - result.size_, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(file.get(), result.read_.get() + result.size_, chunk, &got, nullptr))
            throw ZelkError(Failure::InputOpen);
        if (got == 0) break;  // the file shrank since it was looked at: take what is there
        result.size_ += got;
    }
    return result;
}

struct FileReplacement::State {
    std::wstring target;
    DWORD attributes = 0;
    std::optional<TemporaryFile> temporary;
    std::uint64_t position = 0;  // where the next append goes
};

FileReplacement::FileReplacement(const std::string& name, std::uint64_t headerRoom) : state_(std::make_unique<State>()) {
    state_->target = finalPath(wide(name));
    state_->attributes = GetFileAttributesW(state_->target.c_str());
    // A read-only file stays as it is: replacing it would go behind the user's back.
    if (state_->attributes == INVALID_FILE_ATTRIBUTES || (state_->attributes & FILE_ATTRIBUTE_READONLY))
        throw ZelkError(Failure::OutputOpen);
    {
        Handle probe(CreateFileW(state_->target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!probe.valid()) throw ZelkError(Failure::OutputOpen);  // not ours to write
    }
    TemporaryFile& temporary = state_->temporary.emplace(state_->target);
    if (!temporary.valid()) {
        const DWORD error = temporary.error();
        state_->temporary.reset();
        // No temporary file can be made in that folder, but the file itself is writable.
        if (error == ERROR_ACCESS_DENIED) return;
        throw ZelkError(Failure::WriteFailed);
    }
    state_->position = headerRoom;
}

FileReplacement::~FileReplacement() = default;

bool FileReplacement::writesInPlace() const noexcept { return !state_->temporary; }

void FileReplacement::append(const std::vector<ByteSpan>& pieces) {
    if (!writeAll(state_->temporary->handle(), pieces, state_->position)) throw ZelkError(Failure::WriteFailed);
    for (const ByteSpan& piece : pieces) state_->position += piece.size;
}

void FileReplacement::seal(ByteSpan header) {
    TemporaryFile& temporary = *state_->temporary;
    if ((header.size != 0 && !writeAll(temporary.handle(), {header}, 0)) || !temporary.close())
        throw ZelkError(Failure::WriteFailed);
    // The original's attributes (hidden, archive, …) go with the new content.
    SetFileAttributesW(temporary.path().c_str(), state_->attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

void FileReplacement::moveIntoPlace() {
    if (!state_->temporary->moveOver(state_->target)) throw ZelkError(Failure::WriteFailed);
}

void replaceFile(const std::string& name, const std::vector<ByteSpan>& pieces) {
    FileReplacement replacement(name, 0);
    if (!replacement.writesInPlace()) {
        replacement.append(pieces);
        replacement.seal({});
        replacement.moveIntoPlace();
        return;
    }
    Handle file(CreateFileW(finalPath(wide(name)).c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) throw ZelkError(Failure::OutputOpen);
    if (!writeAll(file.get(), pieces, 0) || !file.close()) throw ZelkError(Failure::WriteFailed);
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
