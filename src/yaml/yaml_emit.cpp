// Writing Value as YAML.
//
// The files we write must match, byte for byte, what the common YAML 1.1
// dumper (its pure-Python emitter, block style, unicode off) writes for the
// same data. libyaml's emitter cannot be steered into that output: it folds
// double-quoted scalars only at blanks (the reference also folds after
// escapes and escapes a blank that starts a continuation line), it treats a
// carriage return as a line break when deciding whether a key can stand
// plain, it limits simple keys by bytes rather than characters plus tag, and
// it drops the `...` after a plain scalar at the top level. So this file
// holds a small emitter of its own that makes the reference's decisions, for
// the subset we write: block collections, empty ones in flow style, scalars
// in plain, single- or double-quoted style, and explicit tags on scalars.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "support/threads.h"
#include "support/utf8.h"
#include "yaml/yaml.h"
#include "yaml/yaml_scalar.h"

namespace vorl::yaml {
namespace {

using namespace detail;

struct Scalar {
    std::string_view text;  // UTF-8
    std::string_view tag;
    // Whether the tag may be left out when the scalar is written plain, and
    // when it is written quoted.
    bool implicit_plain = true;
    bool implicit_quoted = false;
};

enum class Style { Plain, Single, Double };

class Emitter {
public:
    explicit Emitter(const DumpOptions& options)
        : m_sort_keys(options.sort_keys), m_threads(std::max(options.threads, 1u)) {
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
        node(root, true, false, false);
        write_indent();  // document end
        if (m_open_ended) {
            write_indicator("...", true);
            write_indent();
        }
        return std::move(m_out);
    }

private:
    // Roughly the length of the text for `v`. Large collections are judged
    // by a sample of their members, so that the estimate stays cheap.
    std::size_t estimated_size(const Value& v, std::size_t depth) const {
        constexpr std::size_t SAMPLE = 32;
        std::size_t line = depth * std::size_t(m_best_indent) + 4;
        switch (v.type()) {
            case Value::value_t::string:
                return v.get_ref<const std::string&>().size() + 3;
            case Value::value_t::array: {
                std::size_t n = 0;
                std::size_t seen = 0;
                for (auto it = v.begin(); it != v.end() && seen < SAMPLE; ++it, ++seen) {
                    n += line + estimated_size(*it, depth + 1);
                }
                return n / std::max<std::size_t>(seen, 1) * v.size() + 3;
            }
            case Value::value_t::object: {
                std::size_t n = 0;
                std::size_t seen = 0;
                for (const auto& member : *v.get_ptr<const Value::object_t*>()) {
                    if (seen++ == SAMPLE) {
                        --seen;
                        break;
                    }
                    n += line + member.first.size() + estimated_size(member.second, depth + 1);
                }
                return n / std::max<std::size_t>(seen, 1) * v.size() + 3;
            }
            default:
                return 24;
        }
    }

    void node(const Value& v, bool root, bool mapping, bool simple_key) {
        set_context(root, mapping, simple_key);
        if (v.is_array() && !v.empty() && m_flow_level == 0) {
            block_sequence(v);
        } else if (v.is_object() && !v.empty() && m_flow_level == 0 && !is_tagged_scalar(v)) {
            block_mapping(v);
        } else if (v.is_array() && v.empty()) {
            empty_collection('[', ']');
        } else if (v.is_object() && v.empty()) {
            empty_collection('{', '}');
        } else {
            value_scalar(v);
        }
    }

    static Scalar text_scalar(std::string_view text) {
        return {text, STR_TAG, resolve(text) == ScalarType::Str, true};
    }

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
                if (is_tagged_scalar(v)) {
                    const std::string& tag = v.find(TAG_KEY)->get_ref<const std::string&>();
                    auto text_member = v.find(TAG_TEXT_KEY);
                    std::string_view tagged_text;
                    if (text_member != v.end()) {
                        tagged_text = text_member->get_ref<const std::string&>();
                    }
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
        // One list of members per depth, reused across mappings. (A deque:
        // growing it keeps the lists of the outer mappings in place.)
        if (m_members.size() <= m_depth) {
            m_members.emplace_back();
        }
        auto& members = m_members[m_depth++];
        members.clear();
        for (const auto& member : object) {
            members.push_back(&member);
        }
        if (m_sort_keys) {
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
                // Most keys differ in their first byte; compare that inline.
                const std::string& x = a->first;
                const std::string& y = b->first;
                if (!x.empty() && !y.empty() && x[0] != y[0]) {
                    return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
                }
                return x < y;
            });
        }
        const std::size_t parts = parallel_parts(members.size());
        if (parts > 1) {
            members_in_parts(v, members, parts);
        } else {
            for (const auto* member : members) {
                mapping_member(*member);
            }
        }
        --m_depth;
        pop_indent();
    }

