#include "driver/file_name.h"

namespace zelk {
namespace {

bool isAsciiLetterOrDigit(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string completeFileName(std::string_view argument, std::string_view extension,
                             std::size_t* charactersTaken) {
    std::string name;
    bool hasExtension = false;
    for (const char c : argument) {
        if (c == '.') {
            hasExtension = true;
        } else if (c == '\\' || c == '/') {
            hasExtension = false;  // a new path component begins
        } else if (!isAsciiLetterOrDigit(c) && c != '-' && c != ':' && c != '_') {
            break;  // the first character outside the set ends the name
        }
        name.push_back(c);
    }
    if (charactersTaken) *charactersTaken = name.size();
    if (!hasExtension) name.append(extension);
    return name;
}

}  // namespace zelk
