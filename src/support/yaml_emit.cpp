// Writing Value as YAML.
//
// The files we write must be byte-identical to what the common YAML 1.1
// dumper (pure-Python emitter, block style, unicode off) writes for the same
// data, because other tools and earlier versions write and diff the same
// files. libyaml's emitter cannot be steered into that output: it folds
// double-quoted scalars only at blanks (the reference also folds after
// escapes and escapes a blank that starts a continuation line), it treats a
// carriage return as a line break when deciding whether a key can stand
// plain, it limits simple keys by bytes rather than characters plus tag, and
// it drops the `...` after a plain scalar at the top level. So this file
// holds a small emitter of its own that makes the reference's decisions, for
// the subset we write: block collections, empty ones in flow style, scalars
// in plain, single- or double-quoted style, and explicit tags on scalars.

#include <algorithm>
#include <array>
#include <type_traits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/yaml.h"

namespace vorl::yaml {
namespace {

// The tag every key and string value carries; prepare_tag writes it as !!str when it cannot be
// left implicit.
constexpr std::string_view STR_TAG = "tag:yaml.org,2002:str";

// Line breaks as YAML 1.1 counts them; a carriage return is not one here, so it neither makes a
// text multiline nor is written as a break.
bool is_break(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }

// A NUL in the text counts as blank, so a `:` followed by NUL is treated like `: ` when indicators
// are looked for.
bool is_blank_or_break(char32_t c) {
    return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c);
}

// Texts in a Value are UTF-8; a byte that does not belong to a valid
// sequence becomes U+FFFD.
std::u32string decode(std::string_view s) {
    // Unlike utf8::decode, no byte survives as itself: each byte that does not start a well-formed
    // sequence becomes one U+FFFD, and decoding goes on at the next byte.
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        // n is the number of continuation bytes the lead asks for; a stray continuation byte
        // (0x80..0xBF) gets 0 and is rejected below.
        std::size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        char32_t cp = n == 3 ? c & 0x07 : n == 2 ? c & 0x0F : c & 0x1F;
        // Rejects leads F5 and up, and sequences whose last byte would lie past the end. Example:
        // C3 A9 gives n 1 and cp (0x03 << 6) | 0x29 = 0xE9.
        bool ok = n > 0 && c < 0xF5 && i + n < s.size();
        for (std::size_t k = 1; ok && k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (cc & 0x3F);
            }
        }
        static constexpr char32_t min_for_length[] = {0, 0x80, 0x800, 0x10000};
        // Leads C0 and C1 pass the checks above but yield values below 0x80, which this minimum
        // rejects as overlong.
        if (ok && (cp < min_for_length[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            ok = false;
        }
        if (ok) {
            out.push_back(cp);
            i += n + 1;
        } else {
            out.push_back(0xFFFD);
            ++i;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// One scalar as the writers see it; text and tag are views into the Value or a caller's local
// string, so a Scalar must not outlive them.
struct Scalar {
    std::string_view text;  // UTF-8
    std::string_view tag;
    // Whether the tag may be left out when the scalar is written plain, and
    // when it is written quoted.
    bool implicit_plain = true;
    bool implicit_quoted = false;
};

// Character classes for the scalar analysis, for ASCII.
enum : unsigned char {
    LEADING_INDICATOR = 1,  // # , [ ] { } & * ! | > ' " % @ `
    FLOW_INDICATOR = 2,     // , ? [ ] { }
    // Printable, and neither a blank nor an indicator anywhere: letters,
    // digits and the like. A text made of these (not starting with `-` or
    // `.`) may stand plain as far as its characters go.
    ORDINARY = 4,
};

// Starts with all printable non-blank ASCII as ORDINARY and then removes the indicators; `-` and
// `.` stay ORDINARY because they matter only at the start, which is_ordinary checks, and `?` and
// `:` are left out of LEADING_INDICATOR because analyze tests them against the following
// character.
constexpr auto make_classes() {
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

// Code points outside ASCII belong to no class.
bool has_class(char32_t c, unsigned char cls) { return c < 128 && (CLASSES[c] & cls) != 0; }

// Which styles a scalar's text permits; the defaults, with every style allowed and one line, are
// the result for an ordinary text.
struct Analysis {
    bool empty = false;
    bool multiline = false;
    bool allow_flow_plain = true;
    bool allow_block_plain = true;
    bool allow_single_quoted = true;
};

// Whether every character is ORDINARY and the first is no `-` or `.`: then
// all styles are allowed, which is the common case for keys and values.
bool is_ordinary(std::string_view s) {
    // Examples: `name` and `v1.2` are ordinary; `-x`, `.x`, `a b` and `a:b` are not and go through
    // the full analysis.
    if (s.empty() || s[0] == '-' || s[0] == '.') {
        return false;
    }
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 128 || !(CLASSES[u] & ORDINARY)) {
            return false;
        }
    }
    return true;
}

// Char is char for pure ASCII texts and char32_t for decoded ones; the shortcut through
// is_ordinary exists only for the char case.
template <typename Char>
Analysis analyze(std::basic_string_view<Char> s) {
    Analysis a;
    if constexpr (std::is_same_v<Char, char>) {
        if (is_ordinary(s)) {
            return a;
        }
    }
    // An empty text is never plain in flow context, and choose_style also refuses it plain as a
    // simple key.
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
    // A text starting with `---` or `...` would read as a document marker, so plain is refused in
    // both contexts.
    if (s.size() >= 3 && ((s[0] == '-' && s[1] == '-' && s[2] == '-') ||
                          (s[0] == '.' && s[1] == '.' && s[2] == '.'))) {
        block_indicators = flow_indicators = true;
    }
    // These describe the neighbours of character i: the start of the text counts as preceded by
    // whitespace and its end as followed by it.
    bool preceded_by_whitespace = true;
    auto at = [&](std::size_t i) -> char32_t {
        return static_cast<std::make_unsigned_t<Char>>(s[i]);
    };
    bool followed_by_whitespace = s.size() == 1 || is_blank_or_break(at(1));
    bool previous_space = false;
    bool previous_break = false;
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = at(i);
        if (i == 0) {
            if (has_class(c, LEADING_INDICATOR)) {
                flow_indicators = block_indicators = true;
            }
            // At the start, `?` and `:` rule out block plain only when a blank or the end follows:
            // `:x` may stand plain as a block value, `: x` may not.
            if (c == U'?' || c == U':') {
                flow_indicators = true;
                block_indicators = block_indicators || followed_by_whitespace;
            }
            // `-` counts only when whitespace follows: `-1` stays plain, while `- a` would read as
            // a sequence entry.
            if (c == U'-' && followed_by_whitespace) {
                flow_indicators = block_indicators = true;
            }
        } else {
            if (has_class(c, FLOW_INDICATOR)) {
                flow_indicators = true;
            }
            // `a: b` loses block plain because `: ` would start a mapping value, while `a:b` keeps
            // it.
            if (c == U':') {
                flow_indicators = true;
                block_indicators = block_indicators || followed_by_whitespace;
            }
            // `#` after whitespace would start a comment: `a #b` cannot be plain, `a#b` can.
            if (c == U'#' && preceded_by_whitespace) {
                flow_indicators = block_indicators = true;
            }
        }
        if (is_break(c)) {
            line_breaks = true;
        }
        // Tab and carriage return fall outside this range as well, so they also leave double
        // quotes as the only style.
        if (!(c == U'\n' || (c >= 0x20 && c <= 0x7E))) {
            // Printable characters outside ASCII count as special too, since
            // unicode output is off: they are written as escapes.
            special_characters = true;
        }
        // break_space records a blank right after a break and space_break a blank right before
        // one; both rule out single quotes below, leaving double quotes, where blanks can be
        // escaped.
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
        preceded_by_whitespace = is_blank_or_break(c);
        // Looks two ahead because the value is read in the next iteration, where i + 1 is the
        // neighbour.
        followed_by_whitespace = i + 2 >= n || is_blank_or_break(at(i + 2));
    }
    // Example: ` a` has a leading blank, so plain is out and it is written as `' a'`.
    if (leading_space || leading_break || trailing_space || trailing_break) {
        a.allow_flow_plain = a.allow_block_plain = false;
    }
    if (break_space) {
        a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
    }
    // Example: `a\tb` holds a tab, which is special, so only double quotes remain and it is
    // written with the escape \t.
    if (space_break || special_characters) {
        a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
    }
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

// The tag that resolve()'s reading of a text implies; a scalar whose own tag equals it may be
// written plain without its tag.
std::string_view tag_of_type(ScalarType type) {
    switch (type) {
        case ScalarType::Null: return "tag:yaml.org,2002:null";
        case ScalarType::Bool: return "tag:yaml.org,2002:bool";
        case ScalarType::Int: return "tag:yaml.org,2002:int";
        case ScalarType::Float: return "tag:yaml.org,2002:float";
        case ScalarType::Timestamp: return "tag:yaml.org,2002:timestamp";
        case ScalarType::Merge: return "tag:yaml.org,2002:merge";
        case ScalarType::Value: return "tag:yaml.org,2002:value";
        case ScalarType::Str: break;
    }
    return STR_TAG;
}

// The short form of a tag: `!!name` for the standard prefix, `!name` for a
// local tag, else the verbatim `!<...>`; characters outside the URI set are
// percent-encoded.
std::string prepare_tag(std::string_view tag) {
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
    // Tested on the whole tag, and a tag equal to the prefix alone is not longer than it, so it is
    // written verbatim. Examples: tag:yaml.org,2002:int gives !!int, !local gives !local,
    // tag:other gives !<tag:other>.
    if (tag.size() > standard.size() && tag.substr(0, standard.size()) == standard) {
        handle = "!!";
        suffix = tag.substr(standard.size());
    }
    std::string out = handle.empty() ? "!<" : handle;
    for (char ch : suffix) {
        auto c = static_cast<unsigned char>(ch);
        // `!` in the suffix is kept except after the single `!` handle, where it is
        // percent-encoded; other bytes outside the set become %XX, a blank for instance %20.
        bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    std::string_view("-;/?:@&=+$,_.~*'()[]").find(ch) != std::string_view::npos ||
                    (ch == '!' && handle != "!");
        if (keep) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    if (handle.empty()) {
        out.push_back('>');
    }
    return out;
}

enum class Style { Plain, Single, Double };

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

class Emitter {
public:
    // An indent outside 2..9 keeps the default 2, and a width not above twice the indent keeps the
    // default 80, as for indent 4 with width 6.
    explicit Emitter(const DumpOptions& options) : m_sort_keys(options.sort_keys) {
        if (options.indent > 1 && options.indent < 10) {
            m_best_indent = options.indent;
        }
        if (options.width > m_best_indent * 2) {
            m_best_width = options.width;
        }
    }

    std::string document(const Value& root) {
        // Growing a large output string costs a copy per doubling and fresh
        // pages each time; a close estimate avoids most of it.
        m_out.reserve(estimated_size(root, 0) + 64);
        // The root is written in root context, so a plain scalar there marks the document as
        // open-ended.
        node(root, true, false, false);
        // Ends the last line. Example: a root plain `abc` gives `abc`, the break written here,
        // then `...` and a second break.
        write_indent();  // document end
        if (m_open_ended) {
            write_indicator("...", true);
            write_indent();
        }
        return std::move(m_out);
    }

private:
    // Only sizes the reserve in document(): each item counts its indent plus four, strings their
    // length plus three, other scalars 24; a poor guess costs time, not correctness.
    std::size_t estimated_size(const Value& v, std::size_t depth) const {
        std::size_t line = depth * std::size_t(m_best_indent) + 4;
        switch (v.type()) {
            case Value::value_t::string:
                return v.get_ref<const std::string&>().size() + 3;
            case Value::value_t::array: {
                std::size_t n = 0;
                for (const Value& item : v) {
                    n += line + estimated_size(item, depth + 1);
                }
                return n + 3;
            }
            case Value::value_t::object: {
                std::size_t n = 0;
                for (const auto& member : *v.get_ptr<const Value::object_t*>()) {
                    n += line + member.first.size() + estimated_size(member.second, depth + 1);
                }
                return n + 3;
            }
            default:
                return 24;
        }
    }

    // Non-empty collections go block style and empty ones flow style; objects that
    // as_tagged_scalar accepts, and all other values, become scalars. m_flow_level is raised only
    // inside empty_collection, so it is 0 here.
    void node(const Value& v, bool root, bool mapping, bool simple_key) {
        set_context(root, mapping, simple_key);
        if (v.is_array() && !v.empty() && m_flow_level == 0) {
            block_sequence(v);
        } else if (v.is_object() && !v.empty() && m_flow_level == 0 && !as_tagged_scalar(v)) {
            block_mapping(v);
        } else if (v.is_array() && v.empty()) {
            empty_collection('[', ']');
        } else if (v.is_object() && v.empty()) {
            empty_collection('{', '}');
        } else {
            value_scalar(v);
        }
    }

    // A string needs a tag to stand plain when resolve() reads its text as another type; quoted,
    // the str tag is implicit, so such a string ends up quoted without a tag.
    static Scalar text_scalar(std::string_view text) {
        return {text, STR_TAG, resolve(text) == ScalarType::Str, true};
    }

    // Non-string values are printed to text and given the tag resolve() reads from that text,
    // implicit only when plain, so a text that cannot stand plain gets its tag written.
    void value_scalar(const Value& v) {
        std::string text;
        switch (v.type()) {
            case Value::value_t::string:
                scalar(text_scalar(v.get_ref<const std::string&>()));
                return;
            case Value::value_t::boolean:
                text = v.get<bool>() ? "true" : "false";
                break;
            case Value::value_t::number_integer:
                text = std::to_string(v.get<std::int64_t>());
                break;
            case Value::value_t::number_unsigned:
                text = std::to_string(v.get<std::uint64_t>());
                break;
            case Value::value_t::number_float:
                text = float_text(v.get<double>());
                break;
            case Value::value_t::object:
                if (auto tagged = as_tagged_scalar(v)) {
                    const std::string& tag = v.find(TAG_KEY)->get_ref<const std::string&>();
                    auto text_member = v.find(TAG_TEXT_KEY);
                    std::string_view tagged_text;
                    if (text_member != v.end()) {
                        tagged_text = text_member->get_ref<const std::string&>();
                    }
                    // The tag may be left out when plain only if resolve() would infer the same
                    // tag from the text, and when quoted only for str.
                    scalar({tagged_text, tag, tag == tag_of_type(resolve(tagged_text)),
                            tag == STR_TAG});
                    return;
                }
                [[fallthrough]];
            case Value::value_t::binary:
                throw Error("cannot write binary data as YAML");
            default:
                text = "null";
                break;
        }
        scalar({text, tag_of_type(resolve(text)), true, false});
    }

    void block_sequence(const Value& v) {
        // A sequence that is the value of a key just written on this line gets no extra indent:
        // `key:` is followed by `- item` lines at the key's own column.
        bool indentless = m_mapping_context && !m_indention;
        increase_indent(false, indentless);
        for (const Value& item : v) {
            write_indent();
            write_indicator("-", true, false, true);
            node(item, false, false, false);
        }
        pop_indent();
    }

    void block_mapping(const Value& v) {
        increase_indent(false, false);
        const auto& object = *v.get_ptr<const Value::object_t*>();
        std::vector<const Value::object_t::value_type*> members;
        members.reserve(object.size());
        for (const auto& member : object) {
            members.push_back(&member);
        }
        // Sorted by key bytes; otherwise the mapping's stored order is kept.
        if (m_sort_keys) {
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->first < b->first; });
        }
        for (const auto* member : members) {
            Scalar key = text_scalar(member->first);
            bool ascii = is_ascii(key.text);
            write_indent();
            // A key stands alone (`key: value`) when it is short and on one
            // line; the reference counts characters, and the key's tag
            // (`!!str`, five) into the length.
            std::size_t length = ascii ? key.text.size() : character_count(key.text);
            // Simple keys are non-empty, on one line and at most 122 characters long; a key of 123
            // gives 123 + 5 = 128 and is written as `? key` with `: value` on the next line.
            bool simple = !key.text.empty() && length + 5 < 128 &&
                          (ascii ? key.text.find('\n') == std::string_view::npos
                                 : !is_multiline(key.text));
            if (simple) {
                set_context(false, true, true);
                scalar(key, ascii);
                write_indicator(":", false);
            } else {
                write_indicator("?", true, false, true);
                set_context(false, true, false);
                scalar(key, ascii);
                write_indent();
                write_indicator(":", true, false, true);
            }
            node(member->second, false, true, false);
        }
        pop_indent();
    }

    // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx).
    static std::size_t character_count(std::string_view s) {
        std::size_t n = 0;
        for (char c : s) {
            n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }
        return n;
    }

    // Holds a line break: LF, NEL (C2 85), LS or PS (E2 80 A8/A9).
    static bool is_multiline(std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c == '\n' || (c == 0xC2 && i + 1 < s.size() && s[i + 1] == '\x85') ||
                (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
                 (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))) {
                return true;
            }
        }
        return false;
    }

