#pragma once

#include <string>
#include <string_view>
#include <vector>

// Word wrapping of one paragraph, with the options and the exact behaviour of
// the common wrapping routine of scripting languages, so that layouts made by
// the program can be checked against it. Widths count code points.
namespace vorl::textwrap {

struct Options {
    int width = 70;                 // at most this many characters per line; must be above 0
    std::string initial_indent;     // put before the first line, counts toward width
    std::string subsequent_indent;  // put before every further line
    bool expand_tabs = true;        // tabs to blanks, stops every `tabsize` columns
    int tabsize = 8;
    bool replace_whitespace = true;     // each of \t \n \v \f \r (after tab expansion) to one blank
    bool fix_sentence_endings = false;  // two blanks after "x." "x!" "x?" (ASCII only)
    bool break_long_words = true;       // cut words longer than the line; else alone on a line
    bool drop_whitespace = true;        // blanks at the start and end of lines go
    bool break_on_hyphens = true;       // lines may also break after hyphens inside words
};

// The lines of the wrapped paragraph, without line ends. Throws
// std::invalid_argument for a width below 1.
std::vector<std::string> wrap(std::string_view text, const Options& options = {});

// wrap() joined with line feeds.
std::string fill(std::string_view text, const Options& options = {});

// Removes the longest run of blanks and tabs that every non-blank line starts
// with; lines of only blanks and tabs become empty. Tabs and blanks are
// different characters here.
std::string dedent(std::string_view text);

// `text` without white space (in the Unicode sense) at either end.
std::string strip(std::string_view text);

// The character classes the hyphen rules use: word characters (letters,
// numbers, "_") and decimal digits, by Unicode category. Exposed so that the
// tables can be checked code point by code point.
bool is_word_char(char32_t c);
bool is_decimal_digit(char32_t c);

}  // namespace vorl::textwrap
