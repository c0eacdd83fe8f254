#pragma once

#include <string>
#include <string_view>

namespace zelk {

inline constexpr std::string_view defaultExtension = ".lbm";

// Turns a command-line argument into the name of the file to transpose. The argument is
// taken up to its first character outside letters, digits and - . : \ / _ ; the extension is
// appended unless that part holds a dot after its last directory separator (\ or /).
// `charactersTaken` receives how many characters came from the argument.
std::string completeFileName(std::string_view argument, std::string_view extension,
                             std::size_t* charactersTaken = nullptr);

}  // namespace zelk
