// Filters and the global functions range(), dict() and namespace().

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "jinja/builtins.h"
#include "jinja/text.h"
#include "support/utf8.h"

namespace vorl::jinja::detail {

std::vector<std::optional<Obj>> bind(Args& args, std::initializer_list<const char*> names,
                                     std::size_t required, const char* function) {
    std::vector<std::optional<Obj>> out(names.size());
    if (args.pos.size() > names.size()) {
        fail(Error::Kind::Type, fmt::format("{}() takes {} positional arguments but {} were given",
                                            function, names.size(), args.pos.size()));
    }
    for (std::size_t k = 0; k < args.pos.size(); ++k) {
        out[k] = args.pos[k];
    }
    for (auto& [key, value] : args.kw) {
        std::size_t index = 0;
        for (const char* n : names) {
            if (key == n) {
                break;
            }
            ++index;
        }
        if (index == names.size()) {
            fail(Error::Kind::Type,
                 fmt::format("{}() got an unexpected keyword argument '{}'", function, key));
        }
        if (out[index]) {
            fail(Error::Kind::Type,
                 fmt::format("{}() got multiple values for argument '{}'", function, key));
        }
        out[index] = value;
    }
    for (std::size_t k = 0; k < required; ++k) {
        if (!out[k]) {
            fail(Error::Kind::Type, fmt::format("{}() missing 1 required positional argument: '{}'",
                                                function, *(names.begin() + k)));
        }
    }
    return out;
}

namespace {

using Bound = std::vector<std::optional<Obj>>;

Obj arg_or(const std::optional<Obj>& arg, Obj fallback) {
    return arg ? *arg : std::move(fallback);
}

std::int64_t int_arg(const std::optional<Obj>& arg, std::int64_t fallback, const char* what) {
    if (!arg) {
        return fallback;
    }
    if (arg->type == Type::Int) {
        return arg->i;
    }
    if (arg->type == Type::Bool) {
        return arg->b ? 1 : 0;
    }
    if (arg->is_undefined()) {
        fail_undefined(*arg);
    }
    fail(Error::Kind::Type, fmt::format("'{}' object cannot be interpreted as an integer ({})",
                                        type_name(*arg), what));
}

std::string str_arg(const std::optional<Obj>& arg, const char* fallback) {
    return arg ? to_str(*arg) : std::string(fallback);
}

std::string soft_str(const Obj& value) {
    return to_str(value);
}

// Sort and comparison key: texts compare without case unless asked.
Obj ignore_case(const Obj& value, bool case_sensitive) {
    if (!case_sensitive && value.type == Type::Str) {
        return Obj::str(py_lower(*value.s));
    }
    return value;
}

// The item found by a dotted attribute path such as "address.city" or "0".
Obj attr_path(const Obj& item, const Obj& attribute, const std::optional<Obj>& fallback) {
    Obj current = item;
    if (attribute.type == Type::Str) {
        std::string_view path = *attribute.s;
        std::size_t pos = 0;
        while (true) {
            std::size_t dot = path.find('.', pos);
            std::string part(
                path.substr(pos, dot == std::string_view::npos ? std::string::npos : dot - pos));
            bool digits = !part.empty() && std::all_of(part.begin(), part.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
            current = digits ? subscript(current, Obj::integer(std::stoll(part)))
                             : subscript(current, Obj::str(part));
            if (dot == std::string_view::npos) {
                break;
            }
            pos = dot + 1;
        }
    } else {
        current = subscript(current, attribute);
    }
    if (fallback && current.is_undefined()) {
        return *fallback;
    }
    return current;
}

Obj as_list(Seq items) {
    return Obj::list(std::move(items));
}

// ---------------------------------------------------------------- filters

Obj f_default(const Obj& value, Args& args) {
    Bound a = bind(args, {"default_value", "boolean"}, 0, "do_default");
    Obj fallback = arg_or(a[0], Obj::str(""));
    bool boolean = a[1] && truthy(*a[1]);
    if (value.is_undefined() || (boolean && !truthy(value))) {
        return fallback;
    }
    return value;
}

Obj f_lower(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_lower");
    return Obj::str(py_lower(soft_str(value)));
}

Obj f_upper(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_upper");
    return Obj::str(py_upper(soft_str(value)));
}

Obj f_capitalize(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_capitalize");
    return Obj::str(py_capitalize(soft_str(value)));
}

Obj f_title(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_title");
    // Words begin after runs of blanks, hyphens and opening brackets.
    std::u32string text = decode(soft_str(value));
    std::u32string out;
    bool start = true;
    for (char32_t c : text) {
        bool sep = py_isspace(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
        if (sep) {
            out += c;
            start = true;
            continue;
        }
        std::string one;
        utf8::append(one, c);
        out += decode(start ? py_upper(one) : py_lower(one));
        start = false;
    }
    return Obj::str(encode(out));
}

Obj f_replace(const Obj& value, Args& args) {
    Bound a = bind(args, {"old", "new", "count"}, 2, "do_replace");
    std::int64_t count = -1;
    if (a[2] && a[2]->type != Type::None) {
        count = int_arg(a[2], -1, "count");
    }
    return Obj::str(py_replace(soft_str(value), to_str(*a[0]), to_str(*a[1]), count));
}

Obj f_trim(const Obj& value, Args& args) {
    Bound a = bind(args, {"chars"}, 0, "do_trim");
    std::optional<std::string> chars;
    if (a[0] && a[0]->type != Type::None) {
        chars = to_str(*a[0]);
    }
    return Obj::str(py_strip(soft_str(value), chars, true, true));
}

Obj f_string(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_string");
    return Obj::str(soft_str(value));
}

// Python's int(text, base) grammar: blanks around, a sign, digits with
// single underscores between them.
std::optional<std::int64_t> parse_int(std::string_view text, int base) {
    std::string t = py_strip(text, std::nullopt, true, true);
    std::size_t k = 0;
    bool negative = false;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) {
        negative = t[k] == '-';
        ++k;
    }
    if (base == 16 && t.compare(k, 2, "0x") == 0) {
        k += 2;
    } else if (base == 8 && t.compare(k, 2, "0o") == 0) {
        k += 2;
    } else if (base == 2 && t.compare(k, 2, "0b") == 0) {
        k += 2;
    }
    std::string digits;
    bool last_digit = false;
    for (; k < t.size(); ++k) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t[k])));
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : 99;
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
    if (digits.empty() || !last_digit) {
        return std::nullopt;
    }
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
    std::string t = py_strip(text, std::nullopt, true, true);
    std::string clean;
    std::size_t k = 0;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) {
        clean += t[k++];
    }
    std::string rest = py_lower(t.substr(k));
    if (rest == "inf" || rest == "infinity" || rest == "nan") {
        return std::strtod((clean + rest).c_str(), nullptr);
    }
    bool digits = false, dot = false, exp = false, prev_digit = false;
    for (; k < t.size(); ++k) {
        char c = t[k];
        if (c >= '0' && c <= '9') {
            digits = true;
            prev_digit = true;
            clean += c;
        } else if (c == '_' && prev_digit && k + 1 < t.size() && t[k + 1] >= '0' &&
                   t[k + 1] <= '9') {
            prev_digit = false;
        } else if (c == '.' && !dot && !exp) {
            dot = true;
            prev_digit = false;
            clean += c;
        } else if ((c == 'e' || c == 'E') && digits && !exp) {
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
        case Type::Bool:
            return value.b ? 1 : 0;
        case Type::Float:
            if (std::isnan(value.f)) {
                return std::nullopt;
            }
            if (std::isinf(value.f)) {
                fail(Error::Kind::Overflow, "cannot convert float infinity to integer");
            }
            if (std::fabs(value.f) >= 9.2e18) {
                fail(Error::Kind::Overflow, "integer does not fit in 64 bits");
            }
            return static_cast<std::int64_t>(std::trunc(value.f));
        case Type::Str:
            return parse_int(*value.s, base);
        case Type::Undefined:
            fail_undefined(value);
        default:
            return std::nullopt;
    }
}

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

