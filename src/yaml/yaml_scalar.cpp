// What the writer needs to know about a scalar before choosing its style,
// and the small text helpers around it: UTF-8 decoding and encoding, the
// character analysis the reference emitter makes, and the short form of tags.

#include "yaml/yaml_scalar.h"

#include <fmt/format.h>

#include <array>
#include <type_traits>

namespace vorl::yaml::detail {
namespace {

bool is_blank_or_break(char32_t c) {
    // NUL counts with blanks and breaks when deciding what surrounds an indicator.
    return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c);
}

// Character classes for the scalar analysis, for ASCII.
enum : unsigned char {
    LEADING_INDICATOR = 1,  // # , [ ] { } & * ! | > ' " % @ `
    FLOW_INDICATOR = 2,     // , ? [ ] { }
    // Printable, and neither a blank nor an indicator anywhere: letters,
    // digits and the like. A text made of these (not starting with `-` or
    // `.`) may stand plain as far as its characters go.
    ORDINARY = 4,
};

constexpr auto make_classes() {
    // Every printable ASCII character except space starts as ORDINARY. Indicators are then
    // cleared, and so are `?` and `:`, whose meaning depends on the next character. `-` and `.`
    // stay ORDINARY, because they matter only at the start, which analyze_text always examines.
    std::array<unsigned char, 128> table{};
    for (int c = 0x21; c < 0x7F; ++c) {
        table[std::size_t(c)] |= ORDINARY;
    }
    for (char c : std::string_view("#,[]{}&*!|>'\"%@`?:")) {
        table[std::size_t(c)] &= ~ORDINARY;
    }
    for (char c : std::string_view("#,[]{}&*!|>'\"%@`")) {
        table[std::size_t(c)] |= LEADING_INDICATOR;
    }
    for (char c : std::string_view(",?[]{}")) {
        table[std::size_t(c)] |= FLOW_INDICATOR;
    }
    return table;
}
constexpr auto CLASSES = make_classes();

bool has_class(char32_t c, unsigned char cls) {
    // Characters outside ASCII have no class.
    return c < 128 && (CLASSES[c] & cls) != 0;
}

template <typename Char>
Analysis analyze_text(std::basic_string_view<Char> s) {
    // All styles start allowed, and the flags below only take them away. An empty text loses flow
    // plain only.
    Analysis a;
    if (s.empty()) {
        a.empty = true;
        a.allow_flow_plain = false;
        return a;
    }
    bool block_indicators = false;
    bool flow_indicators = false;
    bool line_breaks = false;
    bool special_characters = false;
    bool leading_space = false;
    bool leading_break = false;
    bool trailing_space = false;
    bool trailing_break = false;
    bool break_space = false;
    bool space_break = false;
    // A text that starts with the document marker `---` or `...` can use neither plain style.
    if (s.size() >= 3 && ((s[0] == '-' && s[1] == '-' && s[2] == '-') ||
                          (s[0] == '.' && s[1] == '.' && s[2] == '.'))) {
        block_indicators = flow_indicators = true;
    }
    auto at = [&](std::size_t i) -> char32_t {
        // Widening through the unsigned type keeps byte 0xC3 as 0xC3, so it counts as outside
        // ASCII rather than as a negative value.
        return static_cast<std::make_unsigned_t<Char>>(s[i]);
    };
    const std::size_t n = s.size();
    // Whether the neighbours of position i are blanks, breaks or the ends.
    auto preceded_by_whitespace = [&](std::size_t i) {
        return i == 0 || is_blank_or_break(at(i - 1));
    };
    auto followed_by_whitespace = [&](std::size_t i) {
        return i + 1 >= n || is_blank_or_break(at(i + 1));
    };
    bool previous_space = false;
    bool previous_break = false;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = at(i);
        // Position 0 always goes through the checks, since a leading `-` is ORDINARY yet matters
        // there.
        if (i > 0 && c < 128 && (CLASSES[c] & ORDINARY)) {
            // Neither indicator, blank, break nor special: only resets.
            previous_space = previous_break = false;
            continue;
        }
        if (i == 0) {
            if (has_class(c, LEADING_INDICATOR)) {
                flow_indicators = block_indicators = true;
            }
            // A leading `?` or `:` always rules out flow plain, but rules out block plain only
            // when a blank, a break or the end follows: `:x` may stay block plain, `: x` may not.
            if (c == U'?' || c == U':') {
                flow_indicators = true;
                block_indicators = block_indicators || followed_by_whitespace(i);
            }
            if (c == U'-' && followed_by_whitespace(i)) {
                flow_indicators = block_indicators = true;
            }
        } else {
            if (has_class(c, FLOW_INDICATOR)) {
                flow_indicators = true;
            }
            // Inside the text, `:` blocks block plain only before whitespace, as in `a: b`. `#`
            // blocks both only after whitespace, as in `a #b`, where it would start a comment.
            if (c == U':') {
                flow_indicators = true;
                block_indicators = block_indicators || followed_by_whitespace(i);
            }
            if (c == U'#' && preceded_by_whitespace(i)) {
                flow_indicators = block_indicators = true;
            }
        }
        if (is_break(c)) {
            line_breaks = true;
        }
        // Tab and carriage return count as special too, so `a\tb` can be neither plain nor single
        // quoted.
        if (!(c == U'\n' || (c >= 0x20 && c <= 0x7E))) {
            // Printable characters outside ASCII count as special too, since
            // unicode output is off: they are written as escapes.
            special_characters = true;
        }
        // break_space records a space right after a break; space_break records a break right after
        // a space.
        if (c == U' ') {
            leading_space = leading_space || i == 0;
            trailing_space = trailing_space || i == n - 1;
            break_space = break_space || previous_break;
            previous_space = true;
            previous_break = false;
        } else if (is_break(c)) {
            leading_break = leading_break || i == 0;
            trailing_break = trailing_break || i == n - 1;
            space_break = space_break || previous_space;
            previous_space = false;
            previous_break = true;
        } else {
            previous_space = previous_break = false;
        }
    }
    if (leading_space || leading_break || trailing_space || trailing_break) {
        a.allow_flow_plain = a.allow_block_plain = false;
    }
    if (break_space) {
        a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
    }
    if (space_break || special_characters) {
        a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
    }
    // Any line break rules out both plain styles, even where single quoting stays allowed.
    if (line_breaks) {
        a.allow_flow_plain = a.allow_block_plain = false;
    }
    if (flow_indicators) {
        a.allow_flow_plain = false;
    }
    if (block_indicators) {
        a.allow_block_plain = false;
    }
    a.multiline = line_breaks;
    return a;
}

}  // namespace

