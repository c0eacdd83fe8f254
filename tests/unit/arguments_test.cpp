/*
 * Tests for the argument code: a table of command texts against what splitCommandText gives, the
 * pattern flag, the out-of-memory stop, path splitting and joining, and wildcard expansion. The
 * Expansion fixture builds a scratch directory of regular, hidden, read-only, linked and
 * non-regular entries, runs expandArguments over it, and checks argv's shape, the matches and
 * firstMatched.
 */
#include "driver/arguments.h"

#include <cstdint>

#include "common/failure.h"
#include "support/command_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zelk {
namespace {

// Drops the pattern flags so the table compares texts only.
std::vector<std::string> texts(const std::vector<SplitArgument>& arguments) {
    std::vector<std::string> out;
    for (const SplitArgument& a : arguments) out.push_back(a.text);
    return out;
}

struct SplitCase {
    const char* name;
    const char* typed;
    std::vector<std::string> arguments;
};

class CommandTextSplitting : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandTextSplitting, Table) {
    EXPECT_EQ(texts(splitCommandText(GetParam().typed)), GetParam().arguments) << GetParam().typed;
}

// Taken together the table says: only spaces separate; a quote opens quoting only at an argument's
// start, and a closing quote ends the argument; inside quotes a backslash escapes a quote or a
// backslash and otherwise stays; outside quotes it escapes only a quote, and a quote mid-argument
// is literal.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandTextSplitting,
    testing::Values(SplitCase{"empty_text_has_none", "", {}},
                    SplitCase{"only_spaces_have_none", "    ", {}},
                    SplitCase{"runs_of_spaces_separate", "  a   b  ", {"a", "b"}},
                    SplitCase{"quotes_keep_a_space", "\"a b\" c", {"a b", "c"}},
                    SplitCase{"closing_quote_ends_the_argument", "\"a b\"c", {"a b", "c"}},
                    SplitCase{"escapes_in_quotes", R"("a\"b" "c\\d" "e\f")", {"a\"b", "c\\d", "e\\f"}},
                    SplitCase{"escaped_backslash_before_closing_quote", R"("a\\"b)", {"a\\", "b"}},
                    SplitCase{"unquoted_escapes_only_the_quote", R"(a\"b c\\d ab"cd ef")",
                              {"a\"b", "c\\\\d", "ab\"cd", "ef\""}},
                    SplitCase{"unclosed_quote_runs_to_the_end", "\"abc", {"abc"}},
                    SplitCase{"tab_does_not_separate", "a\tb", {"a\tb"}},
                    SplitCase{"empty_quotes_give_an_empty_argument", "\"\"", {""}},
                    SplitCase{"quoted_wildcards_stay", "\"q*.lbm\"", {"q*.lbm"}},
                    SplitCase{"escaped_quote_opens_nothing", R"(\"x)", {"\"x"}}),
    [](const testing::TestParamInfo<SplitCase>& param) { return std::string(param.param.name); });

TEST(Arguments, OnlyUnquotedWildcardsArePatterns) {
    // Only unquoted arguments with * or ? are patterns; the last is quoted, so its backslash and
    // wildcard stay plain text.
    const std::vector<SplitArgument> split = splitCommandText(R"(a q*.lbm "q*.lbm" x?y "my pics\q*.lbm")");
    ASSERT_EQ(split.size(), 5u);
    EXPECT_FALSE(split[0].pattern);
    EXPECT_TRUE(split[1].pattern);
    EXPECT_FALSE(split[2].pattern);
    EXPECT_TRUE(split[3].pattern);
    EXPECT_FALSE(split[4].pattern);
}

// Running out of memory while the list is built is the one failure told on the console.
TEST(Arguments, OutOfMemoryStops) {
    try {
        // No allocation of SIZE_MAX bytes can succeed, so this call must throw.
        allocateOrStop(SIZE_MAX);
        ADD_FAILURE() << "an impossible allocation succeeded";
    } catch (const ZelkError& error) {
        EXPECT_EQ(error.failure(), Failure::ArgumentMemory);
        EXPECT_STREQ(error.what(), "Not enough memory\r\n");
    }
}

