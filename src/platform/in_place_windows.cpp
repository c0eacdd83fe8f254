// Built and tested on Windows x86-64.
// The write in place on Windows: the new content written over the original itself, only where
// no file can be made beside it.
#include <cstdint>
#include <mutex>

#include "common/failure.h"
#include "platform/replacement_windows.h"

namespace zelk::platform {

// The identity check comes first, and the disk's room for the new length is asked for before
// the first byte is overwritten. A Ctrl-C waits until the write is done.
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

}  // namespace zelk::platform
