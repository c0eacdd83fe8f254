/*
 * Splits command text with splitInPlace on a writable private copy, turning each in-place argument
 * span into an owned string plus its pattern flag.
 */
#include "support/command_text.h"

#include "driver/arguments.h"

namespace zelk {

std::vector<SplitArgument> splitCommandText(std::string_view commandText) {
    std::string copy(commandText);
    std::vector<SplitArgument> arguments;
    splitInPlace(copy.data(), [&](const InPlaceArgument& argument) {
        arguments.push_back({std::string(argument.begin, argument.textEnd), argument.pattern});
    });
    return arguments;
}

}  // namespace zelk
