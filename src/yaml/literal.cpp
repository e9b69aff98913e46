/*
 * Reads a literal expression of numbers, strings, True/False/None, lists, tuples and dicts into a
 * Value, or reports that the text is not one. parse() builds a Reader over the text and calls
 * document(). The reader descends recursively from read_value, and every step advances one shared
 * position, m_pos. Any mismatch throws NotALiteral, which parse() turns into std::nullopt, so a
 * partly read value is never returned. Tuples come out as arrays, mapping keys become text,
 * strings are decoded to UTF-8, and nesting depth is capped.
 */
#include "yaml/literal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/utf8.h"
#include "yaml/yaml.h"

namespace vorl::literal {

namespace {

// Each bracket level and each unary sign adds one to the depth through read_value(depth + 1), so
// both deep nesting and long runs like "-----1" are rejected past this bound.
constexpr int MAX_DEPTH = 500;

// Thrown inside the reader only; parse() turns it into "no literal".
struct NotALiteral {};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Letters map to 10..35 and anything else to 99, so a single `< base` or `>= base` test rejects
// non-digits for every base up to 16; for example 'g' gives 16 and fails hex.
int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 99;
}

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    // One value must use up the whole text apart from trailing blanks, so "1 2" or "[1] x" is not
    // a literal.
    Value document() {
        Value value = read_value(0);
        skip_space();
        if (m_pos != m_text.size()) {
            throw NotALiteral{};
        }
        return value;
    }

private:
    // Past the end this yields '\0', which no branch accepts as the start of a token, so lookahead
    // needs no separate bounds check.
    char peek(std::size_t ahead = 0) const {
        return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
    }
    bool at_end() const { return m_pos >= m_text.size(); }