Obj f_int(const Obj& value, Args& args) {
    Bound a = bind(args, {"default", "base"}, 0, "do_int");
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
    return arg_or(a[0], Obj::integer(0));
}

Obj f_float(const Obj& value, Args& args) {
    Bound a = bind(args, {"default"}, 0, "do_float");
    if (auto f = to_float(value)) {
        return Obj::real(*f);
    }
    return arg_or(a[0], Obj::real(0.0));
}

Obj f_join(const Obj& value, Args& args) {
    Bound a = bind(args, {"d", "attribute"}, 0, "do_join");
    std::string sep = str_arg(a[0], "");
    std::string out;
    bool first = true;
    for (const Obj& item : iterate(value)) {
        if (!first) {
            out += sep;
        }
        first = false;
        append_str(out,
                   a[1] && a[1]->type != Type::None ? attr_path(item, *a[1], std::nullopt) : item);
        check_size(out.size());
    }
    return Obj::str(std::move(out));
}

Obj f_length(const Obj& value, Args& args) {
    bind(args, {}, 0, "sync_do_length");
    return Obj::integer(length(value));
}

Obj f_first(const Obj& value, Args& args) {
    bind(args, {}, 0, "sync_do_first");
    Seq items = iterate(value);
    if (items.empty()) {
        return Obj::undefined("No first item, sequence was empty.");
    }
    return items.front();
}

