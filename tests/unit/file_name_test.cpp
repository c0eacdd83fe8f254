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
    std::size_t taken = 99;
    EXPECT_EQ(completeFileName(GetParam().argument, ".lbm", &taken), GetParam().completed);
    EXPECT_EQ(taken, GetParam().taken);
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
                    NameCase{"q*.lbm", "q.lbm", 1},
                    NameCase{"", ".lbm", 0},
                    // The slash separates directories like the backslash.
                    NameCase{"x/y.lbm", "x/y.lbm", 7},
                    NameCase{"pics/sky", "pics/sky.lbm", 8},
                    NameCase{"a.b/c", "a.b/c.lbm", 5},
                    NameCase{"../pics/QUICK.LBM", "../pics/QUICK.LBM", 17},
                    NameCase{"c:sky", "c:sky.lbm", 5},
                    // The walk stops at the first character outside the set.
                    NameCase{"my pic.lbm", "my.lbm", 2},
                    NameCase{"sky.lbm~", "sky.lbm", 7},
                    NameCase{"caf\xC3\xA9.lbm", "caf.lbm", 3},
                    NameCase{"a\tb", "a.lbm", 1}));

TEST(CompleteFileName, LongNamesAreKeptWhole) {
    const std::string argument = std::string(300, 'd') + "/" + std::string(200, 'n');
    EXPECT_EQ(completeFileName(argument, ".lbm"), argument + ".lbm");
}

}  // namespace
}  // namespace zelk
