/*
 * Checks the runner's line helpers: UTF-8 validation, trimming of trailing white space including
 * Unicode spaces, TextCollector joining added lines, and PipeLines splitting a byte stream into
 * lines. The chunking test feeds each input in pieces of several sizes and demands the same lines
 * every time, so no accepted line may depend on where a piece boundary fell.
 */
#include "runner/output_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorl::runner {
namespace {

TEST(OutputLines, Utf8Validity) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ascii\n", true},
        {"\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},
        {"\xed\x9f\xbf", true},       // U+D7FF, just below the surrogates
        {"\xff", false},              // never a UTF-8 byte
        {"\x80", false},              // continuation without lead
        {"\xc0\x80", false},          // overlong NUL
        {"\xc1\xbf", false},          // overlong
        {"\xe0\x9f\xbf", false},      // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte form
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xe2\x82", false},   // cut short at the end
        {"\xe2\x82x", false},  // cut short inside
        {std::string(100, 'a') + "\xc3", false},
    };
    for (const auto& [text, valid] : cases) {
        // PrintToString prints the bytes escaped, so a failing case made of raw non-ASCII bytes
        // stays readable.
        EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
    }
}

TEST(OutputLines, TrimsEveryKindOfTrailingSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a  \r\n", "a"},
        {"a\t\x0b\x0c\x1c\x1f \n", "a"},
        {"  a b  ", "  a b"},
        {"a\xc2\xa0\xe3\x80\x80\xe2\x80\xa9", "a"},  // NBSP, ideographic space, U+2029
        {"a\xc2\x85", "a"},                          // NEL
        {"a\xe2\x80\x8b", "a\xe2\x80\x8b"},          // zero-width space is no white space
        {"\xc3\xa4", "\xc3\xa4"},
        {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},
        {" \r\n", ""},
        {"", ""},
    };
    // Only trailing space goes. Leading and inner spaces are kept, and a line of nothing but space
    // trims to empty.
    for (const auto& [line, trimmed] : cases) {
        EXPECT_EQ(trim_trailing_space(line), trimmed) << testing::PrintToString(line);
    }
}

TEST(OutputLines, CollectorJoinsAcrossBlocks) {
    TextCollector collector;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        // Line i holds i % 300 copies of one letter, so lengths run from 0 to 299 and some lines
        // are empty.
        std::string line(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26));
        collector.add_line(line);
        expected += (i == 0 ? "" : "\n") + line;
    }
    // 3 << 20 is 3145728 bytes, a single line far larger than all the short ones before it.
    std::string huge(3 << 20, 'h');
    collector.add_line(huge);
    expected += "\n" + huge;
    // take() returns the lines joined by single line feeds, with none at the end, and empties the
    // collector, so the next take() gives an empty string.
    EXPECT_EQ(collector.take(), expected);
    EXPECT_EQ(collector.take(), "");
    collector.add_line("");
    collector.add_line("");
    // Two empty lines join into one line feed, which keeps two empty lines apart from none.
    EXPECT_EQ(collector.take(), "\n");
}

// Feeds `input` in pieces of `step` bytes and returns the accepted lines.
std::vector<std::string> lines_of(const std::string& input, std::size_t step) {
    std::vector<std::string> lines;
    PipeLines pipe([&lines](std::string_view line) { lines.emplace_back(line); });
    // The last piece may be shorter than step, because substr stops at the end of the input.
    for (std::size_t i = 0; i < input.size(); i += step) {
        pipe.feed(std::string_view(input).substr(i, step));
    }
    // finish() hands over a last line that had no line end, as the "a\nb" case shows.
    pipe.finish();
    return lines;
}

TEST(OutputLines, LinesAreTheSameWhateverTheChunking) {
    // A line of exactly MAX_LINE_BYTES bytes before its line feed is still accepted. One byte more
    // ends collection, so even a later valid line such as "y\n" is not passed on.
    const std::string max_line(MAX_LINE_BYTES, 'm');
    struct Case {
        std::string name;
        std::string input;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"last line without line end", "a\nb", {"a\n", "b"}},
        {"empty lines", "\n\n", {"\n", "\n"}},
        {"longest line", max_line + "\nx\n", {max_line + "\n", "x\n"}},
        {"longest last line", "x\n" + max_line, {"x\n", max_line}},
        {"line one byte too long", "x\n" + max_line + "m\ny\n", {"x\n"}},
        {"unterminated line too long", "x\n" + max_line + "m", {"x\n"}},
        {"invalid line ends collection", "ok\n\xff\nlater\n", {"ok\n"}},
        {"character split over chunks", "\xe2\x82\xac\n", {"\xe2\x82\xac\n"}},
    };
    for (const Case& c : cases) {
        // The sizes are one byte, an odd seven, a large block and the whole input at once.
        // One-byte steps split every multi-byte character.
        for (std::size_t step :
             {std::size_t{1}, std::size_t{7}, std::size_t{65536}, c.input.size() + 1}) {
            // Feeding a very long input one byte at a time is skipped to keep the run short; the
            // other sizes still cover it.
            if (step == 1 && c.input.size() > 100000) {
                continue;
            }
            EXPECT_EQ(lines_of(c.input, step), c.lines) << c.name << ", step " << step;
        }
    }
}

}  // namespace
}  // namespace vorl::runner
