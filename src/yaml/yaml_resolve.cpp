// YAML 1.1 implicit typing of plain scalars, shared by the reader (which
// turns plain scalars into values) and the writer (which must quote every
// text that would read back as something else).
//
// The rules are those of the common YAML 1.1 resolver, written out as small
// matchers instead of regular expressions: the reader calls them for every
// plain scalar, and most of them are rejected by their first character.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "yaml/yaml.h"

namespace vorl::yaml {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Sexagesimal groups `(:[0-5]?[0-9])+` starting at s[i] == ':'. Returns the
// index after the last group, or npos when the groups are malformed. A group
// is one digit, or two digits of which the first is 0-5; the character after
// a group is not a digit.
std::size_t skip_sexagesimal(std::string_view s, std::size_t i) {
    // Callers compare the returned index with the length, so text left after the groups is not a
    // failure here: is_float passes a view that ends at the dot.
    if (i >= s.size() || s[i] != ':') {
        return std::string_view::npos;
    }
    while (i < s.size() && s[i] == ':') {
        std::size_t j = i + 1;
        while (j < s.size() && is_digit(s[j])) {
            ++j;
        }
        std::size_t n = j - i - 1;
        // n counts the digits after this colon, and the inner loop takes every digit, so `:123`
        // gives n = 3 and fails. `:30` passes because its first digit is 3, `:60` fails on the 6,
        // and a bare `:` gives n = 0.
        if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) {
            return std::string_view::npos;
        }
        i = j;
    }
    return i;
}

