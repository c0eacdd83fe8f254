// Built and tested on Linux x86-64 and aarch64, with -DZELK_CLEANUP_COMPANION=OFF.
// No cleanup companion: the cleanup signals still remove every temporary name, but a kill that
// no handler sees (SIGKILL) may leave one behind (see cleanup_companion_linux.cpp).
#include "platform/cleanup_companion.h"

namespace zelk::platform {

void startCleanupCompanion() noexcept {}
void releaseCleanupCompanion() noexcept {}

}  // namespace zelk::platform
