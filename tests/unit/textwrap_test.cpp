#include "support/textwrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/utf8.h"

// The routine is compared with the reference on a large corpus by the oracle
// test (tests/oracle/textwrap_oracle.py); these cases cover what the corpus
// cannot: inputs where the reference itself never returns, invalid widths,
// and bytes that are not UTF-8.
namespace vorl::textwrap {
namespace {

using ::testing::ElementsAre;

TEST(Textwrap, IndentAsWideAsTheLineStillEnds) {
    Options options;
    options.width = 1;
    options.initial_indent = "\xc2\xbb\xc2\xbb ";  // three characters, wider than the line
    options.subsequent_indent = "    ";
    EXPECT_THAT(wrap("  ab c", options), ElementsAre("\xc2\xbb\xc2\xbb a", "    b", "    c"));
    options.drop_whitespace = false;
    EXPECT_THAT(wrap("ab", options), ElementsAre("\xc2\xbb\xc2\xbb a", "    b"));
}

TEST(Textwrap, RefusesWidthBelowOne) {
    Options options;
    options.width = 0;
    EXPECT_THROW(wrap("text", options), std::invalid_argument);
}

TEST(Textwrap, BytesThatAreNotUtf8PassThrough) {
    Options options;
    options.width = 3;
    EXPECT_THAT(wrap("ab\xff cd\xc3", options), ElementsAre("ab\xff", "cd\xc3"));
    const std::string mixed = "a\xe2\x82\xac\xed\xa0\x80z\xf4\x90\x80\x80";
    EXPECT_EQ(utf8::encode(utf8::decode(mixed)), mixed);
    EXPECT_EQ(utf8::length(mixed), 1 + 1 + 3 + 1 + 4u);
    // Outputs that must be UTF-8 get U+FFFD for each stray byte instead.
    EXPECT_EQ(utf8::decode_replacing(mixed),
              std::u32string(U"a\u20AC\uFFFD\uFFFD\uFFFDz\uFFFD\uFFFD\uFFFD\uFFFD"));
}

TEST(Textwrap, BootprepCommandLayout) {
    Options options;
    options.width = 20;
    options.subsequent_indent = "    ";
    options.break_on_hyphens = false;
    // A word longer than a line is cut to fill the current line; no break at hyphens.
    EXPECT_THAT(wrap("yorp bootprep --vars-file /a/very-long-path/file.yaml", options),
                ElementsAre("yorp bootprep", "    --vars-file /a/v", "    ery-long-path/fi",
                            "    le.yaml"));
}

TEST(Textwrap, DedentKeepsTabsAndBlanksApart) {
    EXPECT_EQ(dedent("    a\n      b\n\n  \t\n    c"), "a\n  b\n\n\nc");
    EXPECT_EQ(dedent("\ta\n    b"), "\ta\n    b");
    EXPECT_EQ(strip("\xc2\xa0 x \xe3\x80\x80\n"), "x");
}

}  // namespace
}  // namespace vorl::textwrap
