// The filters on numbers: int, float, round and abs, with Python's grammar
// for numbers in text.

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "jinja/filters.h"
#include "jinja/text.h"

namespace vorl::jinja::detail {

namespace {

// Python's int(text, base) grammar: blanks around, a sign, digits with
// single underscores between them.
std::optional<std::int64_t> parse_int(std::string_view text, int base) {
    // Blanks are stripped first, so " 42 " reads as 42; the sign is taken next and applied only
    // after the magnitude has been parsed as unsigned.
    std::string t = py_strip(text, std::nullopt, true, true);
    std::size_t k = 0;
    bool negative = false;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) {
        negative = t[k] == '-';
        ++k;
    }
    // A prefix is skipped only when it matches the base, so "0x1f" with base 16 reads as 31, while
    // with base 10 the 'x' later fails the digit check.
    if (base == 16 && t.compare(k, 2, "0x") == 0) {
        k += 2;
    } else if (base == 8 && t.compare(k, 2, "0o") == 0) {
        k += 2;
    } else if (base == 2 && t.compare(k, 2, "0b") == 0) {
        k += 2;
    }
    std::string digits;
    bool last_digit = false;
    // Each character is lowered so 'A'..'Z' and 'a'..'z' both map to 10..35; anything else gets
    // 99, which is at least any base up to 36 and so is rejected.
    for (; k < t.size(); ++k) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t[k])));
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : 99;
        // An underscore is dropped only between a digit and a following non-underscore, so "1_000"
        // gives "1000" while "1__0", "_1" and "1_" all fail.
        if (c == '_' && last_digit && k + 1 < t.size() && t[k + 1] != '_') {
            last_digit = false;
            continue;
        }
        if (d >= base) {
            return std::nullopt;
        }
        digits += c;
        last_digit = true;
    }
    // A text holding only a sign or a prefix leaves digits empty and is rejected rather than read
    // as zero.
    if (digits.empty() || !last_digit) {
        return std::nullopt;
    }
    // errno is reset because strtoull only sets it on failure; the cap at INT64_MAX keeps the
    // later negation within range.
    errno = 0;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
    if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) {
        fail(Error::Kind::Overflow, "integer does not fit in 64 bits");
    }
    auto s = static_cast<std::int64_t>(v);
    return negative ? -s : s;
}

