// Built and tested on Windows x86-64.
// Temporary files on Windows and the console events (Ctrl-C, Ctrl-Break, the console closed)
// that remove them.
#include "platform/temporary_names_windows.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/temporary_name.h"
#include "platform/windows_host.h"

namespace zelk::platform {

std::mutex pendingLock;
bool endingByConsoleEvent = false;

namespace {

std::vector<std::wstring> pendingTemporaries;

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

// Marks an open file to be deleted when its last handle closes, or takes the mark off again.
bool markForDeletion(HANDLE file, bool deleteIt) noexcept {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleteIt ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// `NAME.zelk-tmp-` beside a target, the start of every temporary name.
std::wstring temporaryStem(const std::wstring& target) {
    const std::size_t slash = target.find_last_of(L"\\/");
    const std::size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    wchar_t stem[temporaryNameRoom];
    wchar_t* const end = writeTemporaryStem(std::wstring_view(target).substr(nameStart), stem);
    return target.substr(0, nameStart) + std::wstring(stem, static_cast<std::size_t>(end - stem));
}

}  // namespace

// Each thread has its own sequence, so helpers that start at the same moment do not try the
// same names.
std::uint64_t suffixSeed() noexcept {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    return (std::uint64_t{GetCurrentProcessId()} << 32) ^ GetCurrentThreadId() ^
           static_cast<std::uint64_t>(counter.QuadPart) ^ GetTickCount64();
}

void installCleanupHandler() noexcept { SetConsoleCtrlHandler(removeTemporariesAndStop, TRUE); }

// The console control handler synchronises with the lock, so helper threads need nothing.
void withCleanupSignalsBlocked(const std::function<void()>& action) { action(); }

std::wstring freshNameBeside(const std::wstring& target) {
    const std::wstring stem = temporaryStem(target);
    std::wstring path;
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[temporarySuffixLength + 1];
        writeRandomSuffix(suffix);
        path = stem + suffix;
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && isMissing(GetLastError())) break;
    }
    return path;
}

TemporaryFile::TemporaryFile(const std::wstring& target) {
    const std::wstring stem = temporaryStem(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[temporarySuffixLength + 1];
        writeRandomSuffix(suffix);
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

TemporaryFile::~TemporaryFile() {
    const std::lock_guard lock(pendingLock);
    removeLocked();
}

bool TemporaryFile::closeForMove() noexcept {
    if (marked_ && !markForDeletion(file_.get(), false)) return false;
    marked_ = false;
    return file_.close();
}

void TemporaryFile::forget() noexcept {
    unlistTemporary(path_);
    path_.clear();
}

void TemporaryFile::removeLocked() noexcept {
    const bool open = file_.valid();
    file_.reset();  // a marked file goes with its handle
    if (path_.empty()) return;
    if (!open || !marked_) DeleteFileW(path_.c_str());
    forget();
}

}  // namespace zelk::platform
