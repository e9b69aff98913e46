#include "support/table.h"

#include <algorithm>

namespace vorl::table {

namespace {

std::vector<std::string> split_lines(const std::string& cell) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (true) {
        std::size_t end = cell.find('\n', begin);
        if (end == std::string::npos) {
            lines.push_back(cell.substr(begin));
            break;
        }
        lines.push_back(cell.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// A row broken into lines per cell, every cell of the row the same height.
using Block = std::vector<std::vector<std::string>>;  // [column][line]

Block to_block(const Row& row, std::size_t columns) {
    Block block(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns; ++c) {
        block[c] = c < row.size() ? split_lines(row[c]) : std::vector<std::string>{""};
        height = std::max(height, block[c].size());
    }
    for (auto& cell : block) {
        cell.resize(height);
    }
    return block;
}

void widen(std::vector<std::size_t>& widths, const Block& block) {
    for (std::size_t c = 0; c < block.size(); ++c) {
        for (const std::string& line : block[c]) {
            widths[c] = std::max(widths[c], display_width(line));
        }
    }
}

void append_padded(std::string& out, const std::string& text, std::size_t width) {
    out += ' ';
    out += text;
    out.append(width - display_width(text) + 1, ' ');
}

void append_block(std::string& out, const Block& block, const std::vector<std::size_t>& widths,
                  bool frame) {
    const std::size_t height = block.empty() ? 0 : block.front().size();
    for (std::size_t line = 0; line < height; ++line) {
        if (!out.empty()) {
            out += '\n';
        }
        if (frame) {
            out += '|';
        }
        for (std::size_t c = 0; c < block.size(); ++c) {
            append_padded(out, block[c][line], widths[c]);
            if (frame) {
                out += '|';
            }
        }
    }
}

std::string rule(const std::vector<std::size_t>& widths) {
    std::string line = "+";
    for (std::size_t width : widths) {
        line.append(width + 2, '-');
        line += '+';
    }
    return line;
}

}  // namespace

std::size_t display_width(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char ch : text) {
        if ((ch & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::string render_framed(const Row& header, const std::vector<Row>& rows) {
    const std::size_t columns = header.size();
    std::vector<std::size_t> widths(columns, 0);
    Block head = to_block(header, columns);
    widen(widths, head);
    std::vector<Block> blocks;
    blocks.reserve(rows.size());
    for (const Row& row : rows) {
        blocks.push_back(to_block(row, columns));
        widen(widths, blocks.back());
    }

    const std::string border = rule(widths);
    std::string out = border;
    append_block(out, head, widths, true);
    out += '\n';
    out += border;
    for (const Block& block : blocks) {
        append_block(out, block, widths, true);
    }
    out += '\n';
    out += border;
    return out;
}

std::string render_frameless(const std::vector<Row>& rows) {
    std::size_t columns = 0;
    for (const Row& row : rows) {
        columns = std::max(columns, row.size());
    }
    std::vector<std::size_t> widths(columns, 0);
    std::vector<Block> blocks;
    blocks.reserve(rows.size());
    for (const Row& row : rows) {
        blocks.push_back(to_block(row, columns));
        widen(widths, blocks.back());
    }
    std::string out;
    bool first = true;
    for (const Block& block : blocks) {
        std::string lines;
        append_block(lines, block, widths, false);
        if (!first) {
            out += '\n';
        }
        out += lines;
        first = false;
    }
    return out;
}

}  // namespace vorl::table
