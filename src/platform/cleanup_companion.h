// Built and tested on Linux x86-64 and aarch64.
// The cleanup companion, a process that removes the temporary names a kill leaves (see
// cleanup_companion_linux.cpp); where it is not built, or is turned off, these do nothing.
#pragma once

namespace zelk::platform {

// Starts the companion once, when the first name is about to be made (TemporaryName::create),
// unless ZELK_NO_CLEANUP_COMPANION is set and not empty.
void startCleanupCompanion() noexcept;

// Lets the companion go once this process has removed its names itself, and waits for it to
// end; safe in a signal handler.
void releaseCleanupCompanion() noexcept;

}  // namespace zelk::platform