Obj f_last(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_last");
    if (!value.is_undefined() && value.type != Type::Str && !value.is_seq() &&
        value.type != Type::Dict) {
        fail(Error::Kind::Type, fmt::format("'{}' object is not reversible", type_name(value)));
    }
    Seq items = iterate(value);
    if (items.empty()) {
        return Obj::undefined("No last item, sequence was empty.");
    }
    return items.back();
}

Obj f_list(const Obj& value, Args& args) {
    bind(args, {}, 0, "sync_do_list");
    return as_list(iterate(value));
}

void sort_items(Seq& items, const std::function<Obj(const Obj&)>& key, bool reverse) {
    std::vector<std::pair<Obj, Obj>> keyed;
    keyed.reserve(items.size());
    for (const Obj& item : items) {
        keyed.emplace_back(key(item), item);
    }
    // Python's sort is stable and, reversed, keeps equal items in order.
    // Two undefined keys compare as equal, as they do in the reference
    // engine's sort; one undefined key against a value is an error.
    auto lt = [](const Obj& a, const Obj& b) {
        if (a.is_undefined() && b.is_undefined()) {
            return false;
        }
        return order(a, b, "<");
    };
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
        return reverse ? lt(y.first, x.first) : lt(x.first, y.first);
    });
    items.clear();
    for (auto& [k, v] : keyed) {
        items.push_back(std::move(v));
    }
}

Obj f_sort(const Obj& value, Args& args) {
    Bound a = bind(args, {"reverse", "case_sensitive", "attribute"}, 0, "do_sort");
    bool reverse = a[0] && truthy(*a[0]);
    bool case_sensitive = a[1] && truthy(*a[1]);
    Seq items = iterate(value);
    std::optional<Obj> attribute;
    if (a[2] && a[2]->type != Type::None) {
        attribute = *a[2];
    }
    if (attribute && attribute->type == Type::Str && attribute->s->find(',') != std::string::npos) {
        // Several attributes: compare by each in turn.
        std::vector<Obj> parts;
        for (const std::string& p : py_split(*attribute->s, std::string(","), -1, false)) {
            parts.push_back(Obj::str(py_strip(p, std::nullopt, true, true)));
        }
        sort_items(
            items,
            [&](const Obj& item) {
                Seq key;
                for (const Obj& p : parts) {
                    key.push_back(ignore_case(attr_path(item, p, std::nullopt), case_sensitive));
                }
                return Obj::list(std::move(key));
            },
            reverse);
        return as_list(std::move(items));
    }
    sort_items(
        items,
        [&](const Obj& item) {
            return ignore_case(attribute ? attr_path(item, *attribute, std::nullopt) : item,
                               case_sensitive);
        },
        reverse);
    return as_list(std::move(items));
}

Obj f_unique(const Obj& value, Args& args) {
    Bound a = bind(args, {"case_sensitive", "attribute"}, 0, "do_unique");
    bool case_sensitive = a[0] && truthy(*a[0]);
    Seq out, seen;
    for (const Obj& item : iterate(value)) {
        Obj key = ignore_case(
            a[1] && a[1]->type != Type::None ? attr_path(item, *a[1], std::nullopt) : item,
            case_sensitive);
        check_hashable(key);
        bool dup = false;
        for (const Obj& s : seen) {
            if (equals(s, key)) {
                dup = true;
                break;
            }
        }
        if (!dup) {
            seen.push_back(key);
            out.push_back(item);
        }
    }
    return as_list(std::move(out));
}

Obj f_reverse(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_reverse");
    if (value.type == Type::Str) {
        std::u32string text = decode(*value.s);
        std::reverse(text.begin(), text.end());
        return Obj::str(encode(text));
    }
    if (!value.is_seq() && value.type != Type::Dict && !value.is_undefined()) {
        fail(Error::Kind::Runtime, "argument must be iterable");
    }
    Seq items = iterate(value);
    std::reverse(items.begin(), items.end());
    return as_list(std::move(items));
}

Obj min_max(const Obj& value, Args& args, bool want_max) {
    Bound a = bind(args, {"case_sensitive", "attribute"}, 0, want_max ? "do_max" : "do_min");
    bool case_sensitive = a[0] && truthy(*a[0]);
    Seq items = iterate(value);
    if (items.empty()) {
        return Obj::undefined("No aggregated item, sequence was empty.");
    }
    auto key = [&](const Obj& item) {
        return ignore_case(
            a[1] && a[1]->type != Type::None ? attr_path(item, *a[1], std::nullopt) : item,
            case_sensitive);
    };
    std::size_t best = 0;
    Obj best_key = key(items[0]);
    for (std::size_t k = 1; k < items.size(); ++k) {
        Obj candidate = key(items[k]);
        if (want_max ? order(candidate, best_key, ">") : order(candidate, best_key, "<")) {
            best = k;
            best_key = candidate;
        }
    }
    return items[best];
}

