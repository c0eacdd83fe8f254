// Not built on Linux x86-64 and aarch64, the hosts built and tested: it stands in for the
// companion on any other.
// No cleanup companion: the cleanup signals still remove every temporary name, but a kill that
// no handler sees (SIGKILL) may leave one behind (see cleanup_companion_linux.cpp).
#include "platform/cleanup_companion.h"

namespace zelk::platform {

void startCleanupCompanion() noexcept {}
void releaseCleanupCompanion() noexcept {}

}  // namespace zelk::platform
