// Python's two text formatting mini-languages: str.format with the layout
// after a field's colon (fill, alignment, sign, width, precision, type), and
// printf-style `text % values`.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "jinja/builtins.h"
#include "jinja/text.h"
#include "support/utf8.h"

namespace vorl::jinja::detail {

namespace {

// Reads an Int or Bool as a 64-bit integer, a Bool giving 0 or 1. An undefined argument reports
// itself through fail_undefined, and any other type is a Type error. percent_format uses it for a
// width given as '*'.
std::int64_t int_value(const Obj& arg) {
    if (arg.type == Type::Int) {
        return arg.i;
    }
    if (arg.type == Type::Bool) {
        return arg.b;
    }
    if (arg.is_undefined()) {
        fail_undefined(arg);
    }
    fail(Error::Kind::Type,
         fmt::format("'{}' object cannot be interpreted as an integer", type_name(arg)));
}

// One parsed layout, filled either by parse_layout from the text after a field's colon or by
// percent_format from its flags, and read by pad_to and format_number. The defaults mean "not
// given": align '\0' lets the caller choose the alignment, sign '-' marks only negatives, width -1
// means no padding, precision -1 means none, and type '\0' means no presentation type.
struct FieldLayout {
    char fill = ' ';
    char align = '\0';
    char sign = '-';
    bool alt = false;
    bool zero = false;
    int width = -1;
    char grouping = 0;  // ',' or '_' between groups of three digits
    int precision = -1;
    char type = '\0';
};

// Pads body with the fill character up to layout.width, counting width in code points rather than
// bytes so a multibyte character takes one column. A body already at or beyond the width, or a
// negative width, comes back unchanged; nothing is ever cut. default_align applies when the layout
// names no alignment.
std::string pad_to(std::string body, const FieldLayout& layout, char default_align) {
    std::int64_t len = code_points(body);
    if (layout.width < 0 || len >= layout.width) {
        return body;
    }
    // The width is checked against the output size limit before any padding string is allocated.
    check_size(static_cast<std::size_t>(layout.width));
    std::size_t marg = static_cast<std::size_t>(layout.width - len);
    char align = layout.align ? layout.align : default_align;
    std::string fill(1, layout.fill);
    if (align == '<') {
        return body + std::string(marg, layout.fill);
    }
    if (align == '>') {
        return std::string(marg, layout.fill) + body;
    }
    // Centering puts the smaller half on the left: width 6 around "abc" leaves a margin of 3,
    // split 1 left and 2 right.
    if (align == '^') {
        return std::string(marg / 2, layout.fill) + body +
               std::string(marg - marg / 2, layout.fill);
    }
    // '=': padding after the sign.
    std::size_t at = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    // Any other alignment, that is '=', puts the fill after a leading sign: "-42" at width 6 with
    // fill '0' becomes "-00042", and a body with no sign is padded at the front.
    body.insert(at, marg, layout.fill);
    return body;
}

// Walks the digits backwards, adding the separator before every third digit after the first, then
// reverses the result: "1234567" with ',' gives "1,234,567", and three or fewer digits come back
// without a separator. The input is expected to hold digits only.
std::string group_thousands(const std::string& digits, char separator) {
    std::string out;
    int n = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (n > 0 && n % 3 == 0) {
            out += separator;
        }
        out += *it;
        ++n;
    }
    return {out.rbegin(), out.rend()};
}

// Formats an Int, Bool or Float per layout. It builds the unsigned body first, then prepends the
// sign and pads; integers with an integer code take the exact integer path, and everything else,
// including integers with a float code such as 'f' or '%', goes through a double.
std::string format_number(const Obj& value, const FieldLayout& layout) {
    char type = layout.type;
    bool is_int = value.type == Type::Int || value.type == Type::Bool;
    std::string_view known = is_int ? std::string_view("bcdoxXneEfFgG%") : "neEfFgG%";
    // Integers accept both integer and float codes, floats only float codes; an unknown code is a
    // Value error before any conversion.
    if (type != '\0' && known.find(type) == std::string_view::npos) {
        fail(Error::Kind::Value, fmt::format("Unknown format code '{}' for object of type '{}'",
                                             type, is_int ? "int" : "float"));
    }
    std::int64_t iv = value.type == Type::Bool ? value.b : value.i;
    double fv = is_int ? static_cast<double>(iv) : value.f;
    std::string body;
    bool negative;
    if (is_int && (type == '\0' || type == 'd' || type == 'x' || type == 'X' || type == 'o' ||
                   type == 'b' || type == 'n' || type == 'c')) {
        negative = iv < 0;
        // The magnitude is taken in unsigned arithmetic, so the most negative 64-bit value still
        // has a magnitude, 2^63, and the sign is added separately at the end.
        unsigned long long mag = negative ? 0ull - static_cast<unsigned long long>(iv)
                                          : static_cast<unsigned long long>(iv);
        switch (type) {
            case 'x':
                body = fmt::format("{:x}", mag);
                // The alternate prefix sits on the magnitude, so the sign lands before it: -255
                // with "#x" becomes "-0xff".
                if (layout.alt) {
                    body = "0x" + body;
                }
                break;
            case 'X':
                body = fmt::format("{:X}", mag);
                if (layout.alt) {
                    body = "0X" + body;
                }
                break;
            case 'o':
                body = fmt::format("{:o}", mag);
                if (layout.alt) {
                    body = "0o" + body;
                }
                break;
            case 'b':
                body = fmt::format("{:b}", mag);
                if (layout.alt) {
                    body = "0b" + body;
                }
                break;
            case 'c': {
                std::string one;
                // 'c' writes the code point iv as UTF-8 and returns at once, left-aligned by
                // default and with no sign or zero padding.
                utf8::append(one, static_cast<char32_t>(iv));
                return pad_to(one, layout, '<');
            }
            default:
                // No code, 'd' and 'n' all print plain decimal, with the grouping separator if one
                // was given.
                body = std::to_string(mag);
                if (layout.grouping) {
                    body = group_thousands(body, layout.grouping);
                }
        }
    } else {
        if (type == 'd' || type == 'x' || type == 'X' || type == 'o' || type == 'b' ||
            type == 'c') {
            fail(Error::Kind::Value, fmt::format("Unknown format code '{}' for object of type "
                                                 "'float'",
                                                 type));
        }
        // The sign comes from signbit so -0.0 keeps its minus; a NaN never gets one.
        negative = std::signbit(fv) && !std::isnan(fv);
        double mag = std::fabs(fv);
        int precision = layout.precision < 0 ? 6 : layout.precision;
        char buf[1024];
        // With neither a type nor a precision the number is spelled by float_repr; giving a
        // precision switches to the printf-style 'g' path below.
        if (type == '\0' && layout.precision < 0) {
            body = float_repr(mag);
        } else if (type == '%') {
            // Precision is capped at 300 so the longest fixed-point result fits buf: the largest
            // finite double has 309 integer digits, and with a point and 300 decimals that is 610
            // bytes. '%' multiplies by 100 first, so 0.25 with ".1%" gives "25.0%".
            std::snprintf(buf, sizeof buf, "%.*f", std::min(precision, 300), mag * 100);
            body = std::string(buf) + "%";
        } else if (std::isinf(mag) || std::isnan(mag)) {
            // Infinity and NaN are spelled here rather than by snprintf, upper-cased only for the
            // capital codes F, E and G.
            body = std::isnan(mag) ? "nan" : "inf";
            if (type == 'F' || type == 'E' || type == 'G') {
                body = py_upper(body);
            }
        } else {
            // No type and 'n' both map to printf's 'g'; the format built is, for example, "%#.*e"
            // when alt is set and the type is 'e'.
            char t = type == '\0' ? 'g' : type == 'n' ? 'g' : type;
            std::string f = std::string("%") + (layout.alt ? "#" : "") + ".*" + t;
            std::snprintf(buf, sizeof buf, f.c_str(), std::min(precision, 300), mag);
            body = buf;
            // Without a type the result must still read as a float: 2.0 with ".3" prints "2"
            // through %g and becomes "2.0".
            if (type == '\0' && body.find_first_of(".e") == std::string::npos) {
                body += ".0";
            }
        }
        if (layout.grouping) {
            // Grouping covers only the leading run of digits: "1234567.89" splits at index 7 into
            // "1,234,567" and ".89".
            std::size_t end = body.find_first_not_of("0123456789");
            body = group_thousands(body.substr(0, end), layout.grouping) +
                   (end == std::string::npos ? "" : body.substr(end));
        }
    }
    // A negative number always shows '-'; otherwise a '+' or ' ' in the layout's sign gives that
    // character, and the default '-' gives none.
    std::string sign = negative ? "-" : layout.sign == '+' ? "+" : layout.sign == ' ' ? " " : "";
    // The zero flag counts only without an explicit alignment; it then pads with '0' after the
    // sign, so -42 with "06" gives "-00042".
    if (layout.zero && !layout.align) {
        FieldLayout zero = layout;
        zero.fill = '0';
        zero.align = '=';
        return pad_to(sign + body, zero, '>');
    }
    return pad_to(sign + body, layout, '>');
}

// Parses the text after a field's colon in the order
// [[fill]align][sign][#][0][width][,|_][.precision][type], each part optional; anything left after
// the single type character is a Value error, so "10dd" fails.
FieldLayout parse_layout(std::string_view s) {
    FieldLayout layout;
    std::size_t k = 0;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
    // The second character is checked first so a fill may itself be an alignment character: "<<5"
    // means fill '<' and align '<', and "0=8" means fill '0'.
    if (s.size() >= 2 && is_align(s[1])) {
        layout.fill = s[0];
        layout.align = s[1];
        k = 2;
    } else if (!s.empty() && is_align(s[0])) {
        layout.align = s[0];
        k = 1;
    }
    if (k < s.size() && (s[k] == '+' || s[k] == '-' || s[k] == ' ')) {
        layout.sign = s[k++];
    }
    if (k < s.size() && s[k] == '#') {
        layout.alt = true;
        ++k;
    }
    // A '0' just before the width sets the zero flag and is not part of the width: "010" gives
    // zero padding to width 10.
    if (k < s.size() && s[k] == '0') {
        layout.zero = true;
        ++k;
    }
    std::size_t start = k;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
        ++k;
    }
    if (k > start) {
        // A width too long for int makes std::stoi throw; render reports that as a number beyond
        // the supported range.
        layout.width = std::stoi(std::string(s.substr(start, k - start)));
    }
    if (k < s.size() && (s[k] == ',' || s[k] == '_')) {
        layout.grouping = s[k];
        ++k;
    }
    if (k < s.size() && s[k] == '.') {
        start = ++k;
        while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
            ++k;
        }
        // A '.' must be followed by at least one digit.
        if (k == start) {
            fail(Error::Kind::Value, "Format specifier missing precision");
        }
        layout.precision = std::stoi(std::string(s.substr(start, k - start)));
    }
    if (k < s.size()) {
        layout.type = s[k++];
    }
    if (k < s.size()) {
        fail(Error::Kind::Value, "Invalid format specifier");
    }
    return layout;
}