    void skip_space() {
        while (!at_end()) {
            char c = m_text[m_pos];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++m_pos;
            } else if (c == '\\' && peek(1) == '\n') {
                // Backslash-newline counts as a blank between tokens.
                m_pos += 2;  // an explicit line joining
            } else {
                break;
            }
        }
    }

    void expect(char c) {
        skip_space();
        if (peek() != c) {
            throw NotALiteral{};
        }
        ++m_pos;
    }

    // Dispatches on the first non-blank character; the opening bracket is consumed here, before
    // the container reader is called.
    Value read_value(int depth) {
        if (depth > MAX_DEPTH) {
            throw NotALiteral{};
        }
        skip_space();
        const char c = peek();
        if (c == '[') {
            ++m_pos;
            return read_sequence(']', depth);
        }
        if (c == '(') {
            ++m_pos;
            return read_parenthesised(depth);
        }
        if (c == '{') {
            ++m_pos;
            return read_mapping(depth);
        }
        // The operand is read recursively, so "--5" gives 5; a sign before a string, list or
        // boolean such as "+True" is rejected because a boolean also counts as a number in Value.
        if (c == '+' || c == '-') {
            ++m_pos;
            Value number = read_value(depth + 1);
            if (!number.is_number() || number.is_boolean()) {
                throw NotALiteral{};
            }
            return c == '-' ? negate(number) : number;
        }
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
            return read_number();
        }
        // Tested before is_alpha so that r'x' or u"x" is read as a string and not as the name r or
        // u.
        if (c == '\'' || c == '"' || string_prefix_length() > 0) {
            return read_strings();
        }
        if (is_alpha(c)) {
            return read_name();
        }
        throw NotALiteral{};
    }

    // Works out the type of the result: "-9223372036854775808" reads as an unsigned 2^63, which
    // becomes int64 min exactly; a larger unsigned value and the negation of int64 min, which
    // int64 cannot hold, fall back to double.
    static Value negate(const Value& number) {
        if (number.is_number_float()) {
            return -number.get<double>();
        }
        if (number.is_number_unsigned()) {
            const std::uint64_t magnitude = number.get<std::uint64_t>();
            if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return -static_cast<std::int64_t>(magnitude);
            }
            if (magnitude ==
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                return std::numeric_limits<std::int64_t>::min();
            }
            return -static_cast<double>(magnitude);
        }
        const std::int64_t value = number.get<std::int64_t>();
        if (value == std::numeric_limits<std::int64_t>::min()) {
            return -static_cast<double>(value);
        }
        return -value;
    }

    // The opening bracket is already consumed. A trailing comma is allowed, so "[1,]" gives [1],
    // but "[,]" fails because ',' starts no value.
    Value read_sequence(char close, int depth) {
        Value items = Value::array();
        skip_space();
        if (peek() == close) {
            ++m_pos;
            return items;
        }
        while (true) {
            items.push_back(read_value(depth + 1));
            skip_space();
            if (peek() == ',') {
                ++m_pos;
                skip_space();
                if (peek() == close) {
                    ++m_pos;
                    return items;
                }
                continue;
            }
            if (peek() == close) {
                ++m_pos;
                return items;
            }
            throw NotALiteral{};
        }
    }

    // `()` and `(a, b)` are tuples; `(a)` is a itself.
    Value read_parenthesised(int depth) {
        // Trace "(1,)": first is 1, the comma is consumed, ')' follows, so rest is empty and the
        // result is [1]. For "(1, 2)" read_sequence reads 2 and the closing bracket.
        skip_space();
        if (peek() == ')') {
            ++m_pos;
            return Value::array();
        }
        Value first = read_value(depth + 1);
        skip_space();
        if (peek() == ')') {
            ++m_pos;
            return first;
        }
        expect(',');
        skip_space();
        // depth is passed unchanged because read_sequence already adds one for each item.
        Value rest = peek() == ')' ? (++m_pos, Value::array()) : read_sequence(')', depth);
        Value items = Value::array();
        items.push_back(std::move(first));
        for (Value& item : rest) {
            items.push_back(std::move(item));
        }
        return items;
    }

    // Assigning through map[key] means a repeated key overwrites the earlier value; {1: 'a', '1':
    // 'b'} gives one key "1" holding "b".
    Value read_mapping(int depth) {
        Value map = Value::object();
        skip_space();
        if (peek() == '}') {
            ++m_pos;
            return map;
        }
        while (true) {
            std::string key = key_text(read_value(depth + 1));
            expect(':');
            map[key] = read_value(depth + 1);
            skip_space();
            if (peek() == ',') {
                ++m_pos;
                skip_space();
                if (peek() == '}') {
                    ++m_pos;
                    return map;
                }
                continue;
            }
            if (peek() == '}') {
                ++m_pos;
                return map;
            }
            throw NotALiteral{};
        }
    }

    // Mapping keys are text; a scalar key becomes the text it is shown as.
    static std::string key_text(const Value& key) {
        // Integers print as decimal, so 0x10 as a key becomes "16"; floats go through
        // yaml::float_text.
        if (key.is_string()) {
            return key.get<std::string>();
        }
        if (key.is_boolean()) {
            return key.get<bool>() ? "True" : "False";
        }
        if (key.is_null()) {
            return "None";
        }
        if (key.is_number_float()) {
            return yaml::float_text(key.get<double>());
        }
        if (key.is_number()) {
            return key.dump();
        }
        throw NotALiteral{};  // a list or mapping cannot be a key
    }

    Value read_name() {
        const std::size_t start = m_pos;
        // Letters, digits and underscores form the name; only the six spellings below are known,
        // so names like nan or inf are rejected.
        while (!at_end() && (is_alpha(peek()) || is_digit(peek()))) {
            ++m_pos;
        }
        const std::string_view name = m_text.substr(start, m_pos - start);
        if (name == "True" || name == "true") {
            return true;
        }
        if (name == "False" || name == "false") {
            return false;
        }
        if (name == "None" || name == "null") {
            return Value();
        }
        throw NotALiteral{};
    }

    // Digits of one base with single `_` between them; the text without them.
    std::string read_digits(int base) {
        std::string digits;
        while (!at_end()) {
            const char c = peek();
            // An underscore is skipped only after a digit and before a digit of the base: "1_000"
            // yields "1000", while "1__0" stops at the first '_', which end_of_number then rejects
            // because '_' counts as a letter.
            if (c == '_' && !digits.empty() && digit_value(peek(1)) < base) {
                ++m_pos;
                continue;
            }
            if (digit_value(c) >= base) {
                break;
            }
            digits += c;
            ++m_pos;
        }
        return digits;
    }

    Value read_number() {
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' ||
                              peek(1) == 'O' || peek(1) == 'b' || peek(1) == 'B')) {
            // OR with 0x20 lowercases an ASCII letter, so 'X' becomes 'x' and one comparison
            // covers both cases.
            const char kind = static_cast<char>(peek(1) | 0x20);
            m_pos += 2;
            if (peek() == '_') {
                ++m_pos;  // 0x_ff is allowed
            }
            const int base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
            const std::string digits = read_digits(base);
            // A bare "0x" or "0b" has no digits and is not a number.
            if (digits.empty()) {
                throw NotALiteral{};
            }
            end_of_number();
            return integer(digits, base);
        }
        // Starts with a possibly empty digit run, so ".5" gives text ".5" and "1." gives "1.";
        // both are floats.
        std::string text = read_digits(10);
        bool is_float = false;
        if (peek() == '.') {
            is_float = true;
            ++m_pos;
            text += '.';
            text += read_digits(10);
        }
        if (peek() == 'e' || peek() == 'E') {
            const std::size_t mark = m_pos;
            std::string exponent = "e";
            ++m_pos;
            if (peek() == '+' || peek() == '-') {
                exponent += peek();
                ++m_pos;
            }
            const std::string digits = read_digits(10);
            // "1e" or "1e+" has no exponent digits and fails as a whole.
            if (digits.empty()) {
                m_pos = mark;
                throw NotALiteral{};
            }
            is_float = true;
            text += exponent + digits;
        }
        end_of_number();
        if (is_float) {
            errno = 0;
            return std::strtod(text.c_str(), nullptr);
        }
        // A decimal integer has no leading zero, unless it is all zeros.
        if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos) {
            throw NotALiteral{};
        }
        return integer(text, 10);
    }

    // A number runs into no letter or digit (`1abc`, `0x1g`, `1j` are not ours).
    void end_of_number() const {
        // Also rejects a second dot, so "1.2.3" and "0x1.5" are not literals.
        if (!at_end() && (is_alpha(peek()) || is_digit(peek()) || peek() == '.')) {
            throw NotALiteral{};
        }
    }

    static Value integer(const std::string& digits, int base) {
        std::uint64_t value = 0;
        bool overflow = false;
        for (char c : digits) {
            const std::uint64_t d = static_cast<std::uint64_t>(digit_value(c));
            // Tests before multiplying whether value * base + d would pass 2^64 - 1, so the
            // unsigned arithmetic never wraps.
            if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
                overflow = true;
                break;
            }
            value = value * base + d;
        }
        if (overflow) {
            // Beyond 64 bits the value is kept as the nearest float.
            double approximate = 0;
            // Recomputes from the first digit in double arithmetic; 2^64 written out in decimal
            // comes back as a double.
            for (char c : digits) {
                approximate = approximate * base + digit_value(c);
            }
            return approximate;
        }
        // Values that fit int64 are stored signed; only 2^63 .. 2^64 - 1 stay unsigned.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value);
        }
        return value;
    }

    // Length of an r/u prefix directly followed by a quote, else 0.
    std::size_t string_prefix_length() const {
        // At the end peek() gives '\0', which becomes ' ' here and matches nothing. Only
        // one-letter prefixes count, so b'x' or rb'x' falls through to read_name and fails.
        const char c = static_cast<char>(peek() | 0x20);
        if ((c == 'r' || c == 'u') && (peek(1) == '\'' || peek(1) == '"')) {
            return 1;
        }
        return 0;
    }

    // One or more adjacent string literals, joined.
    Value read_strings() {
        // Blanks between pieces are skipped, so 'a' "b" gives "ab"; each piece decides for itself
        // whether it is raw.
        std::string out;
        bool any = false;
        while (true) {
            skip_space();
            const std::size_t prefix = string_prefix_length();
            if (prefix == 0 && peek() != '\'' && peek() != '"') {
                break;
            }
            const bool raw = prefix > 0 && (peek() | 0x20) == 'r';
            m_pos += prefix;
            out += read_string(raw);
            any = true;
        }
        if (!any) {
            throw NotALiteral{};
        }
        return out;
    }

    std::string read_string(bool raw) {
        const char quote = peek();
        // For the empty string '' the third character is not a quote, so it is read as an opening
        // quote followed at once by the closing one.
        const bool triple = peek(1) == quote && peek(2) == quote;
        m_pos += triple ? 3 : 1;
        std::string out;
        while (true) {
            if (at_end()) {
                throw NotALiteral{};
            }
            const char c = peek();
            if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
                m_pos += triple ? 3 : 1;
                return out;
            }
            // Only triple-quoted strings may hold a raw newline.
            if (c == '\n' && !triple) {
                throw NotALiteral{};
            }
            if (c == '\\') {
                if (raw) {
                    // A raw string keeps the backslash; it still shields a quote.
                    out += c;
                    ++m_pos;
                    if (!at_end()) {
                        out += peek();
                        ++m_pos;
                    }
                    continue;
                }
                ++m_pos;
                read_escape(out);
                continue;
            }
            out += c;
            ++m_pos;
        }
    }

    void read_escape(std::string& out) {
        if (at_end()) {
            throw NotALiteral{};
        }
        const char c = peek();
        ++m_pos;
        switch (c) {
            // Backslash-newline inside a string drops both characters.
            case '\n':
                return;
            case '\\':
                out += '\\';
                return;
            case '\'':
                out += '\'';
                return;
            case '"':
                out += '"';
                return;
            case 'a':
                out += '\a';
                return;
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case 'v':
                out += '\v';
                return;
            case 'x':
                // \x takes exactly two hex digits and is written as a UTF-8 code point, so \xff
                // becomes two bytes, not one.
                utf8::append(out, hex_code(2));
                return;
            case 'u':
                append_code_point(out, hex_code(4));
                return;
            case 'U':
                append_code_point(out, hex_code(8));
                return;
            default:
                break;
        }
        // Up to three octal digits in all: "\101" gives 'A'; the highest, "\777", gives 511.
        if (c >= '0' && c <= '7') {
            char32_t code = static_cast<char32_t>(c - '0');
            for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i) {
                code = code * 8 + static_cast<char32_t>(peek() - '0');
                ++m_pos;
            }
            utf8::append(out, code);
            return;
        }
        // An unknown escape stands as written.
        out += '\\';
        out += c;
    }

    // The value goes out as YAML and JSON, which hold UTF-8 only: a
    // surrogate half (alone or paired) or a code beyond U+10FFFF has no
    // UTF-8 form.
    static void append_code_point(std::string& out, char32_t code) {
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            throw NotALiteral{};
        }
        utf8::append(out, code);
    }

    char32_t hex_code(int count) {
        char32_t code = 0;
        for (int i = 0; i < count; ++i) {
            const int d = digit_value(peek());
            if (at_end() || d >= 16) {
                throw NotALiteral{};
            }
            code = code * 16 + static_cast<char32_t>(d);
            ++m_pos;
        }
        return code;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

}  // namespace

// Only NotALiteral is caught here; any other exception leaves parse() unchanged.
std::optional<Value> parse(std::string_view text) {
    try {
        return Reader(text).document();
    } catch (const NotALiteral&) {
        return std::nullopt;
    }
}

}  // namespace vorl::literal
