// Asks the host's ReplaceFileW to put one file in place of another and prints the outcome:
// "replaced", or "failed N" with the error code. The Windows tests use it to show that a
// folder really makes ReplaceFileW fail before they check what zelk.exe does in that folder.
// Usage: zelk_replace_probe.exe REPLACED REPLACEMENT
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: zelk_replace_probe REPLACED REPLACEMENT\n", stderr);
        return 2;
    }
    if (ReplaceFileW(argv[1], argv[2], nullptr, 0, nullptr, nullptr)) {
        std::puts("replaced");
        return 0;
    }
    std::printf("failed %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
}