// Python's float(text) grammar.
std::optional<double> parse_float(std::string_view text) {
    // Blanks are stripped and one sign is kept in clean, so strtod applies the sign itself.
    std::string t = py_strip(text, std::nullopt, true, true);
    std::string clean;
    std::size_t k = 0;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) {
        clean += t[k++];
    }
    std::string rest = py_lower(t.substr(k));
    // The named values are matched without case and handed to strtod, which accepts these
    // spellings, so "-Infinity" gives negative infinity.
    if (rest == "inf" || rest == "infinity" || rest == "nan") {
        return std::strtod((clean + rest).c_str(), nullptr);
    }
    bool digits = false, dot = false, exp = false, prev_digit = false;
    // Only digits, the dot and the exponent are copied into clean and valid underscores are
    // dropped; any other character rejects the whole text. Example: "1_0.5e-3" becomes "10.5e-3".
    for (; k < t.size(); ++k) {
        char c = t[k];
        if (c >= '0' && c <= '9') {
            digits = true;
            prev_digit = true;
            clean += c;
        } else if (c == '_' && prev_digit && k + 1 < t.size() && t[k + 1] >= '0' &&
                   t[k + 1] <= '9') {
            // An underscore counts only between two digits; clearing prev_digit stops a second
            // underscore right after it, and "1._5" fails because the dot also clears it.
            prev_digit = false;
        } else if (c == '.' && !dot && !exp) {
            dot = true;
            prev_digit = false;
            clean += c;
        } else if ((c == 'e' || c == 'E') && digits && !exp) {
            // An exponent needs a digit before it and at least one digit after its optional sign,
            // so "e5", "1e" and "1e+" are all rejected.
            exp = true;
            prev_digit = false;
            clean += c;
            if (k + 1 < t.size() && (t[k + 1] == '+' || t[k + 1] == '-')) {
                clean += t[++k];
            }
            if (k + 1 >= t.size() || t[k + 1] < '0' || t[k + 1] > '9') {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    // A lone "." or a lone sign has no digits and is rejected; ".5" and "5." are accepted.
    if (!digits) {
        return std::nullopt;
    }
    return std::strtod(clean.c_str(), nullptr);
}

// Python's int(x) for the values the int filter sees; nullopt where Python
// raises TypeError or ValueError.
std::optional<std::int64_t> to_int(const Obj& value, int base) {
    switch (value.type) {
        case Type::Int:
            return value.i;
        // Bools count as 0 and 1, as in Python.
        case Type::Bool:
            return value.b ? 1 : 0;
        case Type::Float:
            // NaN gives nullopt, as Python's ValueError, while infinity and values from about
            // 9.2e18 up fail with Overflow, which keeps the cast to int64 within range.
            if (std::isnan(value.f)) {
                return std::nullopt;
            }
            if (std::isinf(value.f)) {
                fail(Error::Kind::Overflow, "cannot convert float infinity to integer");
            }
            if (std::fabs(value.f) >= 9.2e18) {
                fail(Error::Kind::Overflow, "integer does not fit in 64 bits");
            }
            // trunc drops the fraction toward zero, so 2.7 gives 2 and -2.7 gives -2.
            return static_cast<std::int64_t>(std::trunc(value.f));
        case Type::Str:
            // Strings use the caller's base; f_int passes 10 for every non-string value.
            return parse_int(*value.s, base);
        case Type::Undefined:
            fail_undefined(value);
        default:
            return std::nullopt;
    }
}

// Python's float(x) for the same values: numbers widen, strings follow parse_float, and other
// types give nullopt.
std::optional<double> to_float(const Obj& value) {
    switch (value.type) {
        case Type::Int:
            return static_cast<double>(value.i);
        case Type::Bool:
            return value.b ? 1.0 : 0.0;
        case Type::Float:
            return value.f;
        case Type::Str:
            return parse_float(*value.s);
        case Type::Undefined:
            fail_undefined(value);
        default:
            return std::nullopt;
    }
}

}  // namespace

Obj f_int(const Obj& value, Args& args) {
    Bound a = bind(args, {"default", "base"}, 0, "do_int");
    // base defaults to 10 and is range-checked only for strings, since no other value uses it.
    int base = static_cast<int>(int_arg(a[1], 10, "base"));
    if (value.type == Type::Str) {
        if (base < 2 || base > 36) {
            fail(Error::Kind::Value, "int() base must be >= 2 and <= 36, or 0");
        }
        if (auto v = parse_int(*value.s, base)) {
            return Obj::integer(*v);
        }
    } else if (auto v = to_int(value, 10)) {
        return Obj::integer(*v);
    }
    // "42.23" | int is 42, as the reference engine's second attempt gives.
    if (auto f = to_float(value)) {
        if (auto v = to_int(Obj::real(*f), 10)) {
            return Obj::integer(*v);
        }
    }
    // Without a default argument an unreadable value gives 0.
    return arg_or(a[0], Obj::integer(0));
}

Obj f_float(const Obj& value, Args& args) {
    Bound a = bind(args, {"default"}, 0, "do_float");
    if (auto f = to_float(value)) {
        return Obj::real(*f);
    }
    return arg_or(a[0], Obj::real(0.0));
}

Obj f_round(const Obj& value, Args& args) {
    Bound a = bind(args, {"precision", "method"}, 0, "do_round");
    // precision defaults to 0 and method to common; an unknown method fails before the value is
    // looked at.
    std::int64_t precision = int_arg(a[0], 0, "precision");
    std::string method = str_arg(a[1], "common");
    if (method != "common" && method != "ceil" && method != "floor") {
        fail(Error::Kind::Runtime, "method must be common, ceil or floor");
    }
    // For common, an undefined value is not singled out and fails the number check as a type error
    // instead.
    if (method != "common" && value.is_undefined()) {
        fail_undefined(value);
    }
    if (!value.is_number()) {
        fail(Error::Kind::Type,
             fmt::format("type {} doesn't define __round__ method", type_name(value)));
    }
    if (method == "common") {
        // Integers and bools keep an integer result under common; with precision 0 or more they
        // come back unchanged, a bool as 0 or 1.
        if (value.type != Type::Float) {
            if (precision >= 0) {
                return Obj::integer(value.type == Type::Bool ? value.b : value.i);
            }
            // Negative precision rounds to a power of ten: 1234 with -2 gives 12.34, then 12, then
            // 1200; nearbyint breaks ties to even in the default rounding mode, so 1250 gives
            // 1200.
            double scale = std::pow(10.0, static_cast<double>(-precision));
            double v = static_cast<double>(value.type == Type::Bool ? value.b : value.i);
            return Obj::integer(static_cast<std::int64_t>(std::nearbyint(v / scale) * scale));
        }
        // Infinities and NaN come back as they are; precision above 300 also returns the value,
        // and that cap means "%.300f" of the largest double, about 309 integer digits plus 300
        // decimals, fits in buf.
        if (!std::isfinite(value.f) || precision > 300) {
            return value;
        }
        if (precision < 0) {
            double scale = std::pow(10.0, static_cast<double>(-precision));
            return Obj::real(std::nearbyint(value.f / scale) * scale);
        }
        // Correctly rounded decimal text, halves to even, read back.
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), value.f);
        return Obj::real(std::strtod(buf, nullptr));
    }
    // ceil and floor always give a float, even for an int input. Example: 1.25 with precision 1
    // and ceil scales to 12.5, rounds up to 13 and gives 1.3.
    double v = value.type == Type::Float
                   ? value.f
                   : static_cast<double>(value.type == Type::Bool ? value.b : value.i);
    double scale = std::pow(10.0, static_cast<double>(precision));
    // Python's ceil and floor give integers, so there is no -0.0.
    double r = (method == "ceil" ? std::ceil(v * scale) : std::floor(v * scale)) + 0.0;
    return Obj::real(r / scale);
}

Obj f_abs(const Obj& value, Args& args) {
    bind(args, {}, 0, "abs");
    // Bools are treated as 0 or 1; INT64_MIN fails because its negation has no int64 value.
    if (value.type == Type::Int || value.type == Type::Bool) {
        std::int64_t v = value.type == Type::Bool ? value.b : value.i;
        if (v == INT64_MIN) {
            fail(Error::Kind::Overflow, "integer result does not fit in 64 bits");
        }
        return Obj::integer(v < 0 ? -v : v);
    }
    if (value.type == Type::Float) {
        return Obj::real(std::fabs(value.f));
    }
    fail(Error::Kind::Type, fmt::format("bad operand type for abs(): '{}'", type_name(value)));
}

}  // namespace vorl::jinja::detail
