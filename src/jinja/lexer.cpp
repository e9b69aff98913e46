/*
 * Turns template source into a flat token list. tokenize normalises line ends, then a Lexer walks
 * the text and emits Data tokens for the text between tags; inside `{{ }}` and `{% %}` it emits
 * begin and end markers around names, numbers, strings and operators. Comments are dropped, and a
 * `{% raw %}` body becomes plain Data. A `-` next to a delimiter strips whitespace on that side,
 * with Python's idea of whitespace applied to UTF-8. A running 1-based line counter advances past
 * whatever each step consumes, so every token carries the line it starts on, and faults throw an
 * Error with that line.
 */
#include "jinja/lexer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "jinja/jinja.h"
#include "jinja/object.h"
#include "support/utf8.h"

namespace vorl::jinja::detail {

namespace {

// Every lexing fault goes through here, so it reaches the caller as a Syntax-kind Error that
// carries the template line.
[[noreturn]] void syntax_error(std::string message, std::size_t line) {
    throw Error(Error::Kind::Syntax, std::move(message), line);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// ASCII only: no byte of a multi-byte UTF-8 character starts or continues a name, so such a
// character inside a tag either counts as whitespace or ends in unexpected_char.
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || is_digit(c);
}

// Line ends become "\n" and one line end at the very end goes, as the
// reference engine prepares every source.
std::string normalise(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    // Both "\r\n" and a lone "\r" become "\n", so line counting elsewhere only has to look for
    // '\n'.
    for (std::size_t i = 0; i < source.size(); ++i) {
        char c = source[i];
        if (c == '\r') {
            if (i + 1 < source.size() && source[i + 1] == '\n') {
                ++i;
            }
            out += '\n';
        } else {
            out += c;
        }
    }
    // Only one final line end is removed: "a\r\nb\r" becomes "a\nb", while "a\n\n" keeps "a\n".
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Python's str.rstrip() / the regex \s* on UTF-8 text.
std::size_t rstrip_end(std::string_view text) {
    // Walks back one code point at a time, stepping over continuation bytes (10xxxxxx) to the lead
    // byte, decodes that one character and stops at the first non-space. The result is a length,
    // so text.substr(0, result) is the stripped text; "ab \n" gives 2.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
            --start;
        }
        std::u32string c = utf8::decode(text.substr(start, end - start));
        if (c.size() != 1 || !py_isspace(c[0])) {
            break;
        }
        end = start;
    }
    return end;
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            if (!py_isspace(c)) {
                break;
            }
            ++pos;
            continue;
        }
        // Sequence length comes from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3, anything
        // else gives 4. A decode that does not yield exactly one code point counts as non-space
        // and ends the scan.
        std::size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
        std::u32string cp = utf8::decode(text.substr(pos, len));
        if (cp.size() != 1 || !py_isspace(cp[0])) {
            break;
        }
        pos += len;
    }
    return pos;
}

// Callers pass exactly the span they consumed, and m_line stays right only because each range is
// counted once.
std::size_t count_lines(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        n += c == '\n';
    }
    return n;
}

// Python's unicode-escape decoding of a string literal's body.
std::string unescape(std::string_view body, std::size_t line) {
    // Unknown escapes keep their backslash, so "\q" stays two characters, and a backslash that is
    // the last byte is copied as it is.
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c != '\\' || i + 1 == body.size()) {
            out += c;
            continue;
        }
        char e = body[++i];
        // Reads exactly `digits` hex digits after the escape letter; fewer, or a non-hex one, is a
        // truncated escape. Codes above U+10FFFF fail, and the rest are appended as UTF-8, so \x41
        // appends code 65.
        auto hex = [&](std::size_t digits, const char* what) {
            unsigned long code = 0;
            for (std::size_t k = 0; k < digits; ++k) {
                char h = i + 1 + k < body.size() ? body[i + 1 + k] : '\0';
                if (!std::isxdigit(static_cast<unsigned char>(h))) {
                    syntax_error(fmt::format("(unicode error) 'unicodeescape' codec can't decode "
                                             "bytes: truncated {} escape",
                                             what),
                                 line);
                }
                code = code * 16 + static_cast<unsigned long>(
                                       std::strtoul(std::string(1, h).c_str(), nullptr, 16));
            }
            i += digits;
            if (code > 0x10ffff) {
                syntax_error(
                    "(unicode error) 'unicodeescape' codec can't decode bytes: "
                    "illegal Unicode character",
                    line);
            }
            utf8::append(out, static_cast<char32_t>(code));
        };
        switch (e) {
            // A backslash before a line end is a continuation and produces nothing.
            case '\n':
                break;
            case '\\':
                out += '\\';
                break;
            case '\'':
                out += '\'';
                break;
            case '"':
                out += '"';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'x':
                hex(2, "\\xXX");
                break;
            case 'u':
                hex(4, "\\uXXXX");
                break;
            case 'U':
                hex(8, "\\UXXXXXXXX");
                break;
            default:
                // Octal takes the first digit and at most two more, so "\101" appends code 65 and
                // "\18" appends code 1 followed by the text "8".
                if (e >= '0' && e <= '7') {
                    unsigned code = static_cast<unsigned>(e - '0');
                    for (int k = 0;
                         k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
                         ++k) {
                        code = code * 8 + static_cast<unsigned>(body[++i] - '0');
                    }
                    utf8::append(out, static_cast<char32_t>(code));
                } else {
                    out += '\\';
                    out += e;
                }
        }
    }
    return out;
}

