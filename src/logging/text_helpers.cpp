/*
 * Layout helpers: column labels cut or padded by code point, a paragraph reflow, and duration text
 * that elapsed_time builds from elapsed_seconds.
 */
#include "logging/text_helpers.h"

#include <fmt/format.h>

#include "support/textwrap.h"
#include "support/utf8.h"

namespace vorl {

std::string format_column(std::string_view message) {
    std::string label(utf8::prefix(message, COLUMN_LABEL_WIDTH));
    label.append(COLUMN_LABEL_WIDTH - utf8::length(label), ' ');
    return fmt::format("[{}]", label);
}

std::string formatted(std::string_view text) {
    textwrap::Options options;
    options.width = 78;
    options.break_long_words = false;
    options.break_on_hyphens = false;
    // Dedenting comes first, so common indentation is removed before strip trims the ends and fill
    // rejoins the words.
    return textwrap::fill(textwrap::strip(textwrap::dedent(text)), options);
}

long elapsed_seconds(std::chrono::system_clock::time_point start,
                     std::chrono::system_clock::time_point now) {
    if (now < start) {
        return 0;
    }
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

std::string elapsed_time(std::chrono::system_clock::time_point start,
                         std::chrono::system_clock::time_point now) {
    return format_duration(elapsed_seconds(start, now));
}

std::string format_duration(long seconds) {
    if (seconds < 0) {
        return "-" + format_duration(-seconds);
    }
    const long days = seconds / 86400;
    const long rest = seconds % 86400;
    // Example: 93784 seconds gives 1 day and a rest of 7384, so the clock reads "2:03:04" and the
    // result is "1 day, 2:03:04".
    std::string clock = fmt::format("{}:{:02}:{:02}", rest / 3600, rest / 60 % 60, rest % 60);
    if (days == 0) {
        return clock;
    }
    return fmt::format("{} {}, {}", days, days == 1 ? "day" : "days", clock);
}

}  // namespace vorl
