/*
 * Parses, formats and converts calendar date-times and durations. parse drives a Scanner cursor
 * through parse_date, parse_time and parse_zone, each of which consumes text only on success. It
 * then validates the fields with in_range and rejects any trailing text. wall_seconds counts days
 * with a civil-to-days formula and never applies a zone. format_duration and parse_duration are
 * inverses over the "N days, H:MM:SS" form.
 */
#include "support/datetime.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace vorl::datetime {

namespace {

bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end of a year. For 1970-01-01: y
    // becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    // Subtracting 399 first makes the division round down for negative years, so each era covers
    // 400 whole years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March: March gives 0, and February (m=2, shifted to 11) gives
    // (153·11+2)/5 = 337.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A small cursor over the text being parsed.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    bool done() const { return m_pos >= m_text.size(); }
    // At the end of the text peek returns '\0', which matches no expected character, so callers
    // need no bounds checks.
    char peek() const { return done() ? '\0' : m_text[m_pos]; }
    std::size_t pos() const { return m_pos; }
    void seek(std::size_t pos) { m_pos = pos; }

    bool accept(char ch) {
        if (peek() == ch) {
            ++m_pos;
            return true;
        }
        return false;
    }

    bool accept_word(std::string_view word) {
        // substr clamps at the end of the text, so a word longer than what remains simply does not
        // match.
        if (m_text.substr(m_pos, word.size()) == word) {
            m_pos += word.size();
            return true;
        }
        return false;
    }

    std::size_t skip_blanks() {
        std::size_t start = m_pos;
        while (peek() == ' ' || peek() == '\t') {
            ++m_pos;
        }
        return m_pos - start;
    }

