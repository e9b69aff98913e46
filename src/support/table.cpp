/*
 * Lays out plain-text tables in two passes. First every row is added to a Grid, which splits each
 * cell into lines and grows each column's width (in code points) and each row's height. Only when
 * all rows are in are the widths final. The second pass writes every line and pads each cell to
 * its column's width. render_framed adds the header as row 0 and draws rules around the header and
 * the body. render_frameless takes its column count from its longest row.
 */
#include "support/table.h"

#include <algorithm>

namespace vorl::table {

namespace {

// The lines of every cell of a table, as views into the caller's texts, and
// each row's height. Most cells have one line, so nothing is copied.
struct Grid {
    // The cells are stored row by row in one flat vector: cell (row, column) sits at row * columns
    // + column.
    std::vector<std::vector<std::string_view>> cells;  // [row * columns + column][line]
    std::vector<std::size_t> heights;
    std::vector<std::size_t> widths;
    std::size_t columns = 0;

    explicit Grid(std::size_t column_count) : widths(column_count, 0), columns(column_count) {}

    void add(const Row& row) {
        std::size_t height = 1;
        // Only the first `columns` cells of a row are read, so in render_framed a row longer than
        // the header loses its extra cells.
        for (std::size_t c = 0; c < columns; ++c) {
            std::vector<std::string_view>& lines = cells.emplace_back();
            if (c < row.size()) {
                std::string_view text = row[c];
                while (true) {
                    // A text that ends in '\n' gives a final empty line, so "a\n" makes its row
                    // two lines high.
                    const std::size_t end = text.find('\n');
                    lines.push_back(text.substr(0, end));
                    if (end == std::string_view::npos) {
                        break;
                    }
                    text.remove_prefix(end + 1);
                }
            } else {
                lines.emplace_back();
            }
            for (std::string_view line : lines) {
                widths[c] = std::max(widths[c], display_width(line));
            }
            height = std::max(height, lines.size());
        }
        heights.push_back(height);
    }

    // Characters of all lines, for reserving the output.
    std::size_t line_length(bool frame) const {
        // For widths {3, 5} with a frame this gives 2 + (3+2+1) + (5+2+1) = 16, which matches "|
        // abc | abcde |" plus its line feed.
        std::size_t length = frame ? 2 : 1;  // '|' and '\n'
        for (std::size_t width : widths) {
            length += width + 2 + (frame ? 1 : 0);
        }
        return length;
    }

    void append_row(std::string& out, std::size_t row, bool frame) const {
        for (std::size_t line = 0; line < heights[row]; ++line) {
            // The line feed goes before each line, never after, so the output has no final line
            // feed.
            if (!out.empty()) {
                out += '\n';
            }
            if (frame) {
                out += '|';
            }
            for (std::size_t c = 0; c < columns; ++c) {
                const std::vector<std::string_view>& lines = cells[row * columns + c];
                const std::string_view text = line < lines.size() ? lines[line] : std::string_view();
                out += ' ';
                out += text;
                // widths[c] is the largest display width in its column, so this subtraction never
                // goes below zero; the +1 is the blank on the right.
                out.append(widths[c] - display_width(text) + 1, ' ');
                if (frame) {
                    out += '|';
                }
            }
        }
    }
};

std::string rule(const std::vector<std::size_t>& widths) {
    std::string line = "+";
    for (std::size_t width : widths) {
        line.append(width + 2, '-');
        line += '+';
    }
    return line;
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char ch : text) {
        // This counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (0xC3
        // 0xA9) counts as 1.
        if ((ch & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::string render_framed(const Row& header, const std::vector<Row>& rows) {
    Grid grid(header.size());
    grid.cells.reserve((rows.size() + 1) * header.size());
    grid.add(header);
    for (const Row& row : rows) {
        grid.add(row);
    }
    // This is one more than the three rules plus all row lines, and it is used only to reserve
    // space.
    std::size_t lines = 4;
    for (std::size_t height : grid.heights) {
        lines += height;
    }
    const std::string border = rule(grid.widths);
    std::string out;
    out.reserve(lines * grid.line_length(true));
    out += border;
    // The rule is already in out, so append_row puts a line feed before the header.
    grid.append_row(out, 0, true);
    // rule() ends without a line feed, so one is added before each rule that follows a row.
    out += '\n';
    out += border;
    // Body rows start at 1, because grid row 0 is the header.
    for (std::size_t row = 1; row < grid.heights.size(); ++row) {
        grid.append_row(out, row, true);
    }
    out += '\n';
    out += border;
    return out;
}

std::string render_frameless(const std::vector<Row>& rows) {
    std::size_t columns = 0;
    // Rows shorter than the longest one get empty cells. With no rows at all, the result is an
    // empty string.
    for (const Row& row : rows) {
        columns = std::max(columns, row.size());
    }
    Grid grid(columns);
    for (const Row& row : rows) {
        grid.add(row);
    }
    std::string out;
    for (std::size_t row = 0; row < grid.heights.size(); ++row) {
        grid.append_row(out, row, false);
    }
    return out;
}

}  // namespace vorl::table
