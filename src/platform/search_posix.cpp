// Built and tested on Linux x86-64 and aarch64.
// The directory search on POSIX hosts: the matching names of a pattern's folder, read and
// sorted at find first, with the attributes a Windows search would give them.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zelk::platform {

// The matches of one search, read and sorted at find first.
struct HostSearchState {
    std::vector<DirectoryEntry> entries;
    std::size_t next = 0;
};

void HostSearchStateDeleter::operator()(HostSearchState* state) const noexcept { delete state; }

bool findFirst(const std::string& pattern, HostSearch& search) {
    const std::size_t separator = pattern.find_last_of("\\/");
    std::string directory = separator == std::string::npos ? "" : pattern.substr(0, separator + 1);
    const std::string namePattern = pattern.substr(separator == std::string::npos ? 0 : separator + 1);
    for (char& c : directory)
        if (c == '\\') c = '/';
    DIR* folder = opendir(directory.empty() ? "." : directory.c_str());
    if (folder == nullptr) return false;
    auto state = std::make_unique<HostSearchState>();
    while (const dirent* item = readdir(folder)) {
        if (fnmatch(namePattern.c_str(), item->d_name, 0) != 0) continue;
        DirectoryEntry entry{item->d_name, 0};
        struct stat status {};
        // A link counts as what it points to; one that points nowhere is no ordinary file.
        if (stat((directory + item->d_name).c_str(), &status) != 0)
            entry.attributes |= attributeSystem;
        else if (S_ISDIR(status.st_mode))
            entry.attributes |= attributeDirectory;
        else if (!S_ISREG(status.st_mode))
            entry.attributes |= attributeSystem;
        if (item->d_name[0] == '.') entry.attributes |= attributeHidden;
        state->entries.push_back(std::move(entry));
    }
    closedir(folder);
    if (state->entries.empty()) return false;
    std::sort(state->entries.begin(), state->entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    search.entry = state->entries[0];
    state->next = 1;
    search.state.reset(state.release());
    return true;
}

bool findNext(HostSearch& search) {
    HostSearchState& state = *search.state;
    if (state.next >= state.entries.size()) return false;
    search.entry = state.entries[state.next++];
    return true;
}

}  // namespace zelk::platform
