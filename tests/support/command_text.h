#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// One argument as the splitting leaves it.
struct SplitArgument {
    std::string text;
    bool pattern = false;  // unquoted and holding "*" or "?"
};

// Splits a command text by the rules of splitOne, into owned strings the tests can compare.
std::vector<SplitArgument> splitCommandText(std::string_view commandText);

}  // namespace zelk
