/*
 * Checks the table renderer against texts written out in full. render_framed draws a +/- ruled
 * grid in which each column is as wide as its widest header or cell, plus one blank on each side.
 * render_frameless pads the cells without drawing any rules. display_width counts characters, not
 * bytes.
 */
#include "support/table.h"

#include <gtest/gtest.h>

namespace vorl::table {
namespace {

TEST(Table, FramedWidthsComeFromHeaderAndCells) {
    const std::string expected =
        "+---------------+---------+\n"
        "| Stage         | Status  |\n"
        "+---------------+---------+\n"
        "| process-media | N/A     |\n"
        "| x             | Skipped |\n"
        "+---------------+---------+";
    // "process-media" is 13 characters, so that column's rule has 15 dashes. "Skipped" is 7
    // characters, so the Status column has 9.
    EXPECT_EQ(render_framed({"Stage", "Status"}, {{"process-media", "N/A"}, {"x", "Skipped"}}),
              expected);
}

TEST(Table, FramedWithoutRowsHasTwoRulesBelowTheHeader) {
    const std::string expected =
        "+---+----+\n"
        "| A | BB |\n"
        "+---+----+\n"
        "+---+----+";
    // With no rows, the closing rule comes straight after the rule under the header.
    EXPECT_EQ(render_framed({"A", "BB"}, {}), expected);
}

TEST(Table, MultiLineCellMakesTheRowTallerAndPadsTheOthers) {
    const std::string expected =
        "+-----+---------+---+\n"
        "| A   | B       | C |\n"
        "+-----+---------+---+\n"
        "| one | first \\ | z |\n"
        "|     | second  |   |\n"
        "| two |         |   |\n"
        "+-----+---------+---+";
    // The cell holding "\n" splits into two lines and makes the row two lines tall; the other
    // cells on that row are padded with blanks. The backslash is printed as it is.
    EXPECT_EQ(render_framed({"A", "B", "C"}, {{"one", "first \\\nsecond", "z"}, {"two", "", ""}}),
              expected);
}

TEST(Table, ShortRowsAreFilledWithEmptyCells) {
    // The row {"x"} is shorter than the header, so it is padded with an empty cell under B.
    EXPECT_EQ(render_framed({"A", "B"}, {{"x"}}),
              "+---+---+\n| A | B |\n+---+---+\n| x |   |\n+---+---+");
}

TEST(Table, FramelessKeepsPaddingOnEveryCell) {
    // Each cell gets one blank on each side, so columns are two blanks apart; "abcd" sets the
    // first column to four characters.
    EXPECT_EQ(render_frameless({{"ab", "long text"}, {"abcd", "t"}}),
              " ab    long text \n"
              " abcd  t         ");
    EXPECT_EQ(render_frameless({}), "");
}

TEST(Table, WidthCountsCharactersNotBytes) {
    EXPECT_EQ(display_width("caf\xc3\xa9"), 4u);
    // The value is five bytes but four columns wide, so the frame is sized for width 4.
    EXPECT_EQ(render_framed({"N"}, {{"caf\xc3\xa9"}}),
              "+------+\n| N    |\n+------+\n| caf\xc3\xa9 |\n+------+");
}

}  // namespace
}  // namespace vorl::table