std::size_t skip_sign(std::string_view s) {
    return (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
}

bool is_bool(std::string_view s) {
    // Only these 18 exact spellings count. Mixed case such as `yEs` and one-letter forms such as
    // `y` stay text.
    static constexpr std::string_view words[] = {"yes",  "Yes",  "YES",  "no",    "No",    "NO",
                                                 "true", "True", "TRUE", "false", "False", "FALSE",
                                                 "on",   "On",   "ON",   "off",   "Off",   "OFF"};
    for (std::string_view w : words) {
        if (s == w) {
            return true;
        }
    }
    return false;
}

bool is_null(std::string_view s) {
    // The empty text is null, so an empty plain value reads back as null.
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool is_int(std::string_view s) {
    // Forms are tried in order after an optional sign: binary `0b`, hex `0x`, a lone `0`, octal
    // with a leading 0, then decimal that may be followed by sexagesimal groups. Underscores may
    // stand wherever digits do, but the first decimal digit must be 1-9.
    std::size_t i = skip_sign(s);
    std::string_view r = s.substr(i);
    if (r.empty()) {
        return false;
    }
    // True only for a non-empty text in which every character passes pred. Because an empty rest
    // is refused, a lone `0` needs its own case below.
    auto all = [](std::string_view t, auto pred) {
        if (t.empty()) {
            return false;
        }
        for (char c : t) {
            if (!pred(c)) {
                return false;
            }
        }
        return true;
    };
    // `0b_` and `0x_` pass here, since underscores count as digits; int_value keeps them as text.
    // A bare `0b` is too short for this branch and then fails in the octal one.
    if (r.size() > 2 && r[0] == '0' && r[1] == 'b') {
        return all(r.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
    }
    if (r.size() > 2 && r[0] == '0' && r[1] == 'x') {
        return all(r.substr(2), [](char c) { return is_hex(c) || c == '_'; });
    }
    if (r == "0") {
        return true;
    }
    // A leading zero means octal: `017` and `0_7` match, `08` does not.
    if (r[0] == '0') {
        return all(r.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    }
    if (r[0] < '1' || r[0] > '9') {
        return false;
    }
    std::size_t j = 1;
    while (j < r.size() && (is_digit(r[j]) || r[j] == '_')) {
        ++j;
    }
    if (j == r.size()) {
        return true;
    }
    // Anything after the decimal run must be sexagesimal groups. For `1:30`, j = 1 and
    // skip_sexagesimal returns 4, the length; `1:60` and `1a` fail.
    return skip_sexagesimal(r, j) == r.size();
}

// `[eE][-+][0-9]+` up to the end.
bool is_exponent(std::string_view s) {
    // The sign is required and at least one digit must follow, so `e+3` passes while `e3` and `e+`
    // fail. Underscores are not allowed here.
    if (s.size() < 3 || (s[0] != 'e' && s[0] != 'E') || (s[1] != '-' && s[1] != '+')) {
        return false;
    }
    for (char c : s.substr(2)) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

bool is_digits_or_underscores(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c) && c != '_') {
            return false;
        }
    }
    return true;
}

bool is_float(std::string_view s) {
    // Not-a-number takes no sign: `-.nan` fails every branch below.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        return true;
    }
    // `.5`, `.5e+3`: a leading dot takes no sign.
    if (!s.empty() && s[0] == '.' && s.size() > 1 && is_digit(s[1])) {
        // For `.5e+3`, j runs over the `5` to index 2, and the rest `e+3` is an exponent.
        std::size_t j = 2;
        while (j < s.size() && (is_digit(s[j]) || s[j] == '_')) {
            ++j;
        }
        return j == s.size() || is_exponent(s.substr(j));
    }
    std::size_t i = skip_sign(s);
    std::string_view r = s.substr(i);
    // Infinity may carry a sign: `-.inf` and `+.Inf` match.
    if (r == ".inf" || r == ".Inf" || r == ".INF") {
        return true;
    }
    if (r.empty() || !is_digit(r[0])) {
        return false;
    }
    std::size_t j = 1;
    while (j < r.size() && (is_digit(r[j]) || r[j] == '_')) {
        ++j;
    }
    // For `1_0.`, j = 3 at the dot and k = 4 equals the length, so it is a float. `1.5x` fails
    // because `x` is no exponent.
    if (j < r.size() && r[j] == '.') {
        // `1.5`, `1_0.`, `1.5e+3`
        std::size_t k = j + 1;
        while (k < r.size() && (is_digit(r[k]) || r[k] == '_')) {
            ++k;
        }
        return k == r.size() || is_exponent(r.substr(k));
    }
    if (j < r.size() && r[j] == ':') {
        // `1:30.5`: the sexagesimal groups end at the dot.
        std::size_t k = j;
        while (k < r.size() && r[k] != '.') {
            ++k;
        }
        // k is the dot. With no dot there is no float, so `1:30` falls through to is_int. The
        // groups must end exactly at the dot: for `1:30.5`, k = 4 and skip_sexagesimal over `1:30`
        // from 1 returns 4.
        if (k == r.size() || skip_sexagesimal(r.substr(0, k), j) != k) {
            return false;
        }
        // The fraction may be empty, so `1:30.` is a float. No exponent is allowed after
        // sexagesimal groups.
        return is_digits_or_underscores(r.substr(k + 1));
    }
    // A run followed by anything else, such as `1e5`, is not a float: an exponent is only taken
    // after a dot.
    return false;
}

bool is_timestamp(std::string_view s) {
    // Takes at most max digits from i, moves i past them, and fails when fewer than min were
    // taken. A digit beyond max stays for the next check, so a five-digit year fails the `-` test.
    auto digit_run = [&](std::size_t& i, std::size_t min, std::size_t max) {
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i]) && i - start < max) {
            ++i;
        }
        return i - start >= min;
    };
    // Exactly `YYYY-MM-DD` with two-digit month and day is a timestamp by itself. Shorter dates
    // such as `2001-1-1` pass only with the time part below.
    if (s.size() == 10) {
        bool plain_date = true;
        for (std::size_t k = 0; k < 10; ++k) {
            bool dash = (k == 4 || k == 7);
            if (dash ? s[k] != '-' : !is_digit(s[k])) {
                plain_date = false;
                break;
            }
        }
        if (plain_date) {
            return true;
        }
    }
    // The long form is a 4-digit year, then month and day of 1-2 digits, then `T`/`t` or a run of
    // spaces and tabs. Then come an hour of 1-2 digits, minutes and seconds of 2, and an optional
    // fraction. It ends there, with `Z`, or with a `+`/`-` offset of 1-2 hour digits and an
    // optional `:mm`, as in `2001-12-14t21:59:43.10-05:00`.
    std::size_t i = 0;
    if (!digit_run(i, 4, 4) || i >= s.size() || s[i++] != '-') {
        return false;
    }
    if (!digit_run(i, 1, 2) || i >= s.size() || s[i++] != '-') {
        return false;
    }
    if (!digit_run(i, 1, 2) || i >= s.size()) {
        return false;
    }
    if (s[i] == 'T' || s[i] == 't') {
        ++i;
    } else if (s[i] == ' ' || s[i] == '\t') {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
            ++i;
        }
    } else {
        return false;
    }
    if (!digit_run(i, 1, 2) || i >= s.size() || s[i++] != ':') {
        return false;
    }
    if (!digit_run(i, 2, 2) || i >= s.size() || s[i++] != ':') {
        return false;
    }
    if (!digit_run(i, 2, 2)) {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
        }
    }
    if (i == s.size()) {
        return true;
    }
    // Blanks may come before the zone, as in `2001-12-14 21:59:43.10 -5`.
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
        ++i;
    }
    if (i < s.size() && s[i] == 'Z') {
        return i + 1 == s.size();
    }
    if (i >= s.size() || (s[i] != '-' && s[i] != '+')) {
        return false;
    }
    ++i;
    if (!digit_run(i, 1, 2)) {
        return false;
    }
    if (i < s.size() && s[i] == ':') {
        ++i;
        if (!digit_run(i, 2, 2)) {
            return false;
        }
    }
    return i == s.size();
}