// Single-use scanner over the normalised source. run drives the position; each helper takes the
// position to start at, returns the one after what it consumed, appends tokens and advances
// m_line.
class Lexer {
public:
    explicit Lexer(std::string source) : m_src(std::move(source)) {}

    std::vector<Token> run() {
        std::size_t pos = 0;
        while (pos < m_src.size()) {
            std::size_t open = find_open(pos);
            std::string_view text(m_src.data() + pos,
                                  (open == std::string::npos ? m_src.size() : open) - pos);
            if (open == std::string::npos) {
                add_data(text);
                break;
            }
            // find_open guarantees kind is '{', '%' or '#'; sign is '\0' when the delimiter ends
            // the source.
            char kind = m_src[open + 1];
            char sign = open + 2 < m_src.size() ? m_src[open + 2] : '\0';
            // A `-` after the opening delimiter trims trailing whitespace, line ends included,
            // from the text before the tag; a `+` is skipped and changes nothing.
            if (sign == '-') {
                text = text.substr(0, rstrip_end(text));
            }
            // 0 means the block tag is not raw; a real match ends past the opening delimiter, so 0
            // cannot be mistaken for one.
            std::size_t raw_end = kind == '%' ? match_raw_begin(open) : 0;
            add_data(text);
            // Lines are counted after the Data token is added, so that token carries the line its
            // text begins on. The untrimmed range is counted, so line ends removed by `-` still
            // advance the counter.
            m_line += count_lines(m_src.substr(pos, open - pos));
            // Skips the two-character delimiter and any sign, so the tag's contents start at
            // inner.
            std::size_t inner = open + 2 + ((sign == '-' || sign == '+') ? 1 : 0);
            if (raw_end != 0) {
                pos = raw(open, raw_end);
            } else if (kind == '#') {
                pos = comment(inner);
            } else {
                pos = tag(kind, open, inner);
            }
        }
        // The end is reported on the line of the last token, as the reference
        // engine does.
        m_tokens.push_back(Token{Tok::Eof, "", m_tokens.empty() ? 1 : m_tokens.back().line});
        return std::move(m_tokens);
    }

private:
    // A '{' opens a tag only when '{', '%' or '#' follows it; a lone '{' or a final '{' stays
    // text. npos means the rest of the source is text.
    std::size_t find_open(std::size_t pos) const {
        while (true) {
            std::size_t at = m_src.find('{', pos);
            if (at == std::string::npos || at + 1 >= m_src.size()) {
                return std::string::npos;
            }
            char next = m_src[at + 1];
            if (next == '{' || next == '%' || next == '#') {
                return at;
            }
            pos = at + 1;
        }
    }

    // Adjacent tags or fully trimmed text produce no empty Data token.
    void add_data(std::string_view text) {
        if (!text.empty()) {
            m_tokens.push_back(Token{Tok::Data, std::string(text), m_line});
        }
    }

    // `{% raw %}` (with optional whitespace control): the end of the opening
    // tag, or 0 when the tag at `open` is something else.
    std::size_t match_raw_begin(std::size_t open) const {
        std::size_t p = open + 2;
        if (p < m_src.size() && (m_src[p] == '-' || m_src[p] == '+')) {
            ++p;
        }
        p = skip_space(m_src, p);
        if (m_src.compare(p, 3, "raw") != 0) {
            return 0;
        }
        p = skip_space(m_src, p + 3);
        // A `-` before "%}" also drops the whitespace after the opening tag, so the raw body
        // starts at the first non-space character.
        if (m_src.compare(p, 3, "-%}") == 0) {
            return skip_space(m_src, p + 3);
        }
        if (m_src.compare(p, 2, "%}") == 0) {
            return p + 2;
        }
        return 0;
    }