    // Writes `[]` or `{}`: the opening indicator leaves m_whitespace set, so the closing one
    // follows without a blank, and the pushed and popped indent leaves m_indent as it was.
    void empty_collection(char open, char close) {
        write_indicator(std::string_view(&open, 1), true, true);
        ++m_flow_level;
        increase_indent(true, false);
        pop_indent();
        --m_flow_level;
        write_indicator(std::string_view(&close, 1), false);
    }

    void set_context(bool root, bool mapping, bool simple_key) {
        m_root_context = root;
        m_mapping_context = mapping;
        m_simple_key_context = simple_key;
    }

    // Plain needs a tag that may be left out when plain, a style the context allows, and a text
    // that is not an empty or multiline simple key; single quotes come next, then double quotes,
    // which take any text. Example: `it's` has its quote only inside, so it stays plain if
    // resolve() reads it as a string.
    Style choose_style(const Scalar& s, const Analysis& a) const {
        if (s.implicit_plain && !(m_simple_key_context && (a.empty || a.multiline)) &&
            ((m_flow_level > 0 && a.allow_flow_plain) ||
             (m_flow_level == 0 && a.allow_block_plain))) {
            return Style::Plain;
        }
        if (a.allow_single_quoted && !(m_simple_key_context && a.multiline)) {
            return Style::Single;
        }
        return Style::Double;
    }