    using Member = Value::object_t::value_type;

    void mapping_member(const Member& member) {
        Scalar key = text_scalar(member.first);
        Scan key_scan = scan(key.text);
        write_indent();
        // A key stands alone (`key: value`) when it is short and on one
        // line; the reference counts characters, and the key's tag
        // (`!!str`, five) into the length.
        std::size_t length = key_scan.ascii ? key.text.size() : character_count(key.text);
        bool simple =
            !key.text.empty() && length + 5 < 128 && (key_scan.ordinary || !is_multiline(key.text));
        if (simple) {
            set_context(false, true, true);
            scalar(key, key_scan);
            write_indicator(":", false);
        } else {
            write_indicator("?", true, false, true);
            set_context(false, true, false);
            scalar(key, key_scan);
            write_indent();
            write_indicator(":", true, false, true);
        }
        node(member.second, false, true, false);
    }

    // A mapping large enough to be worth it (the history of an activity) is
    // written in slices on several threads. Each slice gets a copy of the
    // emitter's state at the start of the mapping; every member begins with
    // a fresh line at the mapping's indent whatever came before it (each
    // member's text ends away from an indention), so the slices' texts,
    // joined in order, are exactly the text one emitter writes.
    std::size_t parallel_parts(std::size_t members) const {
        constexpr std::size_t PER_PART = 1024;
        if (m_threads < 2 || m_flow_level > 0 || members < 2 * PER_PART) {
            return 1;
        }
        return std::min<std::size_t>(m_threads, members / PER_PART);
    }

    void members_in_parts(const Value& v, const std::vector<const Member*>& members,
                          std::size_t parts) {
        const std::size_t estimate = estimated_size(v, m_depth) / parts + 64;
        std::vector<Emitter> workers;
        workers.reserve(parts - 1);
        for (std::size_t part = 1; part < parts; ++part) {
            workers.push_back(slice_emitter(estimate));
        }
        run_in_slices(members.size(), parts,
                      [&](std::size_t part, std::size_t begin, std::size_t end) {
                          Emitter& emitter = part == 0 ? *this : workers[part - 1];
                          for (std::size_t i = begin; i < end; ++i) {
                              emitter.mapping_member(*members[i]);
                          }
                      });
        for (Emitter& worker : workers) {
            m_out += worker.m_out;
        }
        const Emitter& last = workers.back();
        m_column = last.m_column;
        m_whitespace = last.m_whitespace;
        m_indention = last.m_indention;
        m_open_ended = last.m_open_ended;
    }

    // An emitter that continues this one's mapping, as if a member had just
    // been written: its own output, its own scratch lists, this state.
    Emitter slice_emitter(std::size_t reserve) {
        std::string out = std::move(m_out);
        Emitter copy(*this);
        m_out = std::move(out);
        copy.m_members.clear();
        copy.m_members.resize(m_depth);
        copy.m_out.reserve(reserve);
        copy.m_column = m_indent + 1;
        copy.m_whitespace = false;
        copy.m_indention = false;
        copy.m_open_ended = false;
        copy.m_threads = 1;
        return copy;
    }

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
    void scalar(const Scalar& s) { scalar(s, scan(s.text)); }

    void scalar(const Scalar& s, const Scan& text_scan) {
        if (text_scan.ordinary) {
            scalar_text(s, s.text, Analysis{}, text_scan.blanks);
        } else if (text_scan.ascii) {
            scalar_text(s, s.text, analyze(s.text), true);
        } else {
            std::u32string decoded = utf8::decode_replacing(s.text);
            std::u32string_view text(decoded);
            scalar_text(s, text, analyze(text), true);
        }
    }

