/*
 * Scans argv from index 1 for options and stops at the first name, after "--", or at firstMatched,
 * recording each flag in a CommandLine. Each print function writes a fixed text and then flushes,
 * so the caller's stream holds the whole text before it is written out.
 */
#include "driver/options.h"

#include <ostream>
#include <string_view>

#include "common/failure.h"
#include "version.h"

namespace zelk {

CommandLine readCommandLine(int argc, const char* const* argv, int firstMatched) {
    CommandLine command;
    int i = 1;
    // Stopping at firstMatched keeps a name that a pattern produced from being read as an option,
    // even when it starts with "--".
    for (; i < argc && i < firstMatched; ++i) {
        const std::string_view argument = argv[i];
        // A lone "-" or any argument without the "--" prefix ends the options; i is not advanced,
        // so that argument becomes the first name.
        if (argument.size() < 2 || argument.substr(0, 2) != "--") break;  // the first name
        if (argument == "--") {
            // Step past "--" so that the marker itself is not taken as a name.
            ++i;
            break;
        }
        if (argument == "--help") {
            command.request = Request::Help;
            return command;
        }
        if (argument == "--version") {
            command.request = Request::Version;
            return command;
        }
        if (argument == "--pad-odd-rows") {
            command.settings.padOddRows = true;
            continue;
        }
        if (argument == "--preserve") {
            command.settings.preserve = true;
            continue;
        }
        if (argument == "--check") {
            command.check = true;
            continue;
        }
        throw ZelkError::naming(Failure::UnknownOption, argument);
    }
    command.firstName = i;
    // With no argument left after the options, the usage text is asked for. For example, "Zelk
    // --check" alone prints usage even though --check was set.
    command.request = i < argc ? Request::Transpose : Request::Usage;
    return command;
}

void printUsage(std::ostream& out) {
    out << "Zelk (c) 2026 the Zelk authors, written by the Zelk authors " ZELK_VERSION_TEXT "\n"
        << "Usage: Zelk lbmfile(s)\n"
        << "i.e. Zelk poo q*.lbm f*.*.\n";
    out.flush();
}

void printHelp(std::ostream& out) {
    printUsage(out);
    out << "Options, before the first name:\n"
        << "  --pad-odd-rows  pad each row of an odd-width output to an even number of bytes\n"
        << "  --preserve      keep every other chunk too, those with a geometry transposed\n"
        << "  --check         only print what each file holds, or why it would fail\n"
        << "  --help          show this text\n"
        << "  --version       show the program name and version\n"
        << "  --              end the options: every later argument is a name\n";
    out.flush();
}

void printVersion(std::ostream& out) {
    out << "Zelk " ZELK_VERSION_FULL_TEXT "\n";
    out.flush();
}

}  // namespace zelk