    // Texts in plain ASCII, the usual case, are analysed and written as they
    // are; others are decoded to code points first.
    void scalar(const Scalar& s) { scalar(s, is_ascii(s.text)); }

    // Non-ASCII texts are analysed as code points, and since every non-ASCII character is special,
    // they always end up double-quoted with escapes.
    void scalar(const Scalar& s, bool ascii) {
        if (ascii) {
            scalar_text(s, s.text);
        } else {
            std::u32string decoded = decode(s.text);
            scalar_text(s, std::u32string_view(decoded));
        }
    }

    template <typename Char>
    void scalar_text(const Scalar& s, std::basic_string_view<Char> text) {
        Analysis analysis = analyze(text);
        Style style = choose_style(s, analysis);
        bool tag_implicit = style == Style::Plain ? s.implicit_plain : s.implicit_quoted;
        if (!tag_implicit) {
            write_indicator(prepare_tag(s.tag), true);
        }
        // Continuation lines of a folded scalar go one indent step deeper than the current level,
        // or to one step at the top level.
        increase_indent(true, false);
        // Keys are never folded, so a simple key stays on one line.
        bool split = !m_simple_key_context;
        switch (style) {
            case Style::Plain:
                write_plain(text, split);
                break;
            case Style::Single:
                write_single_quoted(text, split);
                break;
            case Style::Double:
                write_double_quoted(text, split);
                break;
        }
        pop_indent();
    }

