// Runs our text layout routines on the requests of a JSON file and prints the
// results as JSON, for textwrap_oracle.py to compare with the reference.
// Texts travel hex-encoded so that every byte, valid UTF-8 or not, arrives
// unchanged.
//
//   textwrap_driver REQUESTS.json   -> JSON array of results
//   textwrap_driver --classes       -> ranges of word characters and digits

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "logging/text_helpers.h"
#include "support/textwrap.h"

namespace {

using nlohmann::json;
namespace tw = vorl::textwrap;

// Each pair of hex digits becomes one byte, including NUL and bytes that are not valid UTF-8; a
// lone trailing digit is dropped.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string to_hex(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        hex += fmt::format("{:02x}", c);
    }
    return hex;
}

// Each option the request leaves out keeps the default of tw::Options; the two indents arrive
// hex-encoded like the text.
tw::Options options_of(const json& o) {
    tw::Options options;
    options.width = o.value("width", options.width);
    options.initial_indent = from_hex(o.value("initial_indent", ""));
    options.subsequent_indent = from_hex(o.value("subsequent_indent", ""));
    options.expand_tabs = o.value("expand_tabs", options.expand_tabs);
    options.tabsize = o.value("tabsize", options.tabsize);
    options.replace_whitespace = o.value("replace_whitespace", options.replace_whitespace);
    options.fix_sentence_endings = o.value("fix_sentence_endings", options.fix_sentence_endings);
    options.break_long_words = o.value("break_long_words", options.break_long_words);
    options.drop_whitespace = o.value("drop_whitespace", options.drop_whitespace);
    options.break_on_hyphens = o.value("break_on_hyphens", options.break_on_hyphens);
    return options;
}

// Dispatches on "op": wrap answers a JSON array of hex lines, the other ops a single hex string;
// only fill and wrap read "options", and an unknown op throws std::invalid_argument, which main
// does not catch.
json run(const json& request) {
    const std::string op = request.at("op");
    const std::string text = from_hex(request.at("text"));
    if (op == "wrap") {
        json lines = json::array();
        for (const std::string& line : tw::wrap(text, options_of(request.at("options")))) {
            lines.push_back(to_hex(line));
        }
        return lines;
    }
    if (op == "fill") {
        return to_hex(tw::fill(text, options_of(request.at("options"))));
    }
    if (op == "dedent") {
        return to_hex(tw::dedent(text));
    }
    if (op == "strip") {
        return to_hex(tw::strip(text));
    }
    if (op == "formatted") {
        return to_hex(vorl::formatted(text));
    }
    throw std::invalid_argument("unknown op " + op);
}

// Prints the code points where member holds as inclusive [first, last] pairs. The loop runs one
// step past the last code point 0x10ffff so that a range still open at the end is closed: at c ==
// 0x110000, in is false and the pair ends at 0x10ffff.
void print_ranges(bool (*member)(char32_t)) {
    json ranges = json::array();
    char32_t start = 0;
    bool inside = false;
    for (char32_t c = 0; c <= 0x110000; ++c) {
        const bool in = c < 0x110000 && member(c);
        if (in && !inside) {
            start = c;
        } else if (!in && inside) {
            ranges.push_back({start, c - 1});
        }
        inside = in;
    }
    std::cout << ranges.dump() << "\n";
}

}  // namespace

// With --classes it prints two lines of ranges, word characters first and decimal digits second;
// otherwise the file holds an array of requests, answered in the same order.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: textwrap_driver REQUESTS.json | --classes\n");
        return 2;
    }
    if (std::string(argv[1]) == "--classes") {
        print_ranges(tw::is_word_char);
        print_ranges(tw::is_decimal_digit);
        return 0;
    }
    std::ifstream in(argv[1]);
    const json requests = json::parse(in);
    json results = json::array();
    for (const json& request : requests) {
        results.push_back(run(request));
    }
    std::cout << results.dump() << "\n";
    return 0;
}
