#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Calendar date-times as people and programs write them, without time zones
// doing anything: a zone written in a text is parsed and kept, but never
// applied. The activity history keys its entries by local wall-clock time and
// takes Argo's UTC finish times with their clock fields as written, so
// converting between zones would only shift entries against each other.
namespace vorl::datetime {

struct DateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    // Offset from UTC in seconds when the text named a zone ("Z" is 0).
    std::optional<int> utc_offset;

    bool operator==(const DateTime&) const = default;
};

// The current local time, to the second.
DateTime now_local();

// Parses a free-form date-time text. Accepted, with surrounding blanks:
//   date         YYYY-MM-DD or YYYY/MM/DD (month and day may have one digit)
//   time         HH:MM, HH:MM:SS, with a fraction after '.' or ','
//   date time    the two joined by 't', 'T' or blanks (the state timestamp
//                form 2023-06-01t14:05:09, ISO 8601, "YYYY-MM-DD HH:MM:SS")
//   zone         after the time, optionally after blanks: Z, UTC, GMT,
//                +HH, +HHMM, +HH:MM (or with '-')
// A text without a date takes the date of `today`; missing time parts are
// zero. Fields out of range (month 13, 31 April, 24:00) do not parse.
std::optional<DateTime> parse(std::string_view text, const DateTime& today);

// parse() with today's local date.
std::optional<DateTime> parse(std::string_view text);

// The state timestamp form %Y-%m-%dt%H:%M:%S (no fraction, no zone).
std::string format_state_timestamp(const DateTime& value);

// Seconds since 1970-01-01 00:00:00 of the wall-clock fields, ignoring the
// zone and the fraction.
std::int64_t wall_seconds(const DateTime& value);

// A number of seconds as H:MM:SS, with "N day, " or "N days, " in front from
// one day on. Negative values count whole days down and the clock up, so -1
// second reads "-1 day, 23:59:59".
std::string format_duration(std::int64_t seconds);

// A point in time as local YYYY-MM-DD HH:MM:SS.ffffff, the fraction and its
// point left out when it is zero.
std::string format_local_time(std::chrono::system_clock::time_point when);

// ISO 8601 with the zone: YYYY-MM-DDTHH:MM:SS followed by the text's own
// offset when it named one ("Z" for UTC), else the offset the local zone had
// at that wall-clock time (+HH:MM). For reports that leave the machine.
std::string format_iso8601(const DateTime& value);

// The seconds of a duration text as format_duration writes it ("0:04:31",
// "1 day, 2:03:04", "-1 day, 23:59:59"); nothing for any other text.
std::optional<std::int64_t> parse_duration(std::string_view text);

}  // namespace vorl::datetime