    // The first level of block content starts at column 0 and that of flow content at one indent
    // step; an indentless level keeps its parent's indent.
    void increase_indent(bool flow, bool indentless) {
        m_indents.push_back(m_indent);
        if (m_indent < 0) {
            m_indent = flow ? m_best_indent : 0;
        } else if (!indentless) {
            m_indent += m_best_indent;
        }
    }

    void pop_indent() {
        m_indent = m_indents.back();
        m_indents.pop_back();
    }

    void write(std::string_view text) {
        m_out += text;
        // Counts bytes as columns, which equals characters because only ASCII text reaches this
        // overload.
        m_column += long(text.size());
    }

    void write(std::u32string_view text) {
        for (char32_t c : text) {
            append_utf8(m_out, c);
        }
        m_column += long(text.size());
    }

    // need_whitespace puts a blank first unless the output already ends in whitespace; whitespace
    // says whether this indicator counts as such for the next one; indention survives only if this
    // indicator keeps it too. Any indicator ends the open-ended state.
    void write_indicator(std::string_view indicator, bool need_whitespace,
                         bool whitespace = false, bool indention = false) {
        if (!m_whitespace && need_whitespace) {
            write(std::string_view(" "));
        }
        write(indicator);
        m_whitespace = whitespace;
        m_indention = m_indention && indention;
        m_open_ended = false;
    }

