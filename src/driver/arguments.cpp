#include "driver/arguments.h"

#include <cstring>
#include <new>

#include "common/failure.h"

namespace zelk {
namespace {

constexpr char space = ' ';
constexpr char quote = '"';
constexpr char backslash = '\\';

bool isSeparator(char c) noexcept { return c == '\\' || c == '/'; }

OwnedChars copyOrStop(std::string_view text) {
    OwnedChars copy = allocateOrStop(text.size() + 1);
    std::memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Adds the names of the ordinary files that match `pattern` in the host's order: the pattern's
// drive and directory as typed, each match's name as the host stores it. Returns false when
// the search finds nothing (the pattern then stays); a pattern whose every match is skipped
// leaves nothing behind.
bool addMatches(ArgumentList& list, const std::string& pattern) {
    const std::unique_ptr<DirectorySearch, void (*)(DirectorySearch*)> search(openSearch(pattern), closeSearch);
    if (!search) return false;
    const PathParts parts = splitPath(pattern);
    while (const platform::DirectoryEntry* entry = nextEntry(search.get())) {
        if (entry->attributes & (platform::attributeHidden | platform::attributeSystem |
                                 platform::attributeVolumeLabel | platform::attributeDirectory))
            continue;
        const PathParts own = splitPath(entry->name);
        list.joinedNames.push_back(copyOrStop(joinPath(parts.drive, parts.directory, own.name, own.extension)));
        list.pointers.push_back(list.joinedNames.back().get());
    }
    return true;
}

}  // namespace

// Splits the next argument from `at` (not a space, not the end), rewriting it within its own
// stretch with the quotes and escaping backslashes removed, and closes it with a NUL. The
// character that ended it is noted first: when nothing was removed, the NUL takes its place.
InPlaceArgument splitOne(char* at) {
    InPlaceArgument argument{at, at, at, '\0', false};
    char* out = at;
    if (*at == quote) {
        // Quoted: to the next unescaped double quote or the end; never a pattern.
        char* in = at + 1;
        argument.begin = out = in;
        while (*in != '\0' && *in != quote) {
            if (*in == backslash && (in[1] == quote || in[1] == backslash)) ++in;
            *out++ = *in++;
        }
        argument.end = in;
    } else {
        // Unquoted: to the next space or the end; only \" is an escape.
        char* in = at;
        while (*in != '\0' && *in != space) {
            if (*in == backslash && in[1] == quote) ++in;
            if (*in == '*' || *in == '?') argument.pattern = true;
            *out++ = *in++;
        }
        argument.end = in;
    }
    argument.ender = *argument.end;
    argument.textEnd = out;
    *out = '\0';
    return argument;
}

OwnedChars allocateOrStop(std::size_t size) {
    OwnedChars memory(static_cast<char*>(std::malloc(size == 0 ? 1 : size)));
    if (!memory) throw ZelkError(Failure::ArgumentMemory);
    return memory;
}

ArgumentList expandArguments(std::string_view commandText, std::string_view programPath) {
    try {
        ArgumentList list;
        list.programPath = copyOrStop(programPath);
        list.pointers.push_back(list.programPath.get());
        list.commandCopy = copyOrStop(commandText);
        bool matched = false;
        splitInPlace(list.commandCopy.get(), [&](const InPlaceArgument& argument) {
            const std::size_t before = list.pointers.size();
            if (!argument.pattern || !addMatches(list, argument.begin))
                list.pointers.push_back(argument.begin);  // as typed, "*" and "?" included
            else if (!matched && list.pointers.size() > before) {
                matched = true;
                list.firstMatched = static_cast<int>(before);
            }
        });
        if (!matched) list.firstMatched = static_cast<int>(list.pointers.size());
        list.pointers.push_back(nullptr);
        return list;
    } catch (const std::bad_alloc&) {
        throw ZelkError(Failure::ArgumentMemory);
    }
}

PathParts splitPath(std::string_view path) {
    PathParts parts;
    if (path.size() >= 2 && path[0] != '\0' && path[1] == ':') {
        parts.drive = path.substr(0, 2);
        path.remove_prefix(2);
    }
    std::size_t lastSeparator = std::string_view::npos;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (isSeparator(path[i])) lastSeparator = i;
    if (lastSeparator != std::string_view::npos) {
        parts.directory = path.substr(0, lastSeparator + 1);
        path.remove_prefix(lastSeparator + 1);
    }
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        parts.name = path;
    } else {
        parts.name = path.substr(0, dot);
        parts.extension = path.substr(dot);
    }
    return parts;
}

std::string joinPath(std::string_view drive, std::string_view directory, std::string_view name,
                     std::string_view extension) {
    std::string path;
    if (!drive.empty()) {
        path.push_back(drive[0]);
        path.push_back(':');
    }
    if (!directory.empty()) {
        char separator = backslash;
        for (const char c : directory) {
            if (isSeparator(c)) {
                separator = c;
                break;
            }
        }
        for (const char c : directory) path.push_back(isSeparator(c) ? separator : c);
        if (path.back() != separator) path.push_back(separator);
    }
    path.append(name);
    if (!extension.empty()) {
        if (extension[0] != '.') path.push_back('.');
        path.append(extension);
    }
    return path;
}

DirectorySearch* openSearch(const std::string& pattern) {
    platform::HostSearch host;
    if (!platform::findFirst(pattern, host)) return nullptr;
    DirectorySearch* search = new (std::nothrow) DirectorySearch{std::move(host), true};
    return search;  // null when no memory is left: the pattern then stays, as when nothing matches
}

const platform::DirectoryEntry* nextEntry(DirectorySearch* search) {
    if (search == nullptr) return nullptr;
    if (search->firstPending) {
        search->firstPending = false;
        return &search->host.entry;
    }
    return platform::findNext(search->host) ? &search->host.entry : nullptr;
}

void closeSearch(DirectorySearch* search) { delete search; }

}  // namespace zelk
