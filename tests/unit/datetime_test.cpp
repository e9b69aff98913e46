/*
 * Tests the date and time helpers against a fixed "today". Each text in the parameter table is
 * parsed and printed in the state timestamp form, or must be refused. Further tests check that a
 * zone offset is recorded but never shifts the clock fields, that wall_seconds counts calendar
 * days correctly across month ends and leap years, and how format_duration writes whole days and
 * negative spans.
 */
#include "support/datetime.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vorl::datetime {
namespace {

// A leap day, so time-only inputs such as "10:00" take the date 2024-02-29 and print as
// "2024-02-29t10:00:00".
const DateTime TODAY{2024, 2, 29, 8, 30, 15, 0, std::nullopt};

struct ParseCase {
    const char* text;
    // The case is refused when expected is nullptr; otherwise parse must succeed and
    // format_state_timestamp must give exactly this text.
    const char* expected;  // state timestamp form, or nullptr when refused
};

// The text read, as a test name: each character that is not a letter or a
// digit becomes '_'.
std::string case_name(const ::testing::TestParamInfo<ParseCase>& info) {
    // For example "2023-06-01 10:00" becomes "2023_06_01_10_00". Upper and lower case stay apart,
    // so the 't' and 'T' forms still get different names.
    std::string name = info.param.text;
    for (char& c : name) {
        // The cast keeps isalnum defined for chars with the high bit set, which would otherwise be
        // negative.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    // The empty input would give an empty name, which gtest does not accept as a test name, so it
    // becomes "empty".
    return name.empty() ? "empty" : name;
}

class DateTimeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DateTimeParse, NormalisesToTheStateTimestampForm) {
    const ParseCase& c = GetParam();
    std::optional<DateTime> parsed = parse(c.text, TODAY);
    if (c.expected == nullptr) {
        // The streamed message is evaluated only when the expectation fails, that is, only when
        // parsed holds a value, so *parsed is never read from an empty optional.
        EXPECT_FALSE(parsed.has_value()) << format_state_timestamp(*parsed);
    } else {
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(format_state_timestamp(*parsed), c.expected);
    }
}

// The groups cover separators and spaces, zones, fractions, missing date or time, a leap day, and
// out-of-range or trailing input that must be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateTimeParse,
    ::testing::Values(
        // The state timestamp form reads back as itself.
        ParseCase{"2023-06-01t14:05:09", "2023-06-01t14:05:09"},
        ParseCase{"2023-06-01T14:05:09", "2023-06-01t14:05:09"},
        ParseCase{"2023-06-01 14:05:09", "2023-06-01t14:05:09"},
        ParseCase{"  2023-06-01   14:05:09  ", "2023-06-01t14:05:09"},
        // Zones are parsed but leave the clock fields alone.
        ParseCase{"2023-06-01T10:14:20Z", "2023-06-01t10:14:20"},
        ParseCase{"2023-06-01T10:14:20+01:00", "2023-06-01t10:14:20"},
        ParseCase{"2023-06-01T10:14:20-0530", "2023-06-01t10:14:20"},
        ParseCase{"2023-06-01 10:14:20 UTC", "2023-06-01t10:14:20"},
        // Fractions are dropped.
        ParseCase{"2023-06-01T10:14:20.999999Z", "2023-06-01t10:14:20"},
        ParseCase{"2023-06-01 10:14:20,5", "2023-06-01t10:14:20"},
        // Missing parts: date from today, time zero.
        ParseCase{"2023-06-01", "2023-06-01t00:00:00"},
        ParseCase{"2023/6/1", "2023-06-01t00:00:00"}, ParseCase{"10:00", "2024-02-29t10:00:00"},
        ParseCase{"9:05:03", "2024-02-29t09:05:03"},
        ParseCase{"2023-06-01 10:00", "2023-06-01t10:00:00"},
        // Leap day.
        ParseCase{"2024-02-29t23:59:59", "2024-02-29t23:59:59"},
        // Refused.
        ParseCase{"", nullptr}, ParseCase{"yesterday", nullptr}, ParseCase{"2023-13-01", nullptr},
        ParseCase{"2023-04-31", nullptr}, ParseCase{"2023-02-29", nullptr},
        ParseCase{"2023-06-01t24:00:00", nullptr}, ParseCase{"2023-06-01t10:60:00", nullptr},
        ParseCase{"2023-06-01t", nullptr}, ParseCase{"2023-06-01x10:00:00", nullptr},
        ParseCase{"2023-06-01 10:00:00 junk", nullptr},
        ParseCase{"2023-06-01T10:00:00+25:00", nullptr}, ParseCase{"2023-06-01-", nullptr},
        ParseCase{"10:00:00.", nullptr}, ParseCase{"12345", nullptr}),
    case_name);

// "+01:30" is stored as 1 * 3600 + 30 * 60 = 5400 seconds while the hour stays 10; "Z" gives 0,
// and no zone leaves the offset empty.
TEST(DateTime, ZoneIsKeptButNotApplied) {
    std::optional<DateTime> parsed = parse("2023-06-01T10:14:20+01:30", TODAY);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->utc_offset, 5400);
    EXPECT_EQ(parsed->hour, 10);
    EXPECT_EQ(parse("2023-06-01T10:14:20Z", TODAY)->utc_offset, 0);
    EXPECT_EQ(parse("2023-06-01T10:14:20", TODAY)->utc_offset, std::nullopt);
}

// wall_seconds counts seconds from 1970-01-01 without applying any offset. 2024 is a leap year, so
// 28 February to 1 March spans two days there but only one day in 2023.
TEST(DateTime, WallSecondsDifferenceSpansMonthsAndLeapYears) {
    auto at = [](const char* text) { return wall_seconds(*parse(text, TODAY)); };
    EXPECT_EQ(at("2023-06-01t10:00:03") - at("2023-06-01t10:00:00"), 3);
    EXPECT_EQ(at("2024-03-01t00:00:00") - at("2024-02-28t00:00:00"), 2 * 86400);
    EXPECT_EQ(at("2023-03-01t00:00:00") - at("2023-02-28t00:00:00"), 86400);
    EXPECT_EQ(at("1970-01-01t00:00:00"), 0);
    EXPECT_EQ(at("2000-01-01t00:00:00"), 946684800);
}

// A span below one day prints as H:MM:SS. Whole days get a "day"/"days" prefix. A negative span
// uses the next lower whole day plus a positive remainder, so -1 prints as "-1 day, 23:59:59".
TEST(DateTime, DurationsReadLikeClockTimesWithDays) {
    struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0:00:00"},
        {309, "0:05:09"},
        {43200, "12:00:00"},
        {86399, "23:59:59"},
        {86400, "1 day, 0:00:00"},
        {86400 + 2 * 3600 + 3 * 60 + 4, "1 day, 2:03:04"},
        {3 * 86400 + 5, "3 days, 0:00:05"},
        {-1, "-1 day, 23:59:59"},
        {-2 * 86400, "-2 days, 0:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
    }
}

}  // namespace
}  // namespace vorl::datetime