TEST(Arguments, SplitAndJoinPaths) {
    // The drive ends at the colon, the directory at the last separator of either kind, and the
    // name at the last dot.
    const PathParts full = splitPath("c:pics/old\\QUICK.LBM");
    EXPECT_EQ(full.drive, "c:");
    EXPECT_EQ(full.directory, "pics/old\\");
    EXPECT_EQ(full.name, "QUICK");
    EXPECT_EQ(full.extension, ".LBM");
    // Joining turns the directory's separators into the first one it holds, here '/'.
    EXPECT_EQ(joinPath(full.drive, full.directory, full.name, full.extension), "c:pics/old/QUICK.LBM");

    const PathParts bare = splitPath("SKY.LBM");
    EXPECT_EQ(bare.drive + bare.directory, "");
    EXPECT_EQ(joinPath("", "", "SKY", ".LBM"), "SKY.LBM");
    EXPECT_EQ(joinPath("c:", "", "SKY", ".LBM"), "c:SKY.LBM");
    EXPECT_EQ(joinPath("", "pics\\", "QUICK", ".LBM"), "pics\\QUICK.LBM");
    EXPECT_EQ(joinPath("", "a\\b/c", "N", "LBM"), "a\\b\\c\\N.LBM");  // separator added, dot added
    EXPECT_EQ(joinPath("", "", "README", ""), "README");

    // A dot in the directory is not an extension, and only the last dot of the name starts one.
    const PathParts dotted = splitPath("dir.x/name.tar.gz");
    EXPECT_EQ(dotted.directory, "dir.x/");
    EXPECT_EQ(dotted.name, "name.tar");
    EXPECT_EQ(dotted.extension, ".gz");
    // Long names are never cut.
    const std::string longName = std::string(40, 'n') + ".extension";
    EXPECT_EQ(splitPath(longName).name, std::string(40, 'n'));
    EXPECT_EQ(splitPath(longName).extension, ".extension");
}

// Expansion through the POSIX directory search, in a scratch folder.
class Expansion : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in this writable array in place.
        char scratch[] = "/tmp/zelk-arguments-XXXXXX";
        ASSERT_NE(mkdtemp(scratch), nullptr);
        dir_ = scratch;
        // These names let Q*.LBM meet a hidden file and a read-only one while missing OTHER.TXT.
        for (const char* name : {"QUICK.LBM", "QUEEN.LBM", ".QHIDDEN.LBM", "OTHER.TXT", "QRO.LBM"}) touch(name);
        chmod((dir_ + "/QRO.LBM").c_str(), 0444);  // read-only files do match
        // A directory, a FIFO, a link to a regular file and a dangling link all match Q*.LBM; of
        // these four, only the link to QUICK.LBM is expected back.
        std::filesystem::create_directory(dir_ + "/QDIR.LBM");
        mkfifo((dir_ + "/QPIPE.LBM").c_str(), 0644);
        std::filesystem::create_symlink(dir_ + "/QUICK.LBM", dir_ + "/QLINK.LBM");
        std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/QDANGLING.LBM");
        // only_dirs holds just a directory and a hidden file, so no pattern there leaves a name.
        std::filesystem::create_directory(dir_ + "/only_dirs");
        std::filesystem::create_directory(dir_ + "/only_dirs/A.LBM");
        touch("only_dirs/.B.LBM");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }

    std::vector<std::string> expand(const std::string& commandText) {
        ArgumentList list = expandArguments(commandText, "/usr/bin/zelk");
        // argv must end in a null pointer and start with the program path, which expand leaves out
        // of its result.
        EXPECT_EQ(list.argv()[list.argc()], nullptr);
        EXPECT_STREQ(list.argv()[0], "/usr/bin/zelk");
        std::vector<std::string> out;
        for (int i = 1; i < list.argc(); ++i) out.emplace_back(list.argv()[i]);
        return out;
    }

    std::string dir_;
};

