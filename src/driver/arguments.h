#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// Building the argument list from the raw command text, for hosts whose shell hands over the
// text as typed (Windows): split by the quoting rules, then every unquoted argument holding
// "*" or "?" replaced at its own place by the names of the ordinary files that match it.
namespace zelk {

struct FreeChars {
    void operator()(char* chars) const noexcept { std::free(chars); }
};
using OwnedChars = std::unique_ptr<char[], FreeChars>;

// Obtains `size` bytes, or fails with ArgumentMemory: the out-of-memory stop, whose message
// goes to the console and which ends the run before any file is looked at.
OwnedChars allocateOrStop(std::size_t size);

// The list main receives: argv[0] the program, then the arguments, then a null entry. The
// strings live as long as the list: the arguments point into the split copy of the command
// text, the matches into joined names of their own.
struct ArgumentList {
    OwnedChars commandCopy;
    OwnedChars programPath;
    std::vector<OwnedChars> joinedNames;
    std::vector<char*> pointers;  // argv, closed by a null entry
    int firstMatched = 0;  // argv index of the first name a pattern's expansion gave; argc when none
    int argc() const noexcept { return static_cast<int>(pointers.size()) - 1; }
    char** argv() noexcept { return pointers.data(); }
};

// One argument split in place: its rewritten text is [begin, textEnd); `end` is the character
// that ended it (the closing quote, the space, or the terminating NUL).
struct InPlaceArgument {
    char* begin;
    char* textEnd;
    char* end;
    char ender;
    bool pattern;
};

// Splits the next argument from `at` (not a space, not the end), rewriting it within its own
// stretch with the quotes and escaping backslashes removed, and closes it with a NUL. The
// character that ended it is noted first: when nothing was removed, the NUL takes its place.
// Arguments are separated by spaces only; one that begins with a double quote runs to the next
// unescaped double quote (spaces, "*" and "?" are plain there, \" and \\ stand for " and \);
// in an unquoted one only \" is an escape.
InPlaceArgument splitOne(char* at);

// Splits `text` in place argument by argument, first to last, handing each to `visit`.
template <class Visit>
void splitInPlace(char* text, const Visit& visit) {
    char* at = text;
    for (;;) {
        while (*at == ' ') ++at;
        if (*at == '\0') return;
        const InPlaceArgument argument = splitOne(at);
        visit(argument);
        if (argument.ender == '\0') return;
        at = argument.end + 1;  // after a closing quote the next argument may start at once
    }
}

// Splits the command text and expands its patterns. Running out of memory fails with
// ArgumentMemory, whose message goes to the console.
ArgumentList expandArguments(std::string_view commandText, std::string_view programPath);

// A path in four parts: drive ("c:" or empty), directory (up to and including the last \ or
// /), name, extension (from the last dot of the final component, the dot included). No part
// is ever shortened.
struct PathParts {
    std::string drive;
    std::string directory;
    std::string name;
    std::string extension;
};

PathParts splitPath(std::string_view path);

// Drive, directory (every \ and / written as whichever of the two comes first in it, and
// ending with it), name, and the extension with its dot.
std::string joinPath(std::string_view drive, std::string_view directory, std::string_view name,
                     std::string_view extension);

// One open search: the host's search, which holds the current entry, and whether its first
// entry is still to be handed out.
struct DirectorySearch {
    platform::HostSearch host;
    bool firstPending = true;
};

// Starts a search for `pattern` (hidden, system and directory entries included); null when
// nothing matches, the directory does not exist or no memory is left for the search.
DirectorySearch* openSearch(const std::string& pattern);
// The next entry, or null at the end; valid until the next call.
const platform::DirectoryEntry* nextEntry(DirectorySearch* search);
// Ends a search and releases it (null: nothing happens).
void closeSearch(DirectorySearch* search);

}  // namespace zelk
