#pragma once

#include <string>
#include <string_view>

namespace zelk {

inline constexpr std::string_view defaultExtension = ".lbm";

// Turns a command-line argument into the name of the file to transpose: the whole argument,
// every byte of it (spaces, parentheses, letters beyond ASCII, "*" and "?" alike), with the
// extension appended unless the part after its last directory separator (\ or /) holds a dot.
std::string completeFileName(std::string_view argument, std::string_view extension);

}  // namespace zelk