TEST_F(Expansion, PatternsBecomeTheOrdinaryFilesTheyMatch) {
    // Sorted; hidden, directory, FIFO and dangling link skipped; read-only and linked files kept.
    EXPECT_EQ(expand("a " + dir_ + "/Q*.LBM b"),
              (std::vector<std::string>{"a", dir_ + "/QLINK.LBM", dir_ + "/QRO.LBM", dir_ + "/QUEEN.LBM",
                                        dir_ + "/QUICK.LBM", "b"}));
    // Backslash separates directories in a pattern too, and the separators come out uniform.
    EXPECT_EQ(expand(dir_ + "\\QU??N.LBM"), (std::vector<std::string>{dir_ + "/QUEEN.LBM"}));
}

TEST_F(Expansion, WhatStaysAndWhatVanishes) {
    // Nothing matches: the pattern stays as typed. A quoted pattern is never searched.
    EXPECT_EQ(expand(dir_ + "/Z*.LBM"), (std::vector<std::string>{dir_ + "/Z*.LBM"}));
    EXPECT_EQ(expand("\"" + dir_ + "/Q*.LBM\""), (std::vector<std::string>{dir_ + "/Q*.LBM"}));
    // A wildcard in the directory part finds nothing and stays.
    EXPECT_EQ(expand(dir_ + "/only*/A.LBM"), (std::vector<std::string>{dir_ + "/only*/A.LBM"}));
    // Every match a directory or hidden: the pattern leaves nothing, and main sees no argument.
    EXPECT_EQ(expand(dir_ + "/only_dirs/*.LBM"), std::vector<std::string>{});
    EXPECT_EQ(expandArguments(dir_ + "/only_dirs/*", "zelk").argc(), 1);
    // Repeated patterns repeat their matches.
    EXPECT_EQ(expand(dir_ + "/QU*.LBM " + dir_ + "/QU*.LBM"),
              (std::vector<std::string>{dir_ + "/QUEEN.LBM", dir_ + "/QUICK.LBM", dir_ + "/QUEEN.LBM",
                                        dir_ + "/QUICK.LBM"}));
}

// Where the first name a pattern gave lies: the options end there, so a match named like an
// option is a name. Patterns that matched nothing or left nothing are not matches.
TEST_F(Expansion, FirstMatchedName) {
    const auto firstMatched = [](const std::string& commandText) {
        ArgumentList list = expandArguments(commandText, "zelk");
        // firstMatched paired with argc, which it equals when nothing matched.
        return std::pair{list.firstMatched, list.argc()};
    };
    // argv is zelk, --pad-odd-rows, a, QUEEN, QUICK, b: the first match is at 3 of 6.
    EXPECT_EQ(firstMatched("--pad-odd-rows a " + dir_ + "/QU*.LBM b"), (std::pair{3, 6}));
    EXPECT_EQ(firstMatched(dir_ + "/QU*.LBM"), (std::pair{1, 3}));
    EXPECT_EQ(firstMatched("--help a"), (std::pair{3, 3}));
    // Z* stays at 1, only_dirs leaves nothing, a is at 2, and QUICK.LBM at 3 is the first match.
    EXPECT_EQ(firstMatched(dir_ + "/Z*.LBM " + dir_ + "/only_dirs/*.LBM a " + dir_ + "/QUI*"), (std::pair{3, 4}));
    // Empty text leaves only argv[0], and firstMatched equals argc.
    EXPECT_EQ(firstMatched(""), (std::pair{1, 1}));
}

TEST_F(Expansion, NamesWithoutADirectoryStayBare) {
    const std::filesystem::path before = std::filesystem::current_path();
    // The working directory is process-wide; it is set back after the check, which does not return
    // on failure.
    std::filesystem::current_path(dir_);
    // Without a directory part, matches come out as bare names; QUE* skips QUICK.LBM.
    EXPECT_EQ(expand("*.TXT QUE*"), (std::vector<std::string>{"OTHER.TXT", "QUEEN.LBM"}));
    std::filesystem::current_path(before);
}

}  // namespace
}  // namespace zelk
