/*
 * Checks how readCommandLine turns an argument vector into a CommandLine: the request chosen, the
 * padOddRows, preserve and check flags, and firstName, the argv index of the first file name. A
 * parameterized table covers option order, "--" and arguments that came from pattern matching.
 * Further tests cover combinations of --preserve and --check, the ZelkError thrown for an unknown
 * option together with its message, and the exact usage, help and version texts. Every call goes
 * through read, which puts a program name in argv[0].
 */
#include "driver/options.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "common/failure.h"

namespace zelk {
namespace {

// firstName is an argv index, and only Transpose rows have it checked; firstMatched is the first
// argv index that a pattern supplied, so from there on nothing is read as an option, and INT_MAX
// means no argument was matched.
struct OptionCase {
    const char* name;
    std::vector<const char*> arguments;  // after the program
    Request request;
    bool padOddRows;
    int firstName;
    int firstMatched = INT_MAX;
};

// Because "zelk" fills index 0, each index is one more than the position in arguments:
// {"--pad-odd-rows", "a"} gives firstName 2.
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
    // The other requests carry a firstName in the table, but it is not compared.
    if (c.request == Request::Transpose) {
        EXPECT_EQ(command.firstName, c.firstName);
    }
}

// Traced: in {"--pad-odd-rows", "--"} the flag is at 1 and "--" at 2 ends the options, which
// leaves index 3 equal to argc, so no name follows, the request is Usage and firstName is 3. In
// {"--", "--"} the second "--" at index 2 is a name.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Options,
    testing::Values(OptionCase{"no_arguments_give_usage", {}, Request::Usage, false, 1},
                    OptionCase{"name_alone_is_transposed", {"a"}, Request::Transpose, false, 1},
                    OptionCase{"help", {"--help"}, Request::Help, false, 1},
                    // --help and --version answer at once, whatever follows.
                    OptionCase{"help_answers_whatever_follows", {"--help", "a", "--x"}, Request::Help, false, 1},
                    OptionCase{"help_before_unknown_option", {"--help", "--x"}, Request::Help, false, 1},
                    OptionCase{"version_answers_whatever_follows", {"--version", "a"}, Request::Version, false, 1},
                    OptionCase{"version_before_help", {"--version", "--help"}, Request::Version, false, 1},
                    OptionCase{"help_after_pad_odd_rows", {"--pad-odd-rows", "--help"}, Request::Help, true, 1},
                    // Options without a name after them: the usage text.
                    OptionCase{"pad_odd_rows_alone_gives_usage", {"--pad-odd-rows"}, Request::Usage, true, 2},
                    OptionCase{"end_of_options_alone_gives_usage", {"--"}, Request::Usage, false, 2},
                    OptionCase{"pad_odd_rows_and_end_of_options_give_usage", {"--pad-odd-rows", "--"}, Request::Usage, true, 3},
                    OptionCase{"pad_odd_rows_then_name", {"--pad-odd-rows", "a"}, Request::Transpose, true, 2},
                    OptionCase{"pad_odd_rows_twice", {"--pad-odd-rows", "--pad-odd-rows", "a"}, Request::Transpose, true, 3},
                    // "--" ends the options; the first name ends them too.
                    OptionCase{"help_after_end_of_options_is_a_name", {"--", "--help"}, Request::Transpose, false, 2},
                    OptionCase{"second_end_of_options_is_a_name", {"--", "--"}, Request::Transpose, false, 2},
                    OptionCase{"option_after_end_of_options_is_a_name", {"--pad-odd-rows", "--", "--pad-odd-rows"}, Request::Transpose, true, 3},
                    OptionCase{"help_after_a_name_is_a_name", {"a", "--help"}, Request::Transpose, false, 1},
                    OptionCase{"unknown_option_after_a_name_is_a_name", {"a", "--x"}, Request::Transpose, false, 1},
                    // A single dash is a name, and so is anything shorter than "--".
                    OptionCase{"single_dash_word_is_a_name", {"-h"}, Request::Transpose, false, 1},
                    OptionCase{"lone_dash_is_a_name", {"-"}, Request::Transpose, false, 1},
                    OptionCase{"dash_name_ends_the_options", {"-x.lbm", "--help"}, Request::Transpose, false, 1},
                    OptionCase{"empty_argument_is_a_name", {""}, Request::Transpose, false, 1},
                    // A name a pattern gave is never an option.
                    OptionCase{"matched_help_is_a_name", {"--help"}, Request::Transpose, false, 1, 1},
                    OptionCase{"matched_dashed_name_is_a_name", {"--pad-odd-rows", "--x.lbm"}, Request::Transpose, true, 2, 2},
                    OptionCase{"vanished_pattern_after_pad_odd_rows_gives_usage", {"--pad-odd-rows"}, Request::Usage, true, 2, 2}),
    [](const testing::TestParamInfo<OptionCase>& param) { return std::string(param.param.name); });