Obj f_min(const Obj& value, Args& args) {
    return min_max(value, args, false);
}
Obj f_max(const Obj& value, Args& args) {
    return min_max(value, args, true);
}

Obj f_sum(const Obj& value, Args& args) {
    Bound a = bind(args, {"attribute", "start"}, 0, "sync_do_sum");
    Obj total = arg_or(a[1], Obj::integer(0));
    for (const Obj& item : iterate(value)) {
        total = add(total,
                    a[0] && a[0]->type != Type::None ? attr_path(item, *a[0], std::nullopt) : item);
    }
    return total;
}

Obj f_round(const Obj& value, Args& args) {
    Bound a = bind(args, {"precision", "method"}, 0, "do_round");
    std::int64_t precision = int_arg(a[0], 0, "precision");
    std::string method = str_arg(a[1], "common");
    if (method != "common" && method != "ceil" && method != "floor") {
        fail(Error::Kind::Runtime, "method must be common, ceil or floor");
    }
    if (method != "common" && value.is_undefined()) {
        fail_undefined(value);
    }
    if (!value.is_number()) {
        fail(Error::Kind::Type,
             fmt::format("type {} doesn't define __round__ method", type_name(value)));
    }
    if (method == "common") {
        if (value.type != Type::Float) {
            if (precision >= 0) {
                return Obj::integer(value.type == Type::Bool ? value.b : value.i);
            }
            double scale = std::pow(10.0, static_cast<double>(-precision));
            double v = static_cast<double>(value.type == Type::Bool ? value.b : value.i);
            return Obj::integer(static_cast<std::int64_t>(std::nearbyint(v / scale) * scale));
        }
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

Obj f_indent(const Obj& value, Args& args) {
    Bound a = bind(args, {"width", "first", "blank"}, 0, "do_indent");
    std::string indention;
    if (a[0] && a[0]->type == Type::Str) {
        indention = *a[0]->s;
    } else {
        std::int64_t width = int_arg(a[0], 4, "width");
        check_size(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)));
        indention.assign(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)), ' ');
    }
    bool first = a[1] && truthy(*a[1]);
    bool blank = a[2] && truthy(*a[2]);
    if (value.is_undefined()) {
        fail_undefined(value);
    }
    if (value.type != Type::Str) {
        fail(Error::Kind::Type,
             fmt::format("unsupported operand type(s) for +=: '{}' and 'str'", type_name(value)));
    }
    std::string s = *value.s + "\n";
    std::vector<std::string> lines = py_splitlines(s);
    std::string rv;
    if (blank) {
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (k > 0) {
                rv += "\n" + indention;
            }
            rv += lines[k];
        }
    } else {
        rv = lines.empty() ? "" : lines[0];
        for (std::size_t k = 1; k < lines.size(); ++k) {
            rv += "\n";
            if (!lines[k].empty()) {
                rv += indention;
            }
            rv += lines[k];
            check_size(rv.size());
        }
    }
    if (first) {
        rv = indention + rv;
    }
    return Obj::str(std::move(rv));
}

Obj f_center(const Obj& value, Args& args) {
    Bound a = bind(args, {"width"}, 0, "do_center");
    std::int64_t width = int_arg(a[0], 80, "width");
    std::string text = soft_str(value);
    std::int64_t len = code_points(text);
    if (width <= len) {
        return Obj::str(text);
    }
    check_size(static_cast<std::size_t>(width));
    std::int64_t marg = width - len;
    std::int64_t left = marg / 2 + (marg & width & 1);
    return Obj::str(std::string(static_cast<std::size_t>(left), ' ') + text +
                    std::string(static_cast<std::size_t>(marg - left), ' '));
}

Obj f_truncate(const Obj& value, Args& args) {
    Bound a = bind(args, {"length", "killwords", "end", "leeway"}, 0, "do_truncate");
    std::int64_t len = int_arg(a[0], 255, "length");
    bool killwords = a[1] && truthy(*a[1]);
    std::string end = str_arg(a[2], "...");
    std::int64_t leeway = a[3] && a[3]->type != Type::None ? int_arg(a[3], 5, "leeway") : 5;
    std::int64_t end_len = code_points(end);
    if (len < end_len) {
        fail(Error::Kind::Value, fmt::format("expected length >= {}, got {}", end_len, len));
    }
    if (leeway < 0) {
        fail(Error::Kind::Value, fmt::format("expected leeway >= 0, got {}", leeway));
    }
    if (length(value) <= len + leeway) {
        return value;
    }
    if (value.type != Type::Str) {
        fail(Error::Kind::Type,
             fmt::format("'{}' object has no attribute 'rsplit'", type_name(value)));
    }
    std::u32string s = decode(*value.s);
    std::u32string head = s.substr(0, static_cast<std::size_t>(len - end_len));
    if (!killwords) {
        std::size_t space = head.rfind(U' ');
        if (space != std::u32string::npos) {
            head = head.substr(0, space);
        }
    }
    return Obj::str(encode(head) + end);
}

