// The filters on texts: case, blanks, layout, escaping and formatting.

#include <fmt/format.h>

#include <algorithm>

#include "jinja/filters.h"
#include "jinja/text.h"
#include "support/utf8.h"

namespace vorl::jinja::detail {

Obj f_default(const Obj& value, Args& args) {
    Bound a = bind(args, {"default_value", "boolean"}, 0, "do_default");
    // The fallback defaults to an empty string; without boolean only undefined values are
    // replaced, so "" with default "x" stays "" while adding boolean true gives "x".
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
    // count stays -1 when it is absent or None; a given count goes through int_arg.
    if (a[2] && a[2]->type != Type::None) {
        count = int_arg(a[2], -1, "count");
    }
    return Obj::str(py_replace(soft_str(value), to_str(*a[0]), to_str(*a[1]), count));
}

Obj f_trim(const Obj& value, Args& args) {
    Bound a = bind(args, {"chars"}, 0, "do_trim");
    std::optional<std::string> chars;
    // A None chars counts as absent, leaving py_strip its own default.
    if (a[0] && a[0]->type != Type::None) {
        chars = to_str(*a[0]);
    }
    return Obj::str(py_strip(soft_str(value), chars, true, true));
}

Obj f_string(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_string");
    return Obj::str(soft_str(value));
}

Obj f_indent(const Obj& value, Args& args) {
    Bound a = bind(args, {"width", "first", "blank"}, 0, "do_indent");
    std::string indention;
    // A string width is used as the indent text itself; a number becomes that many spaces, a
    // negative width giving none.
    if (a[0] && a[0]->type == Type::Str) {
        indention = *a[0]->s;
    } else {
        std::int64_t width = int_arg(a[0], 4, "width");
        check_size(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)));
        indention.assign(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)), ' ');
    }
    bool first = a[1] && truthy(*a[1]);
    bool blank = a[2] && truthy(*a[2]);
    // The value is checked after the arguments, so argument errors come first; only strings are
    // accepted.
    if (value.is_undefined()) {
        fail_undefined(value);
    }
    if (value.type != Type::Str) {
        fail(Error::Kind::Type,
             fmt::format("unsupported operand type(s) for +=: '{}' and 'str'", type_name(value)));
    }
    // The added newline lets a trailing newline survive splitlines as an empty last line: "a\nb"
    // gives "a\n    b", and "a\n" gives "a\n" with nothing added.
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
        // Without blank, empty lines get no indent, and the first line is indented only when first
        // is set.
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
    // Length is counted in code points, so a multi-byte character counts once.
    std::int64_t len = code_points(text);
    if (width <= len) {
        return Obj::str(text);
    }
    check_size(static_cast<std::size_t>(width));
    std::int64_t marg = width - len;
    // As in Python's str.center, the odd extra space goes left only when margin and width are both
    // odd. Example: "ab" at width 5 has margin 3, left 2 and right 1.
    std::int64_t left = marg / 2 + (marg & width & 1);
    return Obj::str(std::string(static_cast<std::size_t>(left), ' ') + text +
                    std::string(static_cast<std::size_t>(marg - left), ' '));
}

Obj f_truncate(const Obj& value, Args& args) {
    Bound a = bind(args, {"length", "killwords", "end", "leeway"}, 0, "do_truncate");
    std::int64_t len = int_arg(a[0], 255, "length");
    bool killwords = a[1] && truthy(*a[1]);
    std::string end = str_arg(a[2], "...");
    // leeway defaults to 5, also when given as None.
    std::int64_t leeway = a[3] && a[3]->type != Type::None ? int_arg(a[3], 5, "leeway") : 5;
    std::int64_t end_len = code_points(end);
    if (len < end_len) {
        fail(Error::Kind::Value, fmt::format("expected length >= {}, got {}", end_len, len));
    }
    if (leeway < 0) {
        fail(Error::Kind::Value, fmt::format("expected leeway >= 0, got {}", leeway));
    }
    // Values no longer than length plus leeway come back unchanged, whatever their type; longer
    // non-strings fail.
    if (length(value) <= len + leeway) {
        return value;
    }
    if (value.type != Type::Str) {
        fail(Error::Kind::Type,
             fmt::format("'{}' object has no attribute 'rsplit'", type_name(value)));
    }
    std::u32string s = decode(*value.s);
    // The head leaves room for end and, without killwords, is cut back to its last space. Example:
    // "hello world foo" with length 10 and leeway 0 keeps "hello w", cuts it to "hello" and gives
    // "hello...".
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
        // The count rises at each start of a run of word characters, so any run of separators
        // between words counts once.
        if (w && !in_word) {
            ++count;
        }
        in_word = w;
    }
    return Obj::integer(count);
}

Obj f_format(const Obj& value, Args& args) {
    // Positional and keyword arguments cannot be mixed; keywords build a mapping for named
    // placeholders and positionals a tuple.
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

Obj f_escape(const Obj& value, Args& args) {
    bind(args, {}, 0, "escape");
    std::string out;
    // Escaping works byte by byte; every byte of a multi-byte UTF-8 character is 0x80 or above, so
    // none matches and all pass through.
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

}  // namespace vorl::jinja::detail
