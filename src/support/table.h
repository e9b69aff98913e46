#pragma once

#include <string>
#include <string_view>
#include <vector>

// Plain-text tables for the program's printed reports (the stage table, the
// run help's stage list, the activity report).
//
// Every column is as wide as the longest line of its header and cells; cells
// are left-aligned with one blank on each side. A cell may hold several lines
// (separated by '\n'): its row then becomes that many lines high and the other
// cells of the row are filled with blank lines below their text.
//
// Framed layout (with a header):
//
//   +-------+-------------+
//   | Stage | Status      |
//   +-------+-------------+
//   | a     | Succeeded   |
//   | b     | N/A         |
//   +-------+-------------+
//
// A rule above the header, one below it and one below the last row, none
// between rows. Without rows the table is the top rule, the header and two
// rules. Frameless layout: no rules, no '|', no header; each line is the cells
// side by side, each padded to its column width plus a blank on each side
// (so lines keep their trailing blanks).
//
// Widths count characters (UTF-8 code points), not bytes. The result has no
// final line feed.
namespace vorl::table {

using Row = std::vector<std::string>;

// A framed table with a header row. Rows shorter than the header are filled
// with empty cells.
std::string render_framed(const Row& header, const std::vector<Row>& rows);

// A frameless table without header.
std::string render_frameless(const std::vector<Row>& rows);

// Number of characters (UTF-8 code points) of `text`.
std::size_t display_width(std::string_view text);

}  // namespace vorl::table