    void write_indent() {
        long indent = m_indent < 0 ? 0 : m_indent;
        // A new line is needed unless the output is still in indentation at or before the target
        // column. Example: after the `-` of an item at indent 0, a mapping at indent 2 starts on
        // the same line, giving `- a: 1`.
        if (!m_indention || m_column > indent || (m_column == indent && !m_whitespace)) {
            write_line_break();
        }
        if (m_column < indent) {
            m_whitespace = true;
            m_out.append(std::size_t(indent - m_column), ' ');
            m_column = indent;
        }
    }

    // Every break, whatever its character, starts a line that holds only indentation so far.
    void write_line_break(char32_t c = U'\n') {
        m_whitespace = true;
        m_indention = true;
        m_column = 0;
        append_utf8(m_out, c);
    }

    template <typename Char>
    void write_breaks(std::basic_string_view<Char> breaks) {
        for (Char br : breaks) {
            // Each break is written as its own character: LF, NEL, LS or PS.
            write_line_break(static_cast<std::make_unsigned_t<Char>>(br));
        }
    }

    template <typename Char>
    void write_plain(std::basic_string_view<Char> t, bool split) {
        // Set even for an empty text, so an empty plain scalar at the root is also followed by
        // `...`.
        if (m_root_context) {
            m_open_ended = true;
        }
        // An empty plain value writes nothing, leaving `key:` alone on its line.
        if (t.empty()) {
            return;
        }
        if (!m_whitespace) {
            write(std::string_view(" "));
        }
        m_whitespace = false;
        m_indention = false;
        if constexpr (std::is_same_v<Char, char>) {
            // Plain texts fold only at blanks (breaks never stand plain).
            if (t.find(' ') == std::string_view::npos) {
                write(t);
                return;
            }
        }
        bool spaces = false;
        bool breaks = false;
        std::size_t start = 0;
        for (std::size_t end = 0; end <= t.size(); ++end) {
            bool at_end = end == t.size();
            char32_t ch = at_end ? 0 : static_cast<std::make_unsigned_t<Char>>(t[end]);
            if (spaces) {
                if (at_end || ch != U' ') {
                    // Only a single blank is a fold point, and only once the column is already
                    // past the width, so a line may exceed the width by its last word; the fold
                    // replaces that blank with a line break and indent.
                    if (start + 1 == end && m_column > m_best_width && split) {
                        write_indent();
                        m_whitespace = false;
                        m_indention = false;
                    } else {
                        write(t.substr(start, end - start));
                    }
                    start = end;
                }
            } else if (breaks) {
                if (at_end || !is_break(ch)) {
                    if (t[start] == Char('\n')) {
                        write_line_break();
                    }
                    write_breaks(t.substr(start, end - start));
                    write_indent();
                    m_whitespace = false;
                    m_indention = false;
                    start = end;
                }
            } else if (at_end || ch == U' ' || is_break(ch)) {
                write(t.substr(start, end - start));
                start = end;
            }
            if (!at_end) {
                spaces = ch == U' ';
                breaks = is_break(ch);
            }
        }
    }