Obj f_wordcount(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_wordcount");
    std::int64_t count = 0;
    bool in_word = false;
    for (char32_t c : decode(soft_str(value))) {
        bool w = is_word_char(c);
        if (w && !in_word) {
            ++count;
        }
        in_word = w;
    }
    return Obj::integer(count);
}

Obj f_format(const Obj& value, Args& args) {
    if (!args.pos.empty() && !args.kw.empty()) {
        fail(Error::Kind::Runtime,
             "can't handle positional and keyword arguments at the same time");
    }
    Obj params;
    if (!args.kw.empty()) {
        params = Obj::new_dict();
        for (auto& [k, v] : args.kw) {
            params.dict->set(Obj::str(k), v);
        }
    } else {
        params = Obj::tuple(args.pos);
    }
    return Obj::str(percent_format(soft_str(value), params));
}

Obj f_items(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_items");
    if (value.is_undefined()) {
        return Obj::list();
    }
    if (value.type != Type::Dict) {
        fail(Error::Kind::Type, "Can only get item pairs from a mapping.");
    }
    Seq out;
    for (const auto& [k, v] : value.dict->items) {
        out.push_back(Obj::tuple({k, v}));
    }
    return as_list(std::move(out));
}

Obj f_dictsort(const Obj& value, Args& args) {
    Bound a = bind(args, {"case_sensitive", "by", "reverse"}, 0, "do_dictsort");
    bool case_sensitive = a[0] && truthy(*a[0]);
    std::string by = str_arg(a[1], "key");
    bool reverse = a[2] && truthy(*a[2]);
    int pos;
    if (by == "key") {
        pos = 0;
    } else if (by == "value") {
        pos = 1;
    } else {
        fail(Error::Kind::Runtime, "You can only sort by either \"key\" or \"value\"");
    }
    if (value.is_undefined()) {
        fail_undefined(value);
    }
    if (value.type != Type::Dict) {
        fail(Error::Kind::Type,
             fmt::format("'{}' object has no attribute 'items'", type_name(value)));
    }
    Seq items;
    for (const auto& [k, v] : value.dict->items) {
        items.push_back(Obj::tuple({k, v}));
    }
    sort_items(
        items, [&](const Obj& item) { return ignore_case((*item.seq)[pos], case_sensitive); },
        reverse);
    return as_list(std::move(items));
}

Obj f_map(const Obj& value, Args& args) {
    Seq out;
    // A false value maps to nothing, whatever it is.
    if (!truthy(value)) {
        return as_list(std::move(out));
    }
    Seq items = iterate(value);
    if (args.pos.empty()) {
        std::optional<Obj> attribute, fallback;
        for (auto& [k, v] : args.kw) {
            if (k == "attribute") {
                attribute = v;
            } else if (k == "default") {
                fallback = v;
            } else if (attribute) {
                fail(Error::Kind::Runtime,
                     fmt::format("Unexpected keyword argument {}", repr_str(k)));
            }
        }
        if (!attribute) {
            fail(Error::Kind::Runtime, "map requires a filter argument");
        }
        for (const Obj& item : items) {
            out.push_back(
                attr_path(item, *attribute,
                          fallback && fallback->type != Type::None ? fallback : std::nullopt));
        }
        return as_list(std::move(out));
    }
    std::string name = to_str(args.pos[0]);
    Args rest{Seq(args.pos.begin() + 1, args.pos.end()), args.kw};
    for (const Obj& item : items) {
        Args copy = rest;
        out.push_back(call_filter(name, item, copy));
    }
    return as_list(std::move(out));
}

Obj select_reject(const Obj& value, Args& args, bool by_attr, bool keep) {
    if (!truthy(value)) {
        return Obj::list();
    }
    std::size_t off = by_attr ? 1 : 0;
    if (by_attr && args.pos.empty()) {
        fail(Error::Kind::Type, "Missing parameter for attribute name");
    }
    std::optional<std::string> test;
    if (args.pos.size() > off) {
        test = to_str(args.pos[off]);
    }
    Args rest{
        Seq(args.pos.begin() + static_cast<std::ptrdiff_t>(std::min(args.pos.size(), off + 1)),
            args.pos.end()),
        args.kw};
    Seq out;
    for (const Obj& item : iterate(value)) {
        Obj subject = by_attr ? attr_path(item, args.pos[0], std::nullopt) : item;
        bool result;
        if (test) {
            Args copy = rest;
            result = call_test(*test, subject, copy);
        } else {
            result = truthy(subject);
        }
        if (result == keep) {
            out.push_back(item);
        }
    }
    return as_list(std::move(out));
}