    // Reads between `min` and `max` digits; the count read, or 0 on failure
    // (the cursor then stays put).
    std::size_t digits(int& value, std::size_t min, std::size_t max) {
        std::size_t start = m_pos;
        // value is overwritten even when the read fails and the cursor goes back.
        value = 0;
        while (m_pos - start < max && std::isdigit(static_cast<unsigned char>(peek()))) {
            value = value * 10 + (peek() - '0');
            ++m_pos;
        }
        std::size_t count = m_pos - start;
        if (count < min) {
            m_pos = start;
            return 0;
        }
        return count;
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

bool parse_date(Scanner& in, DateTime& out) {
    const std::size_t start = in.pos();
    int year = 0;
    int month = 0;
    int day = 0;
    // Exactly four digits: in "20231-…" the year reads as 2023 and the next character '1' is not a
    // separator, so the date fails.
    if (in.digits(year, 4, 4) != 4) {
        return false;
    }
    char sep = in.peek();
    // The separator found after the year must also sit between month and day, so mixed forms such
    // as 2023-06/01 are refused.
    if ((sep != '-' && sep != '/') || !in.accept(sep) || !in.digits(month, 1, 2) ||
        !in.accept(sep) || !in.digits(day, 1, 2)) {
        in.seek(start);
        return false;
    }
    out.year = year;
    out.month = month;
    out.day = day;
    return true;
}

bool parse_time(Scanner& in, DateTime& out) {
    const std::size_t start = in.pos();
    int hour = 0;
    int minute = 0;
    int second = 0;
    // Hours take one or two digits, minutes exactly two, so "9:05" parses and "9:5" does not.
    if (!in.digits(hour, 1, 2) || !in.accept(':') || !in.digits(minute, 2, 2)) {
        in.seek(start);
        return false;
    }
    if (in.accept(':')) {
        if (!in.digits(second, 2, 2)) {
            return false;
        }
        if (in.peek() == '.' || in.peek() == ',') {
            in.accept(in.peek());
            int digit = 0;
            int micro = 0;
            std::size_t count = 0;
            while (in.digits(digit, 1, 1)) {
                // Digits past the sixth are read but dropped, which truncates the fraction to
                // microseconds.
                if (count < 6) {
                    micro = micro * 10 + digit;
                }
                ++count;
            }
            if (count == 0) {
                return false;
            }
            // Scales the fraction up to microseconds: ".5" reads micro 5 with count 1, which
            // becomes 500000.
            for (std::size_t i = count; i < 6; ++i) {
                micro *= 10;
            }
            out.microsecond = micro;
        }
    }
    out.hour = hour;
    out.minute = minute;
    out.second = second;
    return true;
}

bool parse_zone(Scanner& in, DateTime& out) {
    if (in.accept('Z') || in.accept('z') || in.accept_word("UTC") || in.accept_word("GMT")) {
        out.utc_offset = 0;
        return true;
    }
    char sign = in.peek();
    if (sign != '+' && sign != '-') {
        return false;
    }
    in.accept(sign);
    int hours = 0;
    int minutes = 0;
    if (in.digits(hours, 2, 2) != 2) {
        return false;
    }
    if (in.accept(':')) {
        if (in.digits(minutes, 2, 2) != 2) {
            return false;
        }
    } else {
        // Minutes are optional without a colon: "+05" gives 0 minutes, "+0530" gives 30. A failed
        // read leaves the cursor in place.
        in.digits(minutes, 2, 2);
    }
    if (hours > 23 || minutes > 59) {
        return false;
    }
    // "-05:30" gives −(5·3600 + 30·60) = −19800 seconds.
    out.utc_offset = (sign == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

bool in_range(const DateTime& v) {
    // Only the upper bounds of the time fields are checked; the parsers read unsigned digits, so
    // those fields are never negative.
    return v.year >= 1 && v.month >= 1 && v.month <= 12 && v.day >= 1 &&
           v.day <= days_in_month(v.year, v.month) && v.hour <= 23 && v.minute <= 59 &&
           v.second <= 59;
}

}  // namespace

DateTime now_local() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    DateTime out;
    out.year = local.tm_year + 1900;
    out.month = local.tm_mon + 1;
    out.day = local.tm_mday;
    out.hour = local.tm_hour;
    out.minute = local.tm_min;
    // tm_sec can be 60 during a leap second; the clamp keeps the result within what in_range
    // accepts.
    out.second = std::min(local.tm_sec, 59);
    return out;
}

namespace {

// `today` is asked for only when the text has no date of its own: reading
// the clock and the zone for every one of a long history's keys would cost
// more than parsing them.
template <typename Today>
std::optional<DateTime> parse_with(std::string_view text, const Today& today) {
    Scanner in(text);
    in.skip_blanks();
    DateTime out;
    const bool has_date = parse_date(in, out);
    bool has_time = false;
    if (has_date) {
        const std::size_t before = in.pos();
        // If no time follows the separator, the cursor returns to just after the date, and the
        // trailing blanks are skipped at the end.
        bool separated = in.accept('t') || in.accept('T') || in.skip_blanks() > 0;
        if (separated) {
            has_time = parse_time(in, out);
        }
        if (!has_time) {
            in.seek(before);
        }
    } else {
        has_time = parse_time(in, out);
    }
    if (!has_date && !has_time) {
        return std::nullopt;
    }
    // A time alone takes only the date fields of today; the parsed time and zone are kept.
    if (!has_date) {
        const DateTime day = today();
        out.year = day.year;
        out.month = day.month;
        out.day = day.day;
    }
    // A zone is only tried after a time, so "2023-06-01Z" leaves "Z" unread and fails the end
    // check.
    if (has_time) {
        const std::size_t before = in.pos();
        in.skip_blanks();
        if (!parse_zone(in, out)) {
            in.seek(before);
        }
    }
    in.skip_blanks();
    if (!in.done() || !in_range(out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<DateTime> parse(std::string_view text, const DateTime& today) {
    return parse_with(text, [&today] { return today; });
}

std::optional<DateTime> parse(std::string_view text) {
    return parse_with(text, [] { return now_local(); });
}

// The lowercase 't' is one of the separators parse accepts, so these timestamps read back
// unchanged.
std::string format_state_timestamp(const DateTime& v) {
    return fmt::format("{:04d}-{:02d}-{:02d}t{:02d}:{:02d}:{:02d}", v.year, v.month, v.day, v.hour,
                       v.minute, v.second);
}

std::int64_t wall_seconds(const DateTime& v) {
    // Example: 1970-01-02 00:00:01 gives 1·86400 + 1 = 86401.
    return days_from_civil(v.year, static_cast<unsigned>(v.month), static_cast<unsigned>(v.day)) *
               86400 +
           v.hour * 3600 + v.minute * 60 + v.second;
}

std::string format_duration(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // C++ division truncates toward zero; this turns −1 from days 0, rest −1 into days −1, rest
    // 86399.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::string clock = fmt::format("{}:{:02d}:{:02d}", rest / 3600, (rest / 60) % 60, rest % 60);
    if (days == 0) {
        return clock;
    }
    // "day" is singular only for ±1, so 2 days reads "2 days, 0:00:00".
    return fmt::format("{} {}, {}", days, days == 1 || days == -1 ? "day" : "days", clock);
}

std::string format_local_time(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The sub-second part is measured against the whole second that to_time_t gave, so it is zero
    // for times on a second.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            when - std::chrono::system_clock::from_time_t(seconds))
                            .count();
    std::string text =
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (micros != 0) {
        text += fmt::format(".{:06}", micros);
    }
    return text;
}

std::string format_iso8601(const DateTime& v) {
    std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", v.year, v.month,
                                   v.day, v.hour, v.minute, v.second);
    int offset = 0;
    if (v.utc_offset) {
        if (*v.utc_offset == 0) {
            return text + "Z";
        }
        offset = *v.utc_offset;
    } else {
        // The offset the local zone had then (daylight saving included), as
        // mktime resolves the wall-clock fields.
        std::tm fields{};
        fields.tm_year = v.year - 1900;
        fields.tm_mon = v.month - 1;
        fields.tm_mday = v.day;
        fields.tm_hour = v.hour;
        fields.tm_min = v.minute;
        fields.tm_sec = v.second;
        fields.tm_isdst = -1;
        const std::time_t when = std::mktime(&fields);
        std::tm local{};
        // If mktime cannot resolve the fields, the offset stays 0 and the text ends in "+00:00".
        if (when != static_cast<std::time_t>(-1) && localtime_r(&when, &local) != nullptr) {
            offset = static_cast<int>(local.tm_gmtoff);
        }
    }
    const char sign = offset < 0 ? '-' : '+';
    const int magnitude = offset < 0 ? -offset : offset;
    // The offset is split into hours and minutes of its magnitude: −19800 gives "-05:30".
    return text + fmt::format("{}{:02d}:{:02d}", sign, magnitude / 3600, magnitude % 3600 / 60);
}

std::optional<std::int64_t> parse_duration(std::string_view text) {
    std::int64_t days = 0;
    const std::size_t comma = text.find(", ");
    if (comma != std::string_view::npos) {
        std::string_view head = text.substr(0, comma);
        std::string_view unit;
        const std::size_t blank = head.find(' ');
        if (blank == std::string_view::npos) {
            return std::nullopt;
        }
        unit = head.substr(blank + 1);
        head = head.substr(0, blank);
        if (unit != "day" && unit != "days") {
            return std::nullopt;
        }
        bool negative = !head.empty() && head.front() == '-';
        if (negative) {
            head.remove_prefix(1);
        }
        // At most nine digits keeps the days and the later multiply by 86400 well within int64.
        if (head.empty() || head.size() > 9) {
            return std::nullopt;
        }
        for (char c : head) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            days = days * 10 + (c - '0');
        }
        days = negative ? -days : days;
        text = text.substr(comma + 2);
    }
    // H:MM:SS, the hours of any length, minutes and seconds of two digits.
    const std::size_t first = text.find(':');
    // ":MM:SS" is six characters, so "2:03:04" needs length first+6 = 7 with a colon at first+3.
    // Limiting the hours to nine digits bounds their value.
    if (first == std::string_view::npos || first == 0 || first > 9 || text.size() != first + 6 ||
        text[first + 3] != ':') {
        return std::nullopt;
    }
    std::int64_t hours = 0;
    for (char c : text.substr(0, first)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        hours = hours * 10 + (c - '0');
    }
    auto two = [&](std::size_t at) -> int {
        const char a = text[at];
        const char b = text[at + 1];
        // A first digit of 0 to 5 keeps minutes and seconds at 59 or less.
        if (a < '0' || a > '5' || b < '0' || b > '9') {
            return -1;
        }
        return (a - '0') * 10 + (b - '0');
    };
    const int minutes = two(first + 1);
    const int seconds = two(first + 4);
    if (minutes < 0 || seconds < 0) {
        return std::nullopt;
    }
    // Days may be negative while the clock part adds up: "-1 day, 23:59:59" gives −86400 + 86399 =
    // −1, and "1 day, 2:03:04" gives 93784.
    return days * 86400 + hours * 3600 + minutes * 60 + seconds;
}

}  // namespace vorl::datetime