Scan scan(std::string_view s) {
    // Flags per byte, or-ed over the text without branches.
    enum : unsigned char { NOT_ORDINARY = 1, BLANK = 2, NOT_ASCII = 4 };
    // The table takes one lookup per byte. ASCII ORDINARY bytes map to 0 and space to BLANK; other
    // control and indicator bytes map to NOT_ORDINARY, and bytes from 0x80 up to both NOT_ASCII
    // and NOT_ORDINARY.
    static constexpr auto flags = [] {
        std::array<unsigned char, 256> table{};
        for (int c = 0; c < 256; ++c) {
            if (c >= 128) {
                table[std::size_t(c)] = NOT_ASCII | NOT_ORDINARY;
            } else if (c == ' ') {
                table[std::size_t(c)] = BLANK;
            } else if (!(CLASSES[std::size_t(c)] & ORDINARY)) {
                table[std::size_t(c)] = NOT_ORDINARY;
            }
        }
        return table;
    }();
    unsigned seen = 0;
    for (char c : s) {
        seen |= flags[static_cast<unsigned char>(c)];
    }
    Scan r;
    r.ascii = !(seen & NOT_ASCII);
    r.blanks = seen & BLANK;
    // The first and last bytes add the rules the flags cannot check. `hello world` is ordinary
    // with blanks, while `-x`, `.x`, ` x` and the empty text are not.
    r.ordinary = !(seen & NOT_ORDINARY) && !s.empty() && s[0] != '-' && s[0] != '.' &&
                 s[0] != ' ' && s.back() != ' ';
    return r;
}

std::string_view tag_of_type(ScalarType type) {
    // Str, like any value not listed, leaves the switch and gets STR_TAG.
    switch (type) {
        case ScalarType::Null:
            return "tag:yaml.org,2002:null";
        case ScalarType::Bool:
            return "tag:yaml.org,2002:bool";
        case ScalarType::Int:
            return "tag:yaml.org,2002:int";
        case ScalarType::Float:
            return "tag:yaml.org,2002:float";
        case ScalarType::Timestamp:
            return "tag:yaml.org,2002:timestamp";
        case ScalarType::Merge:
            return "tag:yaml.org,2002:merge";
        case ScalarType::Value:
            return "tag:yaml.org,2002:value";
        case ScalarType::Str:
            break;
    }
    return STR_TAG;
}

std::string prepare_tag(std::string_view tag) {
    // The bare non-specific tag `!` is written as it is.
    if (tag == "!") {
        return "!";
    }
    constexpr std::string_view standard = "tag:yaml.org,2002:";
    std::string handle;
    std::string_view suffix = tag;
    if (!tag.empty() && tag[0] == '!') {
        handle = "!";
        suffix = tag.substr(1);
    }
    // The standard prefix wins over the local check and needs at least one character after it.
    // `tag:yaml.org,2002:str` becomes `!!str`, while the prefix alone stays verbatim.
    if (tag.size() > standard.size() && tag.substr(0, standard.size()) == standard) {
        handle = "!!";
        suffix = tag.substr(standard.size());
    }
    std::string out = handle.empty() ? "!<" : handle;
    // Each byte is kept or percent-encoded as two uppercase hex digits, so a space becomes `%20`
    // and each byte of a multi-byte UTF-8 character is encoded alone. `!` is kept except after the
    // local handle: `!a!b` becomes `!a%21b`.
    for (char ch : suffix) {
        auto c = static_cast<unsigned char>(ch);
        bool keep =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            std::string_view("-;/?:@&=+$_.~*'()").find(ch) != std::string_view::npos ||
            // Flow indicators end a shorthand tag for libyaml's
            // reader: escaped there, so what is written reads back.
            (std::string_view(",[]").find(ch) != std::string_view::npos && handle.empty()) ||
            (ch == '!' && handle != "!");
        if (keep) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    // Only the verbatim form needs closing: `urn:x` becomes `!<urn:x>`.
    if (handle.empty()) {
        out.push_back('>');
    }
    return out;
}

bool is_tagged_scalar(const Value& v) {
    // Applies the same rules as as_tagged_scalar, but only checks the entries' types; no string is
    // copied out.
    if (!v.is_object() || v.empty() || v.size() > 2) {
        return false;
    }
    auto tag = v.find(TAG_KEY);
    if (tag == v.end() || !tag->is_string()) {
        return false;
    }
    if (v.size() == 1) {
        return true;
    }
    auto text = v.find(TAG_TEXT_KEY);
    return text != v.end() && text->is_string();
}

Analysis analyze(std::string_view s) {
    // Non-ASCII bytes mark the text special in either overload. Only the code-point overload can
    // see U+2028 and U+2029 as breaks.
    return analyze_text(s);
}
Analysis analyze(std::u32string_view s) {
    return analyze_text(s);
}

}  // namespace vorl::yaml::detail
