// Built and tested on Windows x86-64.
// The directory search on Windows: FindFirstFileW and FindNextFileW.
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/windows_host.h"

namespace zelk::platform {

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
