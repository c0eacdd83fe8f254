#include "driver/options.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "common/failure.h"

namespace zelk {
namespace {

struct OptionCase {
    std::vector<const char*> arguments;  // after the program
    Request request;
    bool padOddRows;
    int firstName;
    int firstMatched = INT_MAX;
};

CommandLine read(const std::vector<const char*>& arguments, int firstMatched) {
    std::vector<const char*> argv{"zelk"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return readCommandLine(static_cast<int>(argv.size()), argv.data(), firstMatched);
}

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, Table) {
    const OptionCase& c = GetParam();
    const CommandLine command = read(c.arguments, c.firstMatched);
    EXPECT_EQ(command.request, c.request);
    EXPECT_EQ(command.settings.padOddRows, c.padOddRows);
    if (c.request == Request::Transpose) {
        EXPECT_EQ(command.firstName, c.firstName);
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Options,
    testing::Values(OptionCase{{}, Request::Usage, false, 1},
                    OptionCase{{"a"}, Request::Transpose, false, 1},
                    OptionCase{{"--help"}, Request::Help, false, 1},
                    // --help and --version answer at once, whatever follows.
                    OptionCase{{"--help", "a", "--x"}, Request::Help, false, 1},
                    OptionCase{{"--help", "--x"}, Request::Help, false, 1},
                    OptionCase{{"--version", "a"}, Request::Version, false, 1},
                    OptionCase{{"--version", "--help"}, Request::Version, false, 1},
                    OptionCase{{"--pad-odd-rows", "--help"}, Request::Help, true, 1},
                    // Options without a name after them: the usage text.
                    OptionCase{{"--pad-odd-rows"}, Request::Usage, true, 2},
                    OptionCase{{"--"}, Request::Usage, false, 2},
                    OptionCase{{"--pad-odd-rows", "--"}, Request::Usage, true, 3},
                    OptionCase{{"--pad-odd-rows", "a"}, Request::Transpose, true, 2},
                    OptionCase{{"--pad-odd-rows", "--pad-odd-rows", "a"}, Request::Transpose, true, 3},
                    // "--" ends the options; the first name ends them too.
                    OptionCase{{"--", "--help"}, Request::Transpose, false, 2},
                    OptionCase{{"--", "--"}, Request::Transpose, false, 2},
                    OptionCase{{"--pad-odd-rows", "--", "--pad-odd-rows"}, Request::Transpose, true, 3},
                    OptionCase{{"a", "--help"}, Request::Transpose, false, 1},
                    OptionCase{{"a", "--x"}, Request::Transpose, false, 1},
                    // A single dash is a name, and so is anything shorter than "--".
                    OptionCase{{"-h"}, Request::Transpose, false, 1},
                    OptionCase{{"-"}, Request::Transpose, false, 1},
                    OptionCase{{"-x.lbm", "--help"}, Request::Transpose, false, 1},
                    OptionCase{{""}, Request::Transpose, false, 1},
                    // A name a pattern gave is never an option.
                    OptionCase{{"--help"}, Request::Transpose, false, 1, 1},
                    OptionCase{{"--pad-odd-rows", "--x.lbm"}, Request::Transpose, true, 2, 2},
                    OptionCase{{"--pad-odd-rows"}, Request::Usage, true, 2, 2}));

TEST(Options, UnknownOptionsFailWithTheirName) {
    const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
        {{"--x", "a"}, "Unknown option: --x\n"},
        {{"--pad-odd-rows", "--he"}, "Unknown option: --he\n"},
        {{"--HELP"}, "Unknown option: --HELP\n"},
        {{"--help=1"}, "Unknown option: --help=1\n"},
        {{"--pad-odd-rows=yes", "a"}, "Unknown option: --pad-odd-rows=yes\n"},
        {{"---"}, "Unknown option: ---\n"},
        {{"--a\nb\tc\x7F" "d\xC3\xA9"}, "Unknown option: --a?b?c?d\xC3\xA9\n"},
    };
    for (const auto& [arguments, message] : cases) {
        try {
            read(arguments, INT_MAX);
            ADD_FAILURE() << message;
        } catch (const ZelkError& error) {
            EXPECT_EQ(error.failure(), Failure::UnknownOption);
            EXPECT_EQ(std::string(error.what()), message);
            const ZelkError copy = error;  // the message survives a copy
            EXPECT_EQ(std::string(copy.what()), message);
        }
    }
}

TEST(Options, Texts) {
    const std::string usage =
        "Zelk (c) 2026 the Zelk authors, written by the Zelk authors V1.1\n"
        "Usage: Zelk lbmfile(s)\n"
        "i.e. Zelk poo q*.lbm f*.*.\n";
    std::ostringstream out;
    printUsage(out);
    EXPECT_EQ(out.str(), usage);
    out.str("");
    printHelp(out);
    EXPECT_EQ(out.str(), usage +
                             "Options, before the first name:\n"
                             "  --pad-odd-rows  pad each row of an odd-width output to an even number of bytes\n"
                             "  --help          show this text\n"
                             "  --version       show the program name and version\n"
                             "  --              end the options: every later argument is a name\n");
    out.str("");
    printVersion(out);
    EXPECT_EQ(out.str(), "Zelk 1.1.0\n");
}

}  // namespace
}  // namespace zelk