    template <typename Char>
    void write_single_quoted(std::basic_string_view<Char> t, bool split) {
        write_indicator("'", true);
        bool spaces = false;
        bool breaks = false;
        std::size_t start = 0;
        for (std::size_t end = 0; end <= t.size(); ++end) {
            bool at_end = end == t.size();
            char32_t ch = at_end ? 0 : static_cast<std::make_unsigned_t<Char>>(t[end]);
            if (spaces) {
                if (at_end || ch != U' ') {
                    // Single blanks fold as in plain text, except a blank that is the first or
                    // last character, which is always written as is.
                    if (start + 1 == end && m_column > m_best_width && split && start != 0 &&
                        end != t.size()) {
                        write_indent();
                    } else {
                        write(t.substr(start, end - start));
                    }
                    start = end;
                }
            } else if (breaks) {
                if (at_end || !is_break(ch)) {
                    // One LF between lines would read back as a blank, so an LF is written as an
                    // extra empty line: `a\nb` becomes `'a`, an empty line, then `b'` indented.
                    if (t[start] == Char('\n')) {
                        write_line_break();
                    }
                    write_breaks(t.substr(start, end - start));
                    write_indent();
                    start = end;
                }
            } else if (at_end || ch == U' ' || is_break(ch) || ch == U'\'') {
                if (start < end) {
                    write(t.substr(start, end - start));
                    start = end;
                }
            }
            // The quote ended the run above and is written doubled here: `it's` single-quoted
            // becomes `'it''s'`.
            if (!at_end && ch == U'\'') {
                write(std::string_view("''"));
                start = end + 1;
            }
            if (!at_end) {
                spaces = ch == U' ';
                breaks = is_break(ch);
            }
        }
        write_indicator("'", false);
    }