Obj f_select(const Obj& v, Args& a) {
    return select_reject(v, a, false, true);
}
Obj f_reject(const Obj& v, Args& a) {
    return select_reject(v, a, false, false);
}
Obj f_selectattr(const Obj& v, Args& a) {
    return select_reject(v, a, true, true);
}
Obj f_rejectattr(const Obj& v, Args& a) {
    return select_reject(v, a, true, false);
}

Obj f_batch(const Obj& value, Args& args) {
    Bound a = bind(args, {"linecount", "fill_with"}, 1, "do_batch");
    std::int64_t count = int_arg(a[0], 1, "linecount");
    Seq out, tmp;
    for (const Obj& item : iterate(value)) {
        if (static_cast<std::int64_t>(tmp.size()) == count) {
            out.push_back(Obj::list(std::move(tmp)));
            tmp.clear();
        }
        tmp.push_back(item);
    }
    if (!tmp.empty()) {
        if (a[1] && a[1]->type != Type::None) {
            while (static_cast<std::int64_t>(tmp.size()) < count) {
                tmp.push_back(*a[1]);
            }
        }
        out.push_back(Obj::list(std::move(tmp)));
    }
    return as_list(std::move(out));
}

Obj f_slice(const Obj& value, Args& args) {
    Bound a = bind(args, {"slices", "fill_with"}, 1, "sync_do_slice");
    std::int64_t slices = int_arg(a[0], 1, "slices");
    Seq seq = iterate(value);
    auto n = static_cast<std::int64_t>(seq.size());
    if (slices == 0) {
        fail(Error::Kind::ZeroDivision, "integer division or modulo by zero");
    }
    std::int64_t per = n / slices;
    std::int64_t extra = n % slices;
    if (per < 0 || (n % slices != 0 && (n % slices < 0) != (slices < 0))) {
        fail(Error::Kind::Value, "slices must be a positive number");
    }
    Seq out;
    std::int64_t offset = 0;
    for (std::int64_t k = 0; k < slices; ++k) {
        std::int64_t start = offset + k * per;
        if (k < extra) {
            ++offset;
        }
        std::int64_t end = offset + (k + 1) * per;
        Seq tmp;
        for (std::int64_t j = start; j < end && j < n; ++j) {
            tmp.push_back(seq[static_cast<std::size_t>(j)]);
        }
        if (a[1] && a[1]->type != Type::None && k >= extra) {
            tmp.push_back(*a[1]);
        }
        out.push_back(Obj::list(std::move(tmp)));
    }
    return as_list(std::move(out));
}

void json_text(std::string& out, const std::string& text) {
    out += '"';
    for (char32_t c : decode(text)) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            case '\'':
                out += "\\u0027";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    if (c >= 0x10000) {
                        char32_t v = c - 0x10000;
                        out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (v >> 10),
                                           0xdc00 + (v & 0x3ff));
                    } else {
                        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                    }
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void json_dump(std::string& out, const Obj& value, const std::optional<std::string>& indent,
               int level) {
    check_size(out.size());
    if (level > 200) {
        fail(Error::Kind::Limit, "the value nests too deeply to write as JSON");
    }
    auto newline = [&](int lvl) {
        if (indent) {
            out += '\n';
            for (int k = 0; k < lvl; ++k) {
                out += *indent;
            }
        }
    };
    const char* sep = indent ? "," : ", ";
    switch (value.type) {
        case Type::None:
            out += "null";
            return;
        case Type::Bool:
            out += value.b ? "true" : "false";
            return;
        case Type::Int:
            append_str(out, value);
            return;
        case Type::Float:
            if (std::isnan(value.f)) {
                out += "NaN";
            } else if (std::isinf(value.f)) {
                out += value.f < 0 ? "-Infinity" : "Infinity";
            } else {
                out += float_repr(value.f);
            }
            return;
        case Type::Str:
            json_text(out, *value.s);
            return;
        case Type::List:
        case Type::Tuple: {
            if (value.type == Type::List && value.view != 0) {
                fail(Error::Kind::Type,
                     fmt::format("Object of type {} is not JSON serializable", type_name(value)));
            }
            if (value.seq->empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const Obj& item : *value.seq) {
                if (!first) {
                    out += sep;
                }
                first = false;
                newline(level + 1);
                json_dump(out, item, indent, level + 1);
            }
            newline(level);
            out += ']';
            return;
        }
        case Type::Dict: {
            if (value.dict->items.empty()) {
                out += "{}";
                return;
            }
            // Sorted by the keys themselves, as Python sorts the items
            // (so 2 comes before 10, and mixed key types cannot be sorted),
            // then written as text.
            std::vector<const std::pair<Obj, Obj>*> sorted;
            for (const auto& item : value.dict->items) {
                sorted.push_back(&item);
            }
            std::stable_sort(sorted.begin(), sorted.end(), [](const auto* x, const auto* y) {
                return order(x->first, y->first, "<");
            });
            std::vector<std::pair<std::string, const Obj*>> members;
            for (const auto* item : sorted) {
                const Obj& k = item->first;
                std::string key;
                switch (k.type) {
                    case Type::Str:
                        key = *k.s;
                        break;
                    case Type::None:
                        key = "null";
                        break;
                    case Type::Bool:
                        key = k.b ? "true" : "false";
                        break;
                    case Type::Int:
                    case Type::Float:
                        key = to_str(k);
                        break;
                    default:
                        fail(Error::Kind::Type,
                             fmt::format("keys must be str, int, float, bool or None, not {}",
                                         type_name(k)));
                }
                members.emplace_back(std::move(key), &item->second);
            }
            out += '{';
            bool first = true;
            for (const auto& [k, v] : members) {
                if (!first) {
                    out += sep;
                }
                first = false;
                newline(level + 1);
                json_text(out, k);
                out += ": ";
                json_dump(out, *v, indent, level + 1);
            }
            newline(level);
            out += '}';
            return;
        }
        default:
            fail(Error::Kind::Type,
                 fmt::format("Object of type {} is not JSON serializable", type_name(value)));
    }
}