std::string without_underscores(std::string_view s) {
    // Underscores are digit separators in ints and floats alike, so they are removed before any
    // conversion: `1_000` becomes `1000`.
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '_') {
            out.push_back(c);
        }
    }
    return out;
}

// Accumulates digits in `base`; false when the magnitude passes 2^64 - 1.
bool accumulate(std::string_view digits, unsigned base, unsigned __int128& value) {
    // The 128-bit accumulator cannot overflow before the check, because value is at most 2^64 - 1
    // going in and times 16 plus 15 stays far below 2^128. `| 0x20` lowercases letters, so `F` and
    // `f` both give 15.
    for (char c : digits) {
        unsigned d = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        value = value * base + d;
        if (value > std::numeric_limits<std::uint64_t>::max()) {
            return false;
        }
    }
    return true;
}

double approximate(std::string_view digits, unsigned base) {
    // Runs the same digit walk in double, and is used only once accumulate has overflowed. Past
    // 2^53 the result is rounded: `9999999999999999999999` gives about 1e22.
    double value = 0;
    for (char c : digits) {
        unsigned d = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        value = value * base + d;
    }
    return value;
}

Value signed_value(bool negative, unsigned __int128 magnitude) {
    // Picks the narrowest type. Non-negative values up to 2^63 - 1 are int64 and up to 2^64 - 1
    // uint64; negative ones down to -2^63 are int64, anything lower a negative double. For
    // `-9223372036854775808` the magnitude is 2^63 = int_max + 1, which becomes INT64_MIN.
    constexpr auto int_max = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude <= int_max) {
            return Value(std::int64_t(magnitude));
        }
        return Value(std::uint64_t(magnitude));
    }
    if (magnitude <= int_max + 1) {
        // Negated in 128 bits, since 2^63 has no int64 form to negate.
        return Value(std::int64_t(-static_cast<__int128>(magnitude)));
    }
    return Value(-double(std::uint64_t(magnitude)));
}