    void write_escape(char32_t c) {
        const char* named = nullptr;
        switch (c) {
            case 0: named = "\\0"; break;
            case 0x07: named = "\\a"; break;
            case 0x08: named = "\\b"; break;
            case 0x09: named = "\\t"; break;
            case 0x0A: named = "\\n"; break;
            case 0x0B: named = "\\v"; break;
            case 0x0C: named = "\\f"; break;
            case 0x0D: named = "\\r"; break;
            case 0x1B: named = "\\e"; break;
            case U'"': named = "\\\""; break;
            case U'\\': named = "\\\\"; break;
            case 0x85: named = "\\N"; break;
            case 0xA0: named = "\\_"; break;
            case 0x2028: named = "\\L"; break;
            case 0x2029: named = "\\P"; break;
            default: break;
        }
        if (named) {
            write(std::string_view(named));
        } else if (c <= 0xFF) {
            write(fmt::format("\\x{:02X}", unsigned(c)));
        } else if (c <= 0xFFFF) {
            write(fmt::format("\\u{:04X}", unsigned(c)));
        } else {
            write(fmt::format("\\U{:08X}", unsigned(c)));
        }
    }

    template <typename Char>
    void write_double_quoted(std::basic_string_view<Char> t, bool split) {
        write_indicator("\"", true);
        std::size_t start = 0;
        for (std::size_t end = 0; end <= t.size(); ++end) {
            bool at_end = end == t.size();
            char32_t ch = at_end ? 0 : static_cast<std::make_unsigned_t<Char>>(t[end]);
            // Escapes everything outside printable ASCII, as well as `"` and `\`; the runs between
            // escapes are copied unchanged.
            if (at_end || ch == U'"' || ch == U'\\' || ch == 0x85 || ch == 0x2028 ||
                ch == 0x2029 || ch == 0xFEFF || !(ch >= 0x20 && ch <= 0x7E)) {
                if (start < end) {
                    write(t.substr(start, end - start));
                    start = end;
                }
                if (!at_end) {
                    write_escape(ch);
                    start = end + 1;
                }
            }
            // Folds only inside the text (not at its first character and with at least two
            // characters left), at a blank or right after an escape, and only when the pending run
            // would pass the width.
            if (end > 0 && end + 1 < t.size() && (ch == U' ' || start >= end) &&
                m_column + long(end - start) > m_best_width && split) {
                // Fold: the line ends in an escaped break; a blank that starts
                // the next line is escaped so that it is not taken as indent.
                if (start < end) {
                    write(t.substr(start, end - start));
                    start = end;
                }
                write(std::string_view("\\"));
                write_indent();
                m_whitespace = false;
                m_indention = false;
                // The pending blank starts the continuation and is written later with its run, so
                // the new line begins with a backslash followed by that blank.
                if (t[start] == Char(' ')) {
                    write(std::string_view("\\"));
                }
            }
        }
        write_indicator("\"", false);
    }

    bool m_sort_keys;
    int m_best_indent = 2;
    // Folding starts once the column is past this many characters.
    long m_best_width = 80;
    std::string m_out;
    // -1 until the first level is pushed; write_indent treats it as 0.
    int m_indent = -1;  // none yet
    // One saved indent per increase_indent, restored by pop_indent in reverse order.
    std::vector<int> m_indents;
    int m_flow_level = 0;
    // Column of the output position in characters; 0 right after a line break.
    long m_column = 0;
    // Whether the output ends in whitespace, so that the next indicator needs no blank before it.
    bool m_whitespace = true;
    // Whether the current line holds only indentation and indicators that keep it, such as `-` and
    // `?`.
    bool m_indention = true;
    // Set by a plain scalar at the root and cleared by any later indicator; if still set at the
    // end, document() writes `...`.
    bool m_open_ended = false;
    bool m_root_context = false;
    bool m_mapping_context = false;
    bool m_simple_key_context = false;
};

}  // namespace

// A fresh Emitter per call, since its indent stack, column and flags belong to one document.
std::string dump(const Value& value, const DumpOptions& options) {
    return Emitter(options).document(value);
}

}  // namespace vorl::yaml
