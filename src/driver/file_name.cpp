/*
 * Appends the extension only when the final path component has no dot, so a dot in a directory
 * name does not count.
 */
#include "driver/file_name.h"

namespace zelk {

std::string completeFileName(std::string_view argument, std::string_view extension) {
    const std::size_t lastSeparator = argument.find_last_of("\\/");
    const std::string_view lastPart =
        lastSeparator == std::string_view::npos ? argument : argument.substr(lastSeparator + 1);
    std::string name(argument);
    // For example, "dir.x/pic" becomes "dir.x/pic.lbm", while "pic.old" and "a/b.c" stay as they
    // are.
    if (lastPart.find('.') == std::string_view::npos) name.append(extension);
    return name;
}

}  // namespace zelk