    // Tries each "{%" after the opening tag until one holds endraw followed by a closing
    // delimiter; any other "{%", even an endraw without a proper close, stays body text. An
    // unclosed block reports the opening tag's line, captured before m_line moves.
    std::size_t raw(std::size_t open, std::size_t body) {
        std::size_t line = m_line;
        m_line += count_lines(m_src.substr(open, body - open));
        std::size_t search = body;
        while (true) {
            std::size_t at = m_src.find("{%", search);
            if (at == std::string::npos) {
                syntax_error("Missing end of raw directive", line);
            }
            std::size_t p = at + 2;
            char sign = p < m_src.size() ? m_src[p] : '\0';
            if (sign == '-' || sign == '+') {
                ++p;
            }
            p = skip_space(m_src, p);
            if (m_src.compare(p, 6, "endraw") == 0) {
                std::size_t q = skip_space(m_src, p + 6);
                std::size_t end = 0;
                if (m_src.compare(q, 3, "-%}") == 0) {
                    end = skip_space(m_src, q + 3);
                } else if (m_src.compare(q, 3, "+%}") == 0) {
                    end = q + 3;
                } else if (m_src.compare(q, 2, "%}") == 0) {
                    end = q + 2;
                }
                if (end != 0) {
                    std::string_view text(m_src.data() + body, at - body);
                    // A `-` in the endraw tag trims the end of the body, just as it trims text
                    // before a normal tag.
                    if (sign == '-') {
                        text = text.substr(0, rstrip_end(text));
                    }
                    add_data(text);
                    // Counting from the body start to the end of the closing tag moves the line
                    // past both in one step.
                    m_line += count_lines(m_src.substr(body, end - body));
                    return end;
                }
            }
            search = at + 2;
        }
    }

    // A comment ends at the first "#}", with no nesting, and a `-` just before it drops the
    // whitespace that follows. inner is already past an opening sign, so in "{#-#}" the opening
    // `-` does not count as a closing one.
    std::size_t comment(std::size_t inner) {
        std::size_t at = m_src.find("#}", inner);
        if (at == std::string::npos) {
            syntax_error("Missing end of comment tag", m_line);
        }
        std::size_t end = at + 2;
        if (at > inner && m_src[at - 1] == '-') {
            end = skip_space(m_src, end);
        }
        m_line += count_lines(m_src.substr(inner, end - inner));
        return end;
    }

    // brackets holds the closer expected for each open (, [ or {, and a closing delimiter counts
    // only while it is empty. In "{{ {'a': 1}}}" the first "}}" is read as the dict's brace, and
    // the tag ends at the second.
    std::size_t tag(char kind, std::size_t open, std::size_t pos) {
        bool variable = kind == '{';
        m_tokens.push_back(Token{variable ? Tok::VarBegin : Tok::BlockBegin, "", m_line});
        std::string closing = variable ? "}}" : "%}";
        std::vector<char> brackets;
        (void)open;
        while (true) {
            // The source ran out inside the tag: no end token is pushed, so Eof follows directly.
            if (pos >= m_src.size()) {
                return pos;
            }
            if (brackets.empty()) {
                // "-}}" or "-%}" drops the whitespace after the tag and counts the line ends
                // skipped with it.
                if (m_src[pos] == '-' && m_src.compare(pos + 1, 2, closing) == 0) {
                    m_tokens.push_back(Token{variable ? Tok::VarEnd : Tok::BlockEnd, "", m_line});
                    std::size_t end = skip_space(m_src, pos + 3);
                    m_line += count_lines(m_src.substr(pos, end - pos));
                    return end;
                }
                if (m_src.compare(pos, 2, closing) == 0) {
                    m_tokens.push_back(Token{variable ? Tok::VarEnd : Tok::BlockEnd, "", m_line});
                    return pos + 2;
                }
            }
            char c = m_src[pos];
            unsigned char uc = static_cast<unsigned char>(c);
            // ASCII bytes are tested directly; at a lead byte, skip_space moving forward shows the
            // character is a Unicode space.
            if (uc < 0x80 ? py_isspace(uc) : skip_space(m_src, pos) != pos) {
                std::size_t next = skip_space(m_src, pos);
                m_line += count_lines(m_src.substr(pos, next - pos));
                pos = next;
                continue;
            }
            if (is_digit(c)) {
                pos = number(pos);
            } else if (is_name_start(c)) {
                std::size_t end = pos;
                while (end < m_src.size() && is_name_char(m_src[end])) {
                    ++end;
                }
                m_tokens.push_back(Token{Tok::Name, m_src.substr(pos, end - pos), m_line});
                pos = end;
            } else if (c == '\'' || c == '"') {
                pos = string(pos);
            } else {
                pos = op(pos, brackets);
            }
        }
    }

