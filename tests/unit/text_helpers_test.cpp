#include "logging/text_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace vorl {
namespace {

using namespace std::chrono_literals;

TEST(FormatColumn, PadsOrCutsTo57) {
    EXPECT_EQ(format_column(""), "[" + std::string(57, ' ') + "]");
    EXPECT_EQ(format_column("STAGE: deliver-product"),
              "[STAGE: deliver-product" + std::string(35, ' ') + "]");
    const std::string sixty = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
    ASSERT_EQ(sixty.size(), 60u);
    EXPECT_EQ(format_column(sixty), "[" + sixty.substr(0, 57) + "]");
    EXPECT_EQ(format_column(std::string(57, 'x')), "[" + std::string(57, 'x') + "]");
}

TEST(FormatColumn, CountsCharactersNotBytes) {
    // 57 characters of two bytes each stay whole; the 58th goes.
    std::string umlauts;
    for (int i = 0; i < 58; ++i) {
        umlauts += "\xc3\xa4";  // a-umlaut
    }
    EXPECT_EQ(format_column(umlauts), "[" + umlauts.substr(0, 114) + "]");
    EXPECT_EQ(format_column("Stra\xc3\x9f"
                            "e"),
              "[Stra\xc3\x9f"
              "e" +
                  std::string(51, ' ') + "]");
}

TEST(Formatted, ReflowsIndentedSourceLines) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        // Lines indented alike: one paragraph, single blanks between them.
        {"\n        Could not determine the media_dir.  Ensure the directory exists under\n"
         "        /etc/dovra/upgrade/mirel and use the '--media-dir <directory>' option.\n    ",
         "Could not determine the media_dir.  Ensure the directory exists under\n"
         "/etc/dovra/upgrade/mirel and use the '--media-dir <directory>' option."},
        // Only the continuation lines indented: their indentation stays as a run of
        // blanks inside a line, and goes where a line break falls.
        {"first line\n    second line", "first line     second line"},
        {"Neither --recipe-vars nor --bootprep-config-dir were specified, so the file\n"
         "     will be pulled from the branch",
         "Neither --recipe-vars nor --bootprep-config-dir were specified, so the file\n"
         "will be pulled from the branch"},
        // A hyphenated option name is moved whole to the next line.
        {"Use the options of the bootprep configuration, for example the option named "
         "--bootprep-config-management, to name it.",
         "Use the options of the bootprep configuration, for example the option named\n"
         "--bootprep-config-management, to name it."},
        // A word longer than a line stands alone and is not cut.
        {"see /a/very/long/path/that/goes/on/and/on/and/on/beyond/what/fits/in/one/line/x.yaml now",
         "see\n/a/very/long/path/that/goes/on/and/on/and/on/beyond/what/fits/in/one/line/x.yaml\n"
         "now"},
        // Tabs expand to stops of eight before becoming blanks.
        {"a\tb", "a       b"},
        {"", ""},
        {"   \n\t\n  ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatted(c.text), c.expected) << c.text;
    }
}

TEST(Formatted, FillsLinesGreedilyUpTo78) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "word" + std::to_string(i) + " ";
    }
    const std::string result = formatted(text);
    std::size_t start = 0;
    while (start <= result.size()) {
        std::size_t end = result.find('\n', start);
        if (end == std::string::npos) {
            end = result.size();
        }
        const std::string line = result.substr(start, end - start);
        EXPECT_LE(line.size(), 78u) << line;
        EXPECT_NE(line.front(), ' ');
        EXPECT_NE(line.back(), ' ');
        if (end < result.size()) {
            // Greedy: the next word would not have fitted.
            const std::size_t next = result.find_first_of(" \n", end + 1);
            EXPECT_GT(
                line.size() + 1 + (next == std::string::npos ? result.size() : next) - end - 1,
                78u);
        }
        start = end + 1;
    }
}

TEST(ElapsedTime, WholeSecondsAsNumberOrText) {
    const auto start = std::chrono::system_clock::time_point{} + 1'700'000'000s;
    const struct {
        std::chrono::system_clock::duration since;
        long seconds;
        const char* text;
    } cases[] = {
        {0s, 0, "0:00:00"},
        {7s, 7, "0:00:07"},
        {59900ms, 59, "0:00:59"},
        {3912s, 3912, "1:05:12"},
        {86399s, 86399, "23:59:59"},
        {86400s, 86400, "1 day, 0:00:00"},
        {90061s, 90061, "1 day, 1:01:01"},
        {93784s, 93784, "1 day, 2:03:04"},
        {259205s, 259205, "3 days, 0:00:05"},
        {-5s, 0, "0:00:00"},  // clock set back
    };
    for (const auto& c : cases) {
        EXPECT_EQ(elapsed_seconds(start, start + c.since), c.seconds) << c.text;
        EXPECT_EQ(elapsed_time(start, start + c.since), c.text);
    }
    EXPECT_EQ(format_duration(36000 * 10), "4 days, 4:00:00");
    EXPECT_EQ(format_duration(-7), "-0:00:07");
}

TEST(ElapsedTime, DefaultsToNow) {
    const auto start = std::chrono::system_clock::now() - 3h - 2s;
    const long seconds = elapsed_seconds(start);
    EXPECT_GE(seconds, 10802);
    EXPECT_LT(seconds, 10802 + 600);  // generous: only the default "now" is checked
}

}  // namespace
}  // namespace vorl