// --preserve and --check combine freely with each other and --pad-odd-rows, in any order;
// --help still answers at once.
TEST(Options, PreserveAndCheck) {
    struct Case {
        std::vector<const char*> arguments;
        Request request;
        bool padOddRows, preserve, check;
        int firstName;
    };
    // In {"--pad-odd-rows", "--check", "--", "--preserve"} the "--preserve" at index 4 follows
    // "--", so it is a name and preserve stays false; in {"a", "--check"} the name ends the
    // options, so check stays false.
    const std::vector<Case> cases = {
        {{"--preserve", "a"}, Request::Transpose, false, true, false, 2},
        {{"--check", "a", "b"}, Request::Transpose, false, false, true, 2},
        {{"--check", "--preserve", "--pad-odd-rows", "a"}, Request::Transpose, true, true, true, 4},
        {{"--pad-odd-rows", "--check", "--", "--preserve"}, Request::Transpose, true, false, true, 4},
        {{"--check"}, Request::Usage, false, false, true, 2},
        {{"--preserve", "--help", "a"}, Request::Help, false, true, false, 1},
        {{"a", "--check"}, Request::Transpose, false, false, false, 1},
    };
    for (const Case& c : cases) {
        const CommandLine command = read(c.arguments, INT_MAX);
        // Only the argument count labels a failing row, since the arguments are C strings in a
        // vector.
        EXPECT_EQ(command.request, c.request) << c.arguments.size();
        EXPECT_EQ(command.settings.padOddRows, c.padOddRows);
        EXPECT_EQ(command.settings.preserve, c.preserve);
        EXPECT_EQ(command.check, c.check);
        if (c.request == Request::Transpose) {
            EXPECT_EQ(command.firstName, c.firstName);
        }
    }
}

// Options must match exactly: a prefix ("--he"), another case ("--HELP"), an "=value" suffix and
// "---" all fail. In the message, newline, tab and DEL turn into '?', while bytes at or above 0x80
// pass through, so the UTF-8 "é" stays.
TEST(Options, UnknownOptionsFailWithTheirName) {
    const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
        {{"--x", "a"}, "Unknown option: --x\n"},
        {{"--pad-odd-rows", "--he"}, "Unknown option: --he\n"},
        {{"--HELP"}, "Unknown option: --HELP\n"},
        {{"--help=1"}, "Unknown option: --help=1\n"},
        {{"--pad-odd-rows=yes", "a"}, "Unknown option: --pad-odd-rows=yes\n"},
        {{"---"}, "Unknown option: ---\n"},
        {{"--preserve", "--checks", "a"}, "Unknown option: --checks\n"},
        {{"--a\nb\tc\x7F" "d\xC3\xA9"}, "Unknown option: --a?b?c?d\xC3\xA9\n"},
    };
    for (const auto& [arguments, message] : cases) {
        // read must throw here; reaching ADD_FAILURE means it returned normally.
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

// Compares the texts byte for byte: help is the usage text followed by one line per option, and
// version is a line of its own.
TEST(Options, Texts) {
    const std::string usage =
        "Zelk (c) 2026 the Zelk authors, written by the Zelk authors V1.1\n"
        "Usage: Zelk lbmfile(s)\n"
        "i.e. Zelk poo q*.lbm f*.*.\n";
    std::ostringstream out;
    printUsage(out);
    EXPECT_EQ(out.str(), usage);
    // Emptying the stream between calls makes each comparison see only one function's output.
    out.str("");
    printHelp(out);
    EXPECT_EQ(out.str(), usage +
                             "Options, before the first name:\n"
                             "  --pad-odd-rows  pad each row of an odd-width output to an even number of bytes\n"
                             "  --preserve      keep every other chunk too, those with a geometry transposed\n"
                             "  --check         only print what each file holds, or why it would fail\n"
                             "  --help          show this text\n"
                             "  --version       show the program name and version\n"
                             "  --              end the options: every later argument is a name\n");
    out.str("");
    printVersion(out);
    EXPECT_EQ(out.str(), "Zelk 1.1.0\n");
}

}  // namespace
}  // namespace zelk