    // The index counts code points from the start of the normalised source, not from the tag, and
    // the character is shown through repr_str.
    [[noreturn]] void unexpected_char(std::size_t pos) const {
        // The reference engine counts code points.
        std::size_t index = utf8::length(std::string_view(m_src).substr(0, pos));
        std::string one(utf8::prefix(std::string_view(m_src).substr(pos), 1));
        syntax_error(fmt::format("unexpected char {} at {}", repr_str(one), index), m_line);
    }

    // ok selects the digit set, so every base shares this routine: "1_000" is read whole, while
    // "1__0" stops before the first underscore.
    std::size_t digits(std::size_t pos, bool (*ok)(char)) const {
        // (_?digit)* after a first digit: underscores only between digits.
        while (pos < m_src.size()) {
            if (ok(m_src[pos])) {
                ++pos;
            } else if (m_src[pos] == '_' && pos + 1 < m_src.size() && ok(m_src[pos + 1])) {
                pos += 2;
            } else {
                break;
            }
        }
        return pos;
    }

    std::size_t number(std::size_t pos) {
        auto dec = [](char c) { return is_digit(c); };
        // A float: digits, then a fraction and/or an exponent.
        std::size_t p = digits(pos, dec);
        std::size_t end = p;
        bool is_float = false;
        // A fraction needs a digit after the dot, so "1." gives Int 1 then Op '.'. An exponent
        // needs a digit after its optional sign, so "1e" gives Int 1 then the name "e".
        if (p + 1 < m_src.size() && m_src[p] == '.' && is_digit(m_src[p + 1])) {
            end = digits(p + 1, dec);
            is_float = true;
        }
        if (end < m_src.size() && (m_src[end] == 'e' || m_src[end] == 'E')) {
            std::size_t q = end + 1;
            if (q < m_src.size() && (m_src[q] == '+' || m_src[q] == '-')) {
                ++q;
            }
            if (q < m_src.size() && is_digit(m_src[q])) {
                end = digits(q, dec);
                is_float = true;
            }
        }
        // A number right after '.' is always an integer, so "items.0.1" lexes as items . 0 . 1
        // rather than taking "0.1" as a float.
        bool after_dot = pos > 0 && m_src[pos - 1] == '.';
        if (is_float && !after_dot) {
            std::string text;
            for (std::size_t k = pos; k < end; ++k) {
                if (m_src[k] != '_') {
                    text += m_src[k];
                }
            }
            Token t{Tok::Float, m_src.substr(pos, end - pos), m_line};
            t.float_value = std::strtod(text.c_str(), nullptr);
            m_tokens.push_back(std::move(t));
            return end;
        }
        // An integer: 0b/0o/0x forms, a decimal without leading zero, or zeros.
        int base = 10;
        std::size_t start = pos;
        // "0x1F" gives base 16, and start skips the prefix, so strtoull sees "1F" and returns 31.
        // One underscore may follow the prefix. With no valid digit after it, base stays 10.
        if (m_src[pos] == '0' && pos + 2 < m_src.size()) {
            char k = static_cast<char>(std::tolower(static_cast<unsigned char>(m_src[pos + 1])));
            auto is_bin = [](char c) { return c == '0' || c == '1'; };
            auto is_oct = [](char c) { return c >= '0' && c <= '7'; };
            auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
            bool (*ok)(char) = k == 'b'   ? +is_bin
                               : k == 'o' ? +is_oct
                               : k == 'x' ? +is_hex
                                          : nullptr;
            if (ok != nullptr) {
                std::size_t q = pos + 2;
                if (q < m_src.size() && m_src[q] == '_') {
                    ++q;
                }
                if (q < m_src.size() && ok(m_src[q])) {
                    base = k == 'b' ? 2 : k == 'o' ? 8 : 16;
                    start = q;
                    end = digits(q, ok);
                }
            }
        }
        if (base == 10) {
            // With a leading zero, only zeros are taken, so "007" becomes Int "00" followed by Int
            // "7".
            if (m_src[pos] == '0') {
                end = pos + 1;
                while (end < m_src.size() &&
                       (m_src[end] == '0' ||
                        (m_src[end] == '_' && end + 1 < m_src.size() && m_src[end + 1] == '0'))) {
                    end += m_src[end] == '_' ? 2 : 1;
                }
            } else {
                end = digits(pos, dec);
            }
        }
        // Underscores are removed only from the text handed to strtoull; the token's text keeps
        // the source spelling, prefix included.
        std::string text;
        for (std::size_t k = start; k < end; ++k) {
            if (m_src[k] != '_') {
                text += m_src[k];
            }
        }
        // errno is reset so ERANGE reflects only this call. int_value is signed, so a value that
        // strtoull accepts but that exceeds INT64_MAX is also an Overflow.
        errno = 0;
        unsigned long long v = std::strtoull(text.c_str(), nullptr, base);
        if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) {
            throw Error(Error::Kind::Overflow, "integer literal does not fit in 64 bits", m_line);
        }
        Token t{Tok::Int, m_src.substr(pos, end - pos), m_line};
        t.int_value = static_cast<std::int64_t>(v);
        m_tokens.push_back(std::move(t));
        return end;
    }

    // Each backslash skips itself and the byte after it, so an escaped quote does not end the
    // literal. With no closing quote, the opening quote is reported. The token takes the line
    // where the literal starts, even when the body spans lines.
    std::size_t string(std::size_t pos) {
        char quote = m_src[pos];
        std::size_t p = pos + 1;
        while (p < m_src.size() && m_src[p] != quote) {
            p += m_src[p] == '\\' ? 2 : 1;
        }
        if (p >= m_src.size()) {
            unexpected_char(pos);
        }
        std::size_t line = m_line;
        std::string_view body(m_src.data() + pos + 1, p - pos - 1);
        m_line += count_lines(body);
        m_tokens.push_back(Token{Tok::String, unescape(body, line), line});
        return p + 1;
    }

    std::size_t op(std::size_t pos, std::vector<char>& brackets) {
        // Two-character operators are tried first, so "//" and "**" each become one token, not
        // two.
        static const char* const longer[] = {"//", "**", "==", "!=", ">=", "<="};
        for (const char* o : longer) {
            if (m_src.compare(pos, 2, o) == 0) {
                m_tokens.push_back(Token{Tok::Op, o, m_line});
                return pos + 2;
            }
        }
        char c = m_src[pos];
        // Any other byte, including the lead byte of a non-ASCII character, is unexpected.
        if (std::string_view("+-/*%~[](){}><=.:|,;").find(c) == std::string_view::npos) {
            unexpected_char(pos);
        }
        // Openers push the closer they need. A stray closer fails with "unexpected ')'", and a
        // mismatched one names the closer expected: "(]" gives "unexpected ']', expected ')'".
        if (c == '(' || c == '[' || c == '{') {
            brackets.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
        } else if (c == ')' || c == ']' || c == '}') {
            if (brackets.empty()) {
                syntax_error(fmt::format("unexpected '{}'", c), m_line);
            }
            if (brackets.back() != c) {
                syntax_error(fmt::format("unexpected '{}', expected '{}'", c, brackets.back()),
                             m_line);
            }
            brackets.pop_back();
        }
        m_tokens.push_back(Token{Tok::Op, std::string(1, c), m_line});
        return pos + 1;
    }

    std::string m_src;
    // 1-based line at the current scan position.
    std::size_t m_line = 1;
    std::vector<Token> m_tokens;
};

}  // namespace

// Positions and line counts all refer to the normalised text, not to the caller's source.
std::vector<Token> tokenize(std::string_view source) {
    return Lexer(normalise(source)).run();
}

// Wording matches the reference engine's parser messages; for Op the operator itself is the
// description.
std::string describe(Tok type, std::string_view op) {
    switch (type) {
        case Tok::Data:
            return "template data / text";
        case Tok::VarBegin:
            return "begin of print statement";
        case Tok::VarEnd:
            return "end of print statement";
        case Tok::BlockBegin:
            return "begin of statement block";
        case Tok::BlockEnd:
            return "end of statement block";
        case Tok::Name:
            return "name";
        case Tok::String:
            return "string";
        case Tok::Int:
            return "integer";
        case Tok::Float:
            return "float";
        case Tok::Op:
            return std::string(op);
        case Tok::Eof:
            return "end of template";
    }
    return "";
}

// A name describes itself, so an `endfor` token prints as "endfor"; other kinds use their generic
// wording.
std::string describe(const Token& token) {
    if (token.type == Tok::Name) {
        return token.text;
    }
    return describe(token.type, token.text);
}

}  // namespace vorl::jinja::detail
