/*
 * Checks that completeFileName adds a default extension to an argument only when the part after
 * its last slash or backslash holds no dot. A parameterized table pairs each argument with its
 * expected result, and a separate test covers a long path. Every byte of the argument stays in the
 * name, including spaces, tabs, tildes, dashes and non-ASCII bytes.
 */
#include "driver/file_name.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

// One table row; name becomes the instance's test name, so it must be a valid gtest name of
// letters, digits and underscores, and taken is the argument's byte count.
struct NameCase {
    const char* name;
    const char* argument;
    const char* completed;
    std::size_t taken;
};

class CompleteFileName : public testing::TestWithParam<NameCase> {};

// The second check never calls completeFileName: it only holds taken to the argument's length,
// e.g. "c:\\art\\sky" is 10 bytes because each escaped backslash is a single byte.
TEST_P(CompleteFileName, Table) {
    EXPECT_EQ(completeFileName(GetParam().argument, ".lbm"), GetParam().completed);
    EXPECT_EQ(std::string_view(GetParam().argument).size(), GetParam().taken);  // every byte is taken
}

// Traced examples: in "a.b\\c" the last separator is at index 3 and "c" holds no dot, so ".lbm" is
// added; "name." already has a dot, so it stays as it is; the empty argument becomes just ".lbm".
INSTANTIATE_TEST_SUITE_P(
    Names, CompleteFileName,
    testing::Values(NameCase{"bare_name_gets_extension", "poo", "poo.lbm", 3},
                    NameCase{"own_extension_kept", "PIC.LBM", "PIC.LBM", 7},
                    NameCase{"drive_and_backslashes", "c:\\art\\sky", "c:\\art\\sky.lbm", 10},
                    NameCase{"dot_in_backslash_directory_is_not_extension", "a.b\\c", "a.b\\c.lbm", 5},
                    NameCase{"parent_directory_by_backslash", "..\\pic", "..\\pic.lbm", 6},
                    NameCase{"trailing_dot_is_an_extension", "name.", "name.", 5},
                    NameCase{"dash_and_underscore_kept", "my-pic_2", "my-pic_2.lbm", 8},
                    NameCase{"empty_argument", "", ".lbm", 0},
                    // A pattern that matched nothing stays as typed and names no file.
                    NameCase{"unmatched_pattern_with_extension_stays", "q*.lbm", "q*.lbm", 6},
                    NameCase{"unmatched_pattern_gets_extension", "q*", "q*.lbm", 2},
                    // The slash separates directories like the backslash.
                    NameCase{"slash_directory_with_extension", "x/y.lbm", "x/y.lbm", 7},
                    NameCase{"slash_directory_gets_extension", "pics/sky", "pics/sky.lbm", 8},
                    NameCase{"dot_in_slash_directory_is_not_extension", "a.b/c", "a.b/c.lbm", 5},
                    NameCase{"space_after_dotted_directory", "a.b/c d", "a.b/c d.lbm", 7},
                    NameCase{"parent_directory_by_slash", "../pics/QUICK.LBM", "../pics/QUICK.LBM", 17},
                    NameCase{"drive_without_directory", "c:sky", "c:sky.lbm", 5},
                    // Every byte of the argument belongs to the name.
                    NameCase{"space_kept", "my pic.lbm", "my pic.lbm", 10},
                    NameCase{"space_kept_and_extension_added", "my pic", "my pic.lbm", 6},
                    NameCase{"parentheses_kept", "sky (copy).lbm", "sky (copy).lbm", 14},
                    NameCase{"spaced_dash_kept", "sky - Copy.lbm", "sky - Copy.lbm", 14},
                    NameCase{"short_name_tilde_kept", "PIC~1.LBM", "PIC~1.LBM", 9},
                    NameCase{"tilde_after_extension_kept", "sky.lbm~", "sky.lbm~", 8},
                    NameCase{"non_ascii_gets_extension", "caf\xC3\xA9", "caf\xC3\xA9.lbm", 5},
                    NameCase{"non_ascii_with_extension_kept", "caf\xC3\xA9.lbm", "caf\xC3\xA9.lbm", 9},
                    NameCase{"tab_kept", "a\tb", "a\tb.lbm", 3},
                    NameCase{"double_dash_word_is_a_name", "--help", "--help.lbm", 6},
                    NameCase{"leading_dash_is_a_name", "-x.lbm", "-x.lbm", 6},
                    // Only a dot after the last separator counts, and a dot leading a name too.
                    NameCase{"dot_leading_a_name_is_an_extension", "hid/.lbm", "hid/.lbm", 8},
                    NameCase{"dot_in_spaced_directory_is_not_extension", "v1.2 (old)/sky", "v1.2 (old)/sky.lbm", 14}),
    [](const testing::TestParamInfo<NameCase>& param) { return std::string(param.param.name); });

// A 501-byte argument must come back untruncated, 505 bytes with the extension.
TEST(CompleteFileName, LongNamesAreKeptWhole) {
    const std::string argument = std::string(300, 'd') + "/" + std::string(200, 'n');
    EXPECT_EQ(completeFileName(argument, ".lbm"), argument + ".lbm");
}

}  // namespace
}  // namespace zelk
