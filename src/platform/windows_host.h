// Built and tested on Windows x86-64.
// What the Windows files of the host share: names as UTF-8 and wide text, handles, the source
// file's state, and the helpers one file defines for another. Names cross this boundary as
// UTF-8 and are handed to the wide-character API, so no name is mangled by a code page.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/file_version.h"
#include "platform/platform.h"

namespace zelk::platform {

inline std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

inline std::string narrow(std::wstring_view text) {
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

inline bool isMissing(DWORD error) noexcept { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Opens the file now at `path` without following a link there: a link put in its place is
// opened as itself, and so is never taken for the file read.
inline HANDLE openAt(const std::wstring& path, DWORD access, DWORD sharing) noexcept {
    return CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

struct SourceFile::State {
    std::wstring path;     // where the file was found, links resolved
    mutable Handle file;   // open from the start until the file has been read
    FileVersion version;   // as opened
    DWORD attributes = 0;  // as opened
};

// The file read (source_file_windows.cpp): which file and which version an open handle is, and
// its attributes where asked for. False when the host cannot say.
bool versionOf(HANDLE file, FileVersion& version, DWORD* attributes = nullptr) noexcept;

// Metadata (metadata_windows.cpp): gives the new file what it takes from the original's
// attributes (WriteFailed).
void copyAttributes(DWORD original, HANDLE to);

// The cleanup (temporary_names_windows.cpp): the console control handler that removes the
// temporary files (prepareProcess).
void installCleanupHandler() noexcept;

}  // namespace zelk::platform
