#pragma once

#include <string>
#include <string_view>

// One line at the bottom of a terminal that other output scrolls past: the
// program sets its text now and then, and every line written to the terminal
// is written with the status line erased first and, for progress lines, put
// back below it in the same write(2), so lines from several threads and the
// status line never mix. Off until enable(); then it only ever touches the
// one terminal it was enabled for.
//
// Text written to another stream that shares the terminal (standard output
// through stdio) cannot be joined with the redraw; clear_for_output() erases
// the line before such text, and it stays away until the next show().
namespace vorl::status_line {

// Turns the status line on for `fd`, which must be a terminal.
void enable(int fd);

// Erases the line and turns it off for good (the program is ending).
void disable();

bool enabled();

// Sets the text and draws it, cut to the terminal's width (never wrapped).
// Nothing is drawn while suspended.
void show(std::string text);

// Erases the line; it stays away until the next show().
void hide();

// Writes `data` (whole lines) to `fd` as one write, the status line erased
// before it. With `keep` the line is drawn again below the data; without it
// the line stays away until the next show(). Without a status line, a plain
// write.
int write_around(int fd, std::string_view data, bool keep);

// Erases the line before the caller writes to the terminal some other way.
void clear_for_output();

// While a Suspended lives the line is erased and nothing draws it: a dialogue
// with the user (the interrupt menu) owns the terminal.
class Suspended {
public:
    Suspended();
    ~Suspended();
    Suspended(const Suspended&) = delete;
    Suspended& operator=(const Suspended&) = delete;
};

// The text as drawn on a terminal `columns` wide: cut to columns - 1, so the
// cursor never reaches the last column (where terminals wrap), and with
// control characters replaced by blanks.
std::string fit_to_width(std::string_view text, int columns);

}  // namespace vorl::status_line