// The integer a text of the `int` form stands for. Empty digit strings
// (`0b_`) have no value: they stay text.
Value int_value(std::string_view text) {
    // The sign is checked after underscores are removed. Only `-` makes the value negative; a `+`
    // is just skipped by skip_sign.
    std::string s = without_underscores(text);
    bool negative = !s.empty() && s[0] == '-';
    std::string_view r(s);
    r.remove_prefix(skip_sign(r));
    unsigned base = 10;
    if (r == "0") {
        return Value(std::int64_t(0));
    }
    if (r.substr(0, 2) == "0b") {
        base = 2;
        r.remove_prefix(2);
    } else if (r.substr(0, 2) == "0x") {
        base = 16;
        r.remove_prefix(2);
    } else if (!r.empty() && r[0] == '0') {
        base = 8;
    } else if (r.find(':') != std::string_view::npos) {
        unsigned __int128 total = 0;
        bool fits = true;
        double approx = 0;
        while (!r.empty()) {
            std::size_t colon = r.find(':');
            std::string_view part = r.substr(0, colon);
            unsigned __int128 v = 0;
            fits = fits && accumulate(part, 10, v);
            total = total * 60 + v;
            fits = fits && total <= std::numeric_limits<std::uint64_t>::max();
            approx = approx * 60 + approximate(part, 10);
            // The last part has no colon after it, and the empty view ends the loop.
            r = colon == std::string_view::npos ? std::string_view() : r.substr(colon + 1);
        }
        return fits ? signed_value(negative, total) : Value(negative ? -approx : approx);
    }
    // A prefix with no digits reaches here, such as `0x_`, which is `0x` once the underscores are
    // gone.
    if (r.empty()) {
        return Value(std::string(text));
    }
    unsigned __int128 magnitude = 0;
    // Past 2^64 - 1 the magnitude is rounded into a double instead.
    if (!accumulate(r, base, magnitude)) {
        double approx = approximate(r, base);
        return Value(negative ? -approx : approx);
    }
    return signed_value(negative, magnitude);
}

double parse_decimal(std::string_view s) {
    // from_chars leaves value untouched on a range error, so strtod is asked for the out-of-range
    // result: HUGE_VAL on overflow. Callers strip the sign first, since from_chars takes no `+`.
    double value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return std::strtod(std::string(s).c_str(), nullptr);
    }
    (void)ptr;
    return value;
}

Value float_value(std::string_view text) {
    // Lowercasing lets one comparison serve `.INF`, `.Inf` and `.inf`, and turns `E` exponents
    // into `e`.
    std::string s = without_underscores(text);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    bool negative = !s.empty() && s[0] == '-';
    std::string_view r(s);
    r.remove_prefix(skip_sign(r));
    double value = 0;
    if (r == ".inf") {
        value = std::numeric_limits<double>::infinity();
    } else if (r == ".nan") {
        // NaN is returned at once, so no sign is ever applied to it.
        return Value(std::numeric_limits<double>::quiet_NaN());
    } else if (r.find(':') != std::string_view::npos) {
        // Summed from the last part up, as the reference loader does, so
        // that the rounding is the same.
        double base = 1;
        // For `1:30.5`, 30.5 * 1 is added first and then 1 * 60, giving 90.5. The sign is applied
        // after the loop.
        while (!r.empty()) {
            std::size_t colon = r.rfind(':');
            std::string_view part = colon == std::string_view::npos ? r : r.substr(colon + 1);
            value += parse_decimal(part) * base;
            base *= 60;
            r = colon == std::string_view::npos ? std::string_view() : r.substr(0, colon);
        }
    } else {
        value = parse_decimal(r);
    }
    return Value(negative ? -value : value);
}

}  // namespace

ScalarType resolve(std::string_view s) {
    // Dispatching on the first character settles most texts in one switch. Anything not starting
    // with a bool or null letter, `~`, `<`, `=`, a sign, a dot or a digit is a string at once.
    if (s.empty()) {
        return ScalarType::Null;
    }
    switch (s[0]) {
        case 'y':
        case 'Y':
        case 'n':
        case 'N':
        case 't':
        case 'T':
        case 'f':
        case 'F':
        case 'o':
        case 'O':
            // No bool or null word is longer than 5 characters (`false`), so longer texts skip the
            // word lists.
            if (s.size() > 5) {
                return ScalarType::Str;
            }
            if (is_bool(s)) {
                return ScalarType::Bool;
            }
            if (is_null(s)) {
                return ScalarType::Null;
            }
            return ScalarType::Str;
        case '~':
            return s.size() == 1 ? ScalarType::Null : ScalarType::Str;
        case '<':
            return s == "<<" ? ScalarType::Merge : ScalarType::Str;
        case '=':
            return s.size() == 1 ? ScalarType::Value : ScalarType::Str;
        // A text matching no number form is tried as a timestamp. `2001-12-14` fails both number
        // matchers at its first `-`.
        case '-':
        case '+':
        case '.':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (is_float(s)) {
                return ScalarType::Float;
            }
            if (is_int(s)) {
                return ScalarType::Int;
            }
            if (is_timestamp(s)) {
                return ScalarType::Timestamp;
            }
            return ScalarType::Str;
        default:
            return ScalarType::Str;
    }
}

