#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Small layout helpers that give the console output its uniform look. They
// keep no state and log nothing.
namespace vorl {

// Width of the label inside the square brackets of every progress line.
inline constexpr std::size_t COLUMN_LABEL_WIDTH = 57;

// "[" + `message` padded with blanks or cut to 57 characters + "]": 59
// characters (code points) in all, so what follows always starts in the same
// column.
std::string format_column(std::string_view message);

// Reflows an indented multi-line message into one paragraph of lines of at
// most 78 characters, joined with line feeds. Words are never split, also not
// at hyphens; a word longer than a line stands alone on its own line.
std::string formatted(std::string_view text);

// Whole seconds from `start` to `now`, the fraction dropped. A start in the
// future (the clock was set back) counts as no time at all.
long elapsed_seconds(std::chrono::system_clock::time_point start,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The same as duration text, "H:MM:SS" (see format_duration).
std::string elapsed_time(
    std::chrono::system_clock::time_point start,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "H:MM:SS" with the hours unpadded; from one day on prefixed with
// "1 day, " or "N days, " ("1 day, 2:03:04"). A negative count gets a "-".
std::string format_duration(long seconds);

}  // namespace vorl
