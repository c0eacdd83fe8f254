// Built and tested on Windows x86-64.
// The process on Windows: its setup at start, standard output, the console, and the command
// line as typed, which Zelk splits and expands itself.
#include <cstdio>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_host.h"

// The C runtime must not expand wildcards in argv: Zelk splits and expands the command text
// itself, by its own rules.
extern "C" {
int _dowildcard = 0;
}

namespace zelk::platform {

void prepareProcess() { installCleanupHandler(); }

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

}  // namespace zelk::platform
