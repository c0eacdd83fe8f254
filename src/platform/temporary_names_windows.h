// Built and tested on Windows x86-64.
// Temporary files on Windows and the console events that remove them.
#pragma once

#include <mutex>
#include <string>

#include "platform/windows_host.h"

namespace zelk::platform {

// The temporary files that have a name at the moment (a batch prepares several at once), for
// the console control handler, which runs on a thread of its own: both sides take the lock.
// A replacement holds the lock from its last check to the end of its rename (or of its write
// in place), so Ctrl-C waits for that and never finds a half-done replacement.
extern std::mutex pendingLock;
extern bool endingByConsoleEvent;  // under the lock: the process is about to end, make nothing more

// A fresh temporary name beside a target, not yet taken.
std::wstring freshNameBeside(const std::wstring& target);

// A new file beside its target (see temporary_name.h), made exclusively and marked for
// deletion at once, so that it goes when its handle closes, however the process ends; the
// mark comes off only right before the file is moved into place. Removed unless it was.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::wstring& target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool valid() const noexcept { return file_.valid(); }
    DWORD error() const noexcept { return error_; }
    HANDLE handle() const noexcept { return file_.get(); }
    const std::wstring& path() const noexcept { return path_; }

    // Takes the deletion mark off and closes the file, ready to be moved (the lock is held).
    bool closeForMove() noexcept;
    // The file was moved into place, or is to stay where it is: nothing left to remove.
    void forget() noexcept;
    // Removes the file now (the lock is held).
    void removeLocked() noexcept;

private:
    Handle file_;
    std::wstring path_;
    bool marked_ = false;
    DWORD error_ = 0;
};

}  // namespace zelk::platform