// format(value, layout) as Python's built-in format() does it.
std::string format_value(const Obj& value, std::string_view layout_text) {
    // An empty layout, as in "{}", gives the value's plain string form.
    if (layout_text.empty()) {
        return to_str(value);
    }
    FieldLayout layout = parse_layout(layout_text);
    if (value.is_number()) {
        return format_number(value, layout);
    }
    if (value.type == Type::Str) {
        if (layout.type != '\0' && layout.type != 's') {
            fail(Error::Kind::Value,
                 fmt::format("Unknown format code '{}' for object of type 'str'", layout.type));
        }
        std::string text = *value.s;
        // For strings the precision is a maximum length in code points, applied before padding:
        // "héllo" with ".2" gives "hé".
        if (layout.precision >= 0) {
            text = std::string(utf8::prefix(text, static_cast<std::size_t>(layout.precision)));
        }
        return pad_to(text, layout, '<');
    }
    // Any other type, even with only a width, is a Type error.
    fail(Error::Kind::Type,
         fmt::format("unsupported format string passed to {}.__format__", type_name(value)));
}

}  // namespace

// Expands a str.format template held in self.s against positional and keyword args, copying text
// through, turning "{{" and "}}" into single braces, and replacing each field with the formatted
// value it names.
Obj str_format(const Obj& self, Args& args) {
    const std::string& f = *self.s;
    std::string out;
    std::size_t auto_index = 0;
    for (std::size_t k = 0; k < f.size(); ++k) {
        char c = f[k];
        if (c == '}') {
            if (k + 1 < f.size() && f[k + 1] == '}') {
                out += '}';
                ++k;
                continue;
            }
            // A '}' that is neither doubled nor closing a field is a Value error.
            fail(Error::Kind::Value, "Single '}' encountered in format string");
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (k + 1 < f.size() && f[k + 1] == '{') {
            out += '{';
            ++k;
            continue;
        }
        // A field ends at the first '}' after its '{', so a layout cannot itself contain braces.
        std::size_t close = f.find('}', k);
        if (close == std::string::npos) {
            fail(Error::Kind::Value, "Single '{' encountered in format string");
        }
        std::string field = f.substr(k + 1, close - k - 1);
        k = close;
        std::string layout;
        // The layout is everything after the first colon; a conversion is read only from the part
        // before it, and only the one character after '!' is used.
        std::size_t colon = field.find(':');
        if (colon != std::string::npos) {
            layout = field.substr(colon + 1);
            field = field.substr(0, colon);
        }
        char conversion = 0;
        std::size_t bang = field.find('!');
        if (bang != std::string::npos) {
            conversion = bang + 1 < field.size() ? field[bang + 1] : 0;
            field = field.substr(0, bang);
        }
        // The first part names the argument; attributes and items follow.
        std::size_t end = field.find_first_of(".[");
        std::string head = field.substr(0, end);
        Obj value;
        // An empty name takes the next positional argument; auto_index runs across every empty
        // field of the template, so "{} {}" reads arguments 0 and 1.
        if (head.empty()) {
            if (auto_index >= args.pos.size()) {
                fail(Error::Kind::Runtime,
                     fmt::format("Replacement index {} out of range for positional args tuple",
                                 auto_index));
            }
            value = args.pos[auto_index++];
        } else if (std::all_of(head.begin(), head.end(),
                               [](char d) { return d >= '0' && d <= '9'; })) {
            // A very long digit string makes std::stoul throw, which render turns into a Limit
            // error.
            std::size_t index = std::stoul(head);
            if (index >= args.pos.size()) {
                fail(Error::Kind::Runtime,
                     fmt::format("Replacement index {} out of range for positional args tuple",
                                 index));
            }
            value = args.pos[index];
        } else {
            // Every keyword argument is scanned, so if a name is given twice the later value is
            // used.
            bool found = false;
            for (auto& [name, v] : args.kw) {
                if (name == head) {
                    value = v;
                    found = true;
                }
            }
            if (!found) {
                fail(Error::Kind::Runtime, fmt::format("KeyError: {}", repr_str(head)));
            }
        }
        while (end != std::string::npos && end < field.size()) {
            if (field[end] == '.') {
                std::size_t next = field.find_first_of(".[", end + 1);
                // Python's own attribute lookup: no fallback to items.
                std::string attr = field.substr(end + 1, next - end - 1);
                Obj found = lookup_attribute(value, attr);
                if (found.is_undefined()) {
                    fail(Error::Kind::Type,
                         fmt::format("'{}' object has no attribute '{}'", type_name(value), attr));
                }
                value = found;
                end = next;
            } else {
                std::size_t close_br = field.find(']', end);
                std::string key = field.substr(end + 1, close_br - end - 1);
                // A key of digits only is an integer index and any other is a string key: "[1]"
                // reads index 1, while "[-1]" and "[a]" read the string keys "-1" and "a".
                bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char d) {
                    return d >= '0' && d <= '9';
                });
                value = subscript(value, digits ? Obj::integer(std::stoll(key)) : Obj::str(key));
                // Without a closing ']' end becomes npos, which ends the walk.
                end = close_br == std::string::npos ? close_br : close_br + 1;
            }
        }
        // An undefined result, such as a missing item, reports itself here rather than being
        // formatted.
        if (value.is_undefined()) {
            fail_undefined(value);
        }
        // 'r' and 'a' both give repr and 's' gives the plain string; any other conversion
        // character leaves the value as it is.
        if (conversion == 'r' || conversion == 'a') {
            value = Obj::str(repr(value));
        } else if (conversion == 's') {
            value = Obj::str(to_str(value));
        }
        out += format_value(value, layout);
        // The output size is checked after every field, so a huge width or a long run of fields
        // fails as the text grows.
        check_size(out.size());
    }
    return Obj::str(std::move(out));
}