Obj f_tojson(const Obj& value, Args& args) {
    Bound a = bind(args, {"indent"}, 0, "do_tojson");
    std::optional<std::string> indent;
    if (a[0] && a[0]->type != Type::None) {
        if (a[0]->type == Type::Str) {
            indent = *a[0]->s;
        } else {
            indent = std::string(
                static_cast<std::size_t>(std::max<std::int64_t>(int_arg(a[0], 0, "indent"), 0)),
                ' ');
        }
    }
    std::string out;
    json_dump(out, value, indent, 0);
    return Obj::str(std::move(out));
}

Obj f_escape(const Obj& value, Args& args) {
    bind(args, {}, 0, "escape");
    std::string out;
    for (char c : soft_str(value)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return Obj::str(std::move(out));
}

Obj f_safe(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_mark_safe");
    return Obj::str(soft_str(value));
}

Obj f_attr(const Obj& value, Args& args) {
    Bound a = bind(args, {"name"}, 1, "do_attr");
    Obj attr = lookup_attribute(value, to_str(*a[0]));
    if (attr.is_undefined() && value.type == Type::Namespace) {
        return attr;
    }
    return attr.is_undefined()
               ? Obj::undefined(fmt::format("{} has no attribute {}",
                                            repr_str(object_type_repr(value)), repr(*a[0])))
               : attr;
}

// A (grouper, list) pair that also answers to those two names.
Obj group_tuple(const Obj& grouper, Seq items) {
    Obj t = Obj::tuple({grouper, Obj::list(std::move(items))});
    t.view = GROUP_VIEW;
    return t;
}

Obj f_groupby(const Obj& value, Args& args) {
    Bound a = bind(args, {"attribute", "default", "case_sensitive"}, 1, "sync_do_groupby");
    bool case_sensitive = a[2] && truthy(*a[2]);
    std::optional<Obj> fallback;
    if (a[1] && a[1]->type != Type::None) {
        fallback = *a[1];
    }
    Seq items = iterate(value);
    sort_items(
        items,
        [&](const Obj& item) {
            return ignore_case(attr_path(item, *a[0], fallback), case_sensitive);
        },
        false);
    Seq out;
    Obj current_key;
    Seq group;
    for (const Obj& item : items) {
        Obj key = ignore_case(attr_path(item, *a[0], fallback), case_sensitive);
        if (!group.empty() && !equals(key, current_key)) {
            Obj grouper = attr_path(group.front(), *a[0], fallback);
            out.push_back(group_tuple(grouper, std::move(group)));
            group.clear();
        }
        current_key = key;
        group.push_back(item);
    }
    if (!group.empty()) {
        Obj grouper = attr_path(group.front(), *a[0], fallback);
        out.push_back(group_tuple(grouper, std::move(group)));
    }
    return as_list(std::move(out));
}

const std::map<std::string_view, FilterFn>& filters() {
    static const std::map<std::string_view, FilterFn> table = {
        {"abs", f_abs},
        {"attr", f_attr},
        {"batch", f_batch},
        {"capitalize", f_capitalize},
        {"center", f_center},
        {"count", f_length},
        {"d", f_default},
        {"default", f_default},
        {"dictsort", f_dictsort},
        {"e", f_escape},
        {"escape", f_escape},
        {"first", f_first},
        {"float", f_float},
        {"forceescape", f_escape},
        {"format", f_format},
        {"groupby", f_groupby},
        {"indent", f_indent},
        {"int", f_int},
        {"items", f_items},
        {"join", f_join},
        {"last", f_last},
        {"length", f_length},
        {"list", f_list},
        {"lower", f_lower},
        {"map", f_map},
        {"max", f_max},
        {"min", f_min},
        {"reject", f_reject},
        {"rejectattr", f_rejectattr},
        {"replace", f_replace},
        {"reverse", f_reverse},
        {"round", f_round},
        {"safe", f_safe},
        {"select", f_select},
        {"selectattr", f_selectattr},
        {"slice", f_slice},
        {"sort", f_sort},
        {"string", f_string},
        {"sum", f_sum},
        {"title", f_title},
        {"tojson", f_tojson},
        {"trim", f_trim},
        {"truncate", f_truncate},
        {"unique", f_unique},
        {"upper", f_upper},
        {"wordcount", f_wordcount},
    };
    return table;
}

// ---------------------------------------------------------------- globals

Obj g_range(const Obj&, Args& args) {
    if (!args.kw.empty()) {
        fail(Error::Kind::Type, "range() takes no keyword arguments");
    }
    if (args.pos.empty() || args.pos.size() > 3) {
        fail(Error::Kind::Type,
             fmt::format("range expected at most 3 arguments, got {}", args.pos.size()));
    }
    std::vector<std::int64_t> v;
    for (std::size_t k = 0; k < args.pos.size(); ++k) {
        v.push_back(int_arg(args.pos[k], 0, "range"));
    }
    std::int64_t start = v.size() == 1 ? 0 : v[0];
    std::int64_t stop = v.size() == 1 ? v[0] : v[1];
    std::int64_t step = v.size() == 3 ? v[2] : 1;
    if (step == 0) {
        fail(Error::Kind::Value, "range() arg 3 must not be zero");
    }
    Seq out;
    for (std::int64_t x = start; step > 0 ? x < stop : x > stop; x += step) {
        if (out.size() >= 100'000) {
            fail(Error::Kind::Limit, "range too big, max length is 100000");
        }
        out.push_back(Obj::integer(x));
    }
    return as_list(std::move(out));
}

Obj g_dict(const Obj&, Args& args) {
    Obj d = Obj::new_dict();
    if (args.pos.size() > 1) {
        fail(Error::Kind::Type,
             fmt::format("dict expected at most 1 argument, got {}", args.pos.size()));
    }
    if (!args.pos.empty()) {
        const Obj& src = args.pos[0];
        if (src.type == Type::Dict) {
            d.dict->items = src.dict->items;
        } else {
            for (const Obj& pair : iterate(src)) {
                Seq kv = iterate(pair);
                if (kv.size() != 2) {
                    fail(Error::Kind::Value,
                         "dictionary update sequence element has the wrong length");
                }
                d.dict->set(kv[0], kv[1]);
            }
        }
    }
    for (auto& [k, v] : args.kw) {
        d.dict->set(Obj::str(k), v);
    }
    return d;
}

Obj g_namespace(const Obj& self, Args& args) {
    Obj ns = g_dict(self, args);
    ns.type = Type::Namespace;
    return ns;
}

Obj make_global(const char* name, Obj (*fn)(const Obj&, Args&)) {
    Obj o;
    o.type = Type::Method;
    o.fn = std::make_shared<Callable>(Callable{name, Obj{}, fn});
    return o;
}

}  // namespace

FilterFn find_filter(std::string_view name) {
    auto it = filters().find(name);
    return it == filters().end() ? nullptr : it->second;
}

Obj call_filter(std::string_view name, const Obj& value, Args& args) {
    FilterFn fn = find_filter(name);
    if (fn == nullptr) {
        fail(Error::Kind::Runtime, fmt::format("No filter named {} found.", repr_str(name)));
    }
    return fn(value, args);
}

Obj find_global(std::string_view name) {
    static const Obj range = make_global("range", g_range);
    static const Obj dict = make_global("dict", g_dict);
    static const Obj ns = make_global("namespace", g_namespace);
    if (name == "range") {
        return range;
    }
    if (name == "dict") {
        return dict;
    }
    if (name == "namespace") {
        return ns;
    }
    return Obj{};
}

Obj call_value(const Obj& callee, Args& args) {
    if (callee.type == Type::Method) {
        return callee.fn->call(callee.fn->self, args);
    }
    if (callee.is_undefined()) {
        fail_undefined(callee);
    }
    fail(Error::Kind::Type, fmt::format("'{}' object is not callable", type_name(callee)));
}

}  // namespace vorl::jinja::detail
