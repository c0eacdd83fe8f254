#include "driver/file_name.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

struct NameCase {
    const char* argument;
    const char* completed;
    std::size_t taken;
};

class CompleteFileName : public testing::TestWithParam<NameCase> {};

TEST_P(CompleteFileName, Table) {
    EXPECT_EQ(completeFileName(GetParam().argument, ".lbm"), GetParam().completed);
    EXPECT_EQ(std::string_view(GetParam().argument).size(), GetParam().taken);  // every byte is taken
}

INSTANTIATE_TEST_SUITE_P(
    Names, CompleteFileName,
    testing::Values(NameCase{"poo", "poo.lbm", 3},
                    NameCase{"PIC.LBM", "PIC.LBM", 7},
                    NameCase{"c:\\art\\sky", "c:\\art\\sky.lbm", 10},
                    NameCase{"a.b\\c", "a.b\\c.lbm", 5},
                    NameCase{"..\\pic", "..\\pic.lbm", 6},
                    NameCase{"name.", "name.", 5},
                    NameCase{"my-pic_2", "my-pic_2.lbm", 8},
                    NameCase{"", ".lbm", 0},
                    // A pattern that matched nothing stays as typed and names no file.
                    NameCase{"q*.lbm", "q*.lbm", 6},
                    NameCase{"q*", "q*.lbm", 2},
                    // The slash separates directories like the backslash.
                    NameCase{"x/y.lbm", "x/y.lbm", 7},
                    NameCase{"pics/sky", "pics/sky.lbm", 8},
                    NameCase{"a.b/c", "a.b/c.lbm", 5},
                    NameCase{"a.b/c d", "a.b/c d.lbm", 7},
                    NameCase{"../pics/QUICK.LBM", "../pics/QUICK.LBM", 17},
                    NameCase{"c:sky", "c:sky.lbm", 5},
                    // Every byte of the argument belongs to the name.
                    NameCase{"my pic.lbm", "my pic.lbm", 10},
                    NameCase{"my pic", "my pic.lbm", 6},
                    NameCase{"sky (copy).lbm", "sky (copy).lbm", 14},
                    NameCase{"sky - Copy.lbm", "sky - Copy.lbm", 14},
                    NameCase{"PIC~1.LBM", "PIC~1.LBM", 9},
                    NameCase{"sky.lbm~", "sky.lbm~", 8},
                    NameCase{"caf\xC3\xA9", "caf\xC3\xA9.lbm", 5},
                    NameCase{"caf\xC3\xA9.lbm", "caf\xC3\xA9.lbm", 9},
                    NameCase{"a\tb", "a\tb.lbm", 3},
                    NameCase{"--help", "--help.lbm", 6},
                    NameCase{"-x.lbm", "-x.lbm", 6},
                    // Only a dot after the last separator counts, and a dot leading a name too.
                    NameCase{"hid/.lbm", "hid/.lbm", 8},
                    NameCase{"v1.2 (old)/sky", "v1.2 (old)/sky.lbm", 14}));

TEST(CompleteFileName, LongNamesAreKeptWhole) {
    const std::string argument = std::string(300, 'd') + "/" + std::string(200, 'n');
    EXPECT_EQ(completeFileName(argument, ".lbm"), argument + ".lbm");
}

}  // namespace
}  // namespace zelk