// Applies the printf-style operator: each '%' spec takes its value from a named key of a dict,
// from the mapping itself, or from the next item of the arguments, and is converted with the same
// FieldLayout machinery as str.format.
std::string percent_format(const std::string& format, const Obj& args) {
    std::string out;
    Seq items;
    // As in Python, any argument with items (not a tuple) is taken as a
    // mapping: %(key)s looks into it and unused arguments are no error.
    bool mapping = args.type == Type::Dict || args.type == Type::List || args.is_undefined();
    // A tuple supplies its items one per spec; any other value is the only item.
    if (args.type == Type::Tuple) {
        items = *args.seq;
    } else {
        items.push_back(args);
    }
    std::size_t next = 0;
    for (std::size_t k = 0; k < format.size(); ++k) {
        char c = format[k];
        if (c != '%') {
            out += c;
            continue;
        }
        // A lone '%' at the end of the format is a Value error.
        if (++k >= format.size()) {
            fail(Error::Kind::Value, "incomplete format");
        }
        Obj value;
        bool have_value = false;
        if (format[k] == '(') {
            std::size_t close = format.find(')', k);
            if (close == std::string::npos) {
                fail(Error::Kind::Value, "incomplete format key");
            }
            // Keys need a real dict even though lists and undefined also count as mappings above.
            if (args.type != Type::Dict) {
                fail(Error::Kind::Type, "format requires a mapping");
            }
            const Obj* found =
                args.dict->find(std::string_view(format).substr(k + 1, close - k - 1));
            if (found == nullptr) {
                fail(Error::Kind::Runtime,
                     fmt::format("KeyError: {}", repr_str(format.substr(k + 1, close - k - 1))));
            }
            value = *found;
            have_value = true;
            // k moves past ')' so the flags are read from the next character.
            k = close + 1;
        }
        FieldLayout layout;
        // printf-style fields are right-aligned unless the '-' flag asks otherwise.
        layout.align = '>';
        for (; k < format.size(); ++k) {
            char flag = format[k];
            if (flag == '-') {
                layout.align = '<';
            } else if (flag == '+') {
                layout.sign = '+';
            } else if (flag == ' ') {
                // '+' wins over ' ' in either order, so "%+ d" and "% +d" both show '+'.
                if (layout.sign != '+') {
                    layout.sign = ' ';
                }
            } else if (flag == '#') {
                layout.alt = true;
            } else if (flag == '0') {
                layout.zero = true;
            } else {
                break;
            }
        }
        // Consumes the next item; running out is a Type error, and next is checked again at the
        // end for leftovers.
        auto take = [&]() -> Obj {
            if (next >= items.size()) {
                fail(Error::Kind::Type, "not enough arguments for format string");
            }
            return items[next++];
        };
        std::size_t start = k;
        if (k < format.size() && format[k] == '*') {
            // '*' takes the width from the next item, before the value itself; a negative width
            // then means no padding at all.
            layout.width = static_cast<int>(int_value(take()));
            ++k;
        } else {
            while (k < format.size() && std::isdigit(static_cast<unsigned char>(format[k]))) {
                ++k;
            }
            if (k > start) {
                layout.width = std::stoi(format.substr(start, k - start));
            }
        }
        if (k < format.size() && format[k] == '.') {
            start = ++k;
            while (k < format.size() && std::isdigit(static_cast<unsigned char>(format[k]))) {
                ++k;
            }
            // A '.' with no digits means precision 0, so "%.s" % "abc" gives an empty string.
            layout.precision = k > start ? std::stoi(format.substr(start, k - start)) : 0;
        }
        if (k >= format.size()) {
            fail(Error::Kind::Value, "incomplete format");
        }
        char type = format[k];
        // "%%" writes one '%' and takes no argument, even with flags or a width in between.
        if (type == '%') {
            out += '%';
            continue;
        }
        if (!have_value) {
            // With a mapping and no key, the whole mapping is the value: "%s" % {...} prints the
            // dict.
            value = mapping ? args : take();
        }
        // Left alignment wins over zero padding: "%-05d" % 3 gives "3" followed by four spaces.
        if (layout.align == '<') {
            layout.zero = false;
        }
        switch (type) {
            case 's':
            case 'r':
            case 'a': {
                std::string text = type == 's' ? to_str(value) : repr(value);
                // The precision cuts the text to that many code points before padding.
                if (layout.precision >= 0) {
                    text =
                        std::string(utf8::prefix(text, static_cast<std::size_t>(layout.precision)));
                }
                out += pad_to(text, layout, '>');
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'c': {
                if (value.is_undefined()) {
                    fail_undefined(value);
                }
                if (!value.is_number()) {
                    fail(Error::Kind::Type,
                         fmt::format("%{} format: a real number is required, not {}", type,
                                     type_name(value)));
                }
                Obj v = value;
                // Integer codes truncate a float toward zero, so "%d" % -2.7 gives "-2"; an
                // infinity or NaN is an Overflow error.
                if ((type == 'd' || type == 'i' || type == 'u' || type == 'x' || type == 'X' ||
                     type == 'o' || type == 'c') &&
                    v.type == Type::Float) {
                    if (!std::isfinite(v.f)) {
                        fail(Error::Kind::Overflow, "cannot convert float to integer");
                    }
                    v = Obj::integer(static_cast<std::int64_t>(std::trunc(v.f)));
                }
                if ((type == 'e' || type == 'E' || type == 'f' || type == 'F' || type == 'g' ||
                     type == 'G') &&
                    v.type != Type::Float) {
                    // Float codes read an Int or Bool as a double, True giving 1.0.
                    v = Obj::real(static_cast<double>(v.type == Type::Bool ? v.b : v.i));
                }
                FieldLayout s = layout;
                s.type = (type == 'i' || type == 'u') ? 'd' : type;
                if (s.type == 'd' || s.type == 'x' || s.type == 'X' || s.type == 'o') {
                    s.precision = -1;
                }
                // Integer codes and 'c' drop the precision, while float codes always carry one, 6
                // by default, so format_number takes its snprintf path and never float_repr.
                if (s.type != 'e' && s.type != 'E' && s.type != 'f' && s.type != 'F' &&
                    s.type != 'g' && s.type != 'G') {
                    s.precision = -1;
                } else if (s.precision < 0) {
                    s.precision = 6;
                }
                // Clearing the alignment lets format_number turn the zero flag into '0' fill after
                // the sign: "%05d" % -42 gives "-0042".
                if (s.zero) {
                    s.align = '\0';
                }
                out += format_number(v, s);
                break;
            }
            default:
                // Any other conversion character is a Value error naming the character, its byte
                // value in hex and its index in the format.
                fail(Error::Kind::Value,
                     fmt::format("unsupported format character '{}' (0x{:x}) at index {}", type,
                                 static_cast<int>(static_cast<unsigned char>(type)), k));
        }
        check_size(out.size());
    }
    // Leftover items are an error only without a mapping: "%s" % (1, 2) fails, while a dict with
    // unused keys does not.
    if (!mapping && next < items.size()) {
        fail(Error::Kind::Type, "not all arguments converted during string formatting");
    }
    return out;
}

}  // namespace vorl::jinja::detail