    // `blanks`: whether the text may hold blanks, where plain texts fold.
    template <typename Char>
    void scalar_text(const Scalar& s, std::basic_string_view<Char> text, const Analysis& analysis,
                     bool blanks) {
        Style style = choose_style(s, analysis);
        bool tag_implicit = style == Style::Plain ? s.implicit_plain : s.implicit_quoted;
        if (!tag_implicit) {
            write_indicator(prepare_tag(s.tag), true);
        }
        // As increase_indent(flow) and pop_indent, without the stack.
        int saved_indent = m_indent;
        m_indent = m_indent < 0 ? m_best_indent : m_indent + m_best_indent;
        bool split = !m_simple_key_context;
        switch (style) {
            case Style::Plain:
                write_plain(text, split && blanks);
                break;
            case Style::Single:
                write_single_quoted(text, split);
                break;
            case Style::Double:
                write_double_quoted(text, split);
                break;
        }
        m_indent = saved_indent;
    }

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
        m_column += long(text.size());
    }

    void write(std::u32string_view text) {
        for (char32_t c : text) {
            utf8::append(m_out, c);
        }
        m_column += long(text.size());
    }

    void write_indicator(std::string_view indicator, bool need_whitespace, bool whitespace = false,
                         bool indention = false) {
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
        if (!m_indention || m_column > indent || (m_column == indent && !m_whitespace)) {
            write_line_break();
        }
        if (m_column < indent) {
            m_whitespace = true;
            m_out.append(std::size_t(indent - m_column), ' ');
            m_column = indent;
        }
    }

    void write_line_break(char32_t c = U'\n') {
        m_whitespace = true;
        m_indention = true;
        m_column = 0;
        if (c == U'\n') {
            m_out.push_back('\n');
        } else {
            utf8::append(m_out, c);
        }
    }

    template <typename Char>
    void write_breaks(std::basic_string_view<Char> breaks) {
        for (Char br : breaks) {
            write_line_break(static_cast<std::make_unsigned_t<Char>>(br));
        }
    }

    template <typename Char>
    void write_plain(std::basic_string_view<Char> t, bool split) {
        if (m_root_context) {
            m_open_ended = true;
        }
        if (t.empty()) {
            return;
        }
        if (!m_whitespace) {
            write(std::string_view(" "));
        }
        m_whitespace = false;
        m_indention = false;
        if (!split) {
            // Plain texts fold only at blanks (breaks never stand plain), so
            // without folding the text goes out whole.
            write(t);
            return;
        }
        if constexpr (std::is_same_v<Char, char>) {
            write_plain_words(t);
            return;
        }
        bool spaces = false;
        bool breaks = false;
        std::size_t start = 0;
        for (std::size_t end = 0; end <= t.size(); ++end) {
            bool at_end = end == t.size();
            char32_t ch = at_end ? 0 : static_cast<std::make_unsigned_t<Char>>(t[end]);
            if (spaces) {
                if (at_end || ch != U' ') {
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

    // write_plain for a text without breaks, word by word: a single blank
    // past the width becomes a line break.
    void write_plain_words(std::string_view t) {
        std::size_t pos = 0;
        while (pos < t.size()) {
            std::size_t blank = t.find(' ', pos);
            if (blank == std::string_view::npos) {
                write(t.substr(pos));
                return;
            }
            write(t.substr(pos, blank - pos));
            std::size_t end = t.find_first_not_of(' ', blank);
            if (end == std::string_view::npos) {
                end = t.size();
            }
            if (end - blank == 1 && m_column > m_best_width) {
                write_indent();
                m_whitespace = false;
                m_indention = false;
            } else {
                write(t.substr(blank, end - blank));
            }
            pos = end;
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
            case 0:
                named = "\\0";
                break;
            case 0x07:
                named = "\\a";
                break;
            case 0x08:
                named = "\\b";
                break;
            case 0x09:
                named = "\\t";
                break;
            case 0x0A:
                named = "\\n";
                break;
            case 0x0B:
                named = "\\v";
                break;
            case 0x0C:
                named = "\\f";
                break;
            case 0x0D:
                named = "\\r";
                break;
            case 0x1B:
                named = "\\e";
                break;
            case U'"':
                named = "\\\"";
                break;
            case U'\\':
                named = "\\\\";
                break;
            case 0x85:
                named = "\\N";
                break;
            case 0xA0:
                named = "\\_";
                break;
            case 0x2028:
                named = "\\L";
                break;
            case 0x2029:
                named = "\\P";
                break;
            default:
                break;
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
            if (at_end || ch == U'"' || ch == U'\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 ||
                ch == 0xFEFF || !(ch >= 0x20 && ch <= 0x7E)) {
                if (start < end) {
                    write(t.substr(start, end - start));
                    start = end;
                }
                if (!at_end) {
                    write_escape(ch);
                    start = end + 1;
                }
            }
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
                if (t[start] == Char(' ')) {
                    write(std::string_view("\\"));
                }
            }
        }
        write_indicator("\"", false);
    }

    bool m_sort_keys;
    unsigned m_threads;
    std::deque<std::vector<const Value::object_t::value_type*>> m_members;
    std::size_t m_depth = 0;
    int m_best_indent = 2;
    long m_best_width = 80;
    std::string m_out;
    int m_indent = -1;  // none yet
    std::vector<int> m_indents;
    int m_flow_level = 0;
    long m_column = 0;
    bool m_whitespace = true;
    bool m_indention = true;
    bool m_open_ended = false;
    bool m_root_context = false;
    bool m_mapping_context = false;
    bool m_simple_key_context = false;
};

}  // namespace

std::string dump(const Value& value, const DumpOptions& options) {
    return Emitter(options).document(value);
}

}  // namespace vorl::yaml