Value plain_scalar_value(std::string_view s) {
    // Timestamps, merge keys, `=` and strings all stay as their text. Only null, bool, int and
    // float become other values.
    switch (resolve(s)) {
        case ScalarType::Null:
            return Value(nullptr);
        case ScalarType::Bool:
            // A Bool text has at least 2 characters, so s[1] exists. True words start with y or t,
            // or are `on` in some case; `off` also starts with o but has f second.
            return Value(s[0] == 'y' || s[0] == 'Y' || s[0] == 't' || s[0] == 'T' ||
                         ((s[0] == 'o' || s[0] == 'O') && (s[1] == 'n' || s[1] == 'N')));
        case ScalarType::Int:
            return int_value(s);
        case ScalarType::Float:
            return float_value(s);
        default:
            return Value(std::string(s));
    }
}

// Python's repr of a float: the shortest digits that read back to the same
// double, in positional form for exponents -5 < e < 16, else in exponent
// form with at least two exponent digits.
std::string float_text(double value) {
    // Take 1234.5: its scientific form is `1.2345e+03`, so digits are `12345`, the exponent 3 and
    // decpt 4, and the point goes after four digits.
    if (std::isnan(value)) {
        return ".nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? ".inf" : "-.inf";
    }
    char buf[64];
    // Scientific form without a precision gives the shortest digits that read back to the same
    // double.
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, std::size_t(result.ptr - buf));
    std::string out;
    if (sci[0] == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars takes no leading `+`, so it is removed; a `-` is read as part of the number.
    if (exp_text[0] == '+') {
        exp_text.remove_prefix(1);
    }
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // decpt is where the point falls, counted from the first digit. Exponent -1 (0.1) gives 0;
    // exponent 2 (100.0) gives 3.
    int decpt = exponent + 1;
    auto ndigits = int(digits.size());
    // Exponent form is used for exponents of -5 or less, or 16 or more: 1e-05 becomes `1.0e-05`,
    // and 1e16 becomes `1.0e+16`.
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (ndigits > 1) {
            out += '.';
            out.append(digits, 1);
        } else {
            out += ".0";
        }
        out += exponent < 0 ? "e-" : "e+";
        int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) {
            out += '0';
        }
        out += std::to_string(magnitude);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(std::size_t(-decpt), '0');
        out += digits;
    } else if (decpt >= ndigits) {
        out += digits;
        out.append(std::size_t(decpt - ndigits), '0');
        out += ".0";
    } else {
        out.append(digits, 0, std::size_t(decpt));
        out += '.';
        out.append(digits, std::size_t(decpt));
    }
    return out;
}

Value tagged_scalar(std::string_view tag, std::string_view text) {
    // An empty text gets no text entry, and as_tagged_scalar reads such a one-entry object back
    // with an empty text.
    Value v = Value::object();
    v[std::string(TAG_KEY)] = std::string(tag);
    if (!text.empty()) {
        v[std::string(TAG_TEXT_KEY)] = std::string(text);
    }
    return v;
}

std::optional<TaggedScalar> as_tagged_scalar(const Value& value) {
    // Only an object of one or two entries with a string tag entry qualifies. With two entries,
    // the other must be the text entry and a string, so any other key refuses it.
    if (!value.is_object() || value.empty() || value.size() > 2) {
        return std::nullopt;
    }
    auto tag = value.find(TAG_KEY);
    if (tag == value.end() || !tag->is_string()) {
        return std::nullopt;
    }
    TaggedScalar result{tag->get<std::string>(), {}};
    if (value.size() == 2) {
        auto text = value.find(TAG_TEXT_KEY);
        if (text == value.end() || !text->is_string()) {
            return std::nullopt;
        }
        result.text = text->get<std::string>();
    }
    return result;
}

}  // namespace vorl::yaml
