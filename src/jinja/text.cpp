#include "jinja/text.h"

#include <clocale>
#include <cwctype>

#include "jinja/object.h"
#include "support/utf8.h"

namespace vorl::jinja::detail {

namespace {

// Case mapping beyond ASCII comes from the C library's UTF-8 locale, made
// once and never installed process-wide.
locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

char32_t lower_cp(char32_t c) {
    if (c < 0x80) {
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    }
    locale_t loc = utf8_locale();
    return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

char32_t upper_cp(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') ? c - 32 : c;
    }
    locale_t loc = utf8_locale();
    return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc)) : c;
}

// The upper cases that are longer than one code point (Unicode's special
// casing, which Python applies).
void append_upper(std::u32string& out, char32_t c) {
    switch (c) {
        case U'\u00df':
            out += U"SS";
            return;
        case U'\ufb00':
            out += U"FF";
            return;
        case U'\ufb01':
            out += U"FI";
            return;
        case U'\ufb02':
            out += U"FL";
            return;
        case U'\ufb03':
            out += U"FFI";
            return;
        case U'\ufb04':
            out += U"FFL";
            return;
        case U'\ufb05':
        case U'\ufb06':
            out += U"ST";
            return;
        case U'\u0149':
            out += U"\u02bcN";
            return;
        default:
            out += upper_cp(c);
    }
}

bool is_cased_lower(char32_t c) {
    return upper_cp(c) != c || c == U'\u00df';
}
bool is_cased_upper(char32_t c) {
    return lower_cp(c) != c;
}

bool in_chars(char32_t c, const std::u32string& chars) {
    return chars.find(c) != std::u32string::npos;
}

}  // namespace

bool is_alpha(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    locale_t loc = utf8_locale();
    return loc && iswalpha_l(static_cast<wint_t>(c), loc);
}

bool is_word_char(char32_t c) {
    if (c < 0x80) {
        return is_alpha(c) || (c >= '0' && c <= '9') || c == '_';
    }
    locale_t loc = utf8_locale();
    return loc && iswalnum_l(static_cast<wint_t>(c), loc);
}

std::string py_lower(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + 32);
            }
        }
        return out;
    }
    std::u32string cps = decode(text);
    std::u32string out;
    for (std::size_t k = 0; k < cps.size(); ++k) {
        char32_t c = cps[k];
        if (c == U'\u0130') {
            out += U"i\u0307";
        } else if (c == U'\u03a3') {
            // A capital sigma that ends a word becomes the final form.
            bool after_letter = k > 0 && is_alpha(cps[k - 1]);
            bool before_letter = k + 1 < cps.size() && is_alpha(cps[k + 1]);
            out += after_letter && !before_letter ? U'\u03c2' : U'\u03c3';
        } else {
            out += lower_cp(c);
        }
    }
    return encode(out);
}

std::string py_upper(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 32);
            }
        }
        return out;
    }
    std::u32string out;
    for (char32_t c : decode(text)) {
        append_upper(out, c);
    }
    return encode(out);
}

std::string py_capitalize(std::string_view text) {
    std::u32string cps = decode(text);
    std::u32string out;
    for (std::size_t k = 0; k < cps.size(); ++k) {
        if (k == 0) {
            append_upper(out, cps[k]);
        } else {
            out += lower_cp(cps[k]);
        }
    }
    return encode(out);
}

bool py_islower(std::string_view text) {
    bool cased = false;
    for (char32_t c : decode(text)) {
        if (is_cased_upper(c)) {
            return false;
        }
        cased = cased || is_cased_lower(c);
    }
    return cased;
}

bool py_isupper(std::string_view text) {
    bool cased = false;
    for (char32_t c : decode(text)) {
        if (is_cased_lower(c)) {
            return false;
        }
        cased = cased || is_cased_upper(c);
    }
    return cased;
}

std::string py_strip(std::string_view text, const std::optional<std::string>& chars, bool left,
                     bool right) {
    std::u32string cps = decode(text);
    std::u32string set = chars ? decode(*chars) : std::u32string();
    auto strip = [&](char32_t c) { return chars ? in_chars(c, set) : py_isspace(c); };
    std::size_t a = 0, b = cps.size();
    if (left) {
        while (a < b && strip(cps[a])) {
            ++a;
        }
    }
    if (right) {
        while (b > a && strip(cps[b - 1])) {
            --b;
        }
    }
    return encode(std::u32string_view(cps).substr(a, b - a));
}

std::vector<std::string> py_split(std::string_view text, const std::optional<std::string>& sep,
                                  std::int64_t maxsplit, bool from_right) {
    std::vector<std::string> out;
    if (sep) {
        if (sep->empty()) {
            fail(Error::Kind::Value, "empty separator");
        }
        if (!from_right) {
            std::size_t pos = 0;
            while (maxsplit < 0 || static_cast<std::int64_t>(out.size()) < maxsplit) {
                std::size_t at = text.find(*sep, pos);
                if (at == std::string_view::npos) {
                    break;
                }
                check_items(out.size() + 1);
                out.emplace_back(text.substr(pos, at - pos));
                pos = at + sep->size();
            }
            out.emplace_back(text.substr(pos));
            return out;
        }
        std::size_t end = text.size();
        std::vector<std::string> rev;
        while (maxsplit < 0 || static_cast<std::int64_t>(rev.size()) < maxsplit) {
            if (end < sep->size()) {
                break;
            }
            std::size_t at = text.rfind(*sep, end - sep->size());
            if (at == std::string_view::npos) {
                break;
            }
            check_items(rev.size() + 1);
            rev.emplace_back(text.substr(at + sep->size(), end - at - sep->size()));
            end = at;
        }
        rev.emplace_back(text.substr(0, end));
        return {rev.rbegin(), rev.rend()};
    }
    std::u32string cps = decode(text);
    std::vector<std::u32string> parts;
    if (!from_right) {
        std::size_t k = 0, n = cps.size();
        while (k < n) {
            while (k < n && py_isspace(cps[k])) {
                ++k;
            }
            if (k == n) {
                break;
            }
            if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxsplit) {
                std::size_t e = n;
                parts.push_back(cps.substr(k, e - k));
                k = n;
                break;
            }
            std::size_t start = k;
            while (k < n && !py_isspace(cps[k])) {
                ++k;
            }
            check_items(parts.size() + 1);
            parts.push_back(cps.substr(start, k - start));
        }
    } else {
        std::size_t k = cps.size();
        std::vector<std::u32string> rev;
        while (k > 0) {
            while (k > 0 && py_isspace(cps[k - 1])) {
                --k;
            }
            if (k == 0) {
                break;
            }
            if (maxsplit >= 0 && static_cast<std::int64_t>(rev.size()) == maxsplit) {
                rev.push_back(cps.substr(0, k));
                k = 0;
                break;
            }
            std::size_t end = k;
            while (k > 0 && !py_isspace(cps[k - 1])) {
                --k;
            }
            check_items(rev.size() + 1);
            rev.push_back(cps.substr(k, end - k));
        }
        parts.assign(rev.rbegin(), rev.rend());
    }
    for (const auto& p : parts) {
        out.push_back(encode(p));
    }
    return out;
}

std::string py_replace(std::string_view text, std::string_view old, std::string_view with,
                       std::int64_t count) {
    std::string out;
    if (old.empty()) {
        std::u32string cps = decode(text);
        std::int64_t done = 0;
        for (std::size_t k = 0; k <= cps.size(); ++k) {
            if (count < 0 || done < count) {
                out += with;
                ++done;
            }
            if (k < cps.size()) {
                utf8::append(out, cps[k]);
            }
            check_size(out.size());
        }
        return out;
    }
    std::size_t pos = 0;
    std::int64_t done = 0;
    while (count < 0 || done < count) {
        std::size_t at = text.find(old, pos);
        if (at == std::string_view::npos) {
            break;
        }
        out.append(text.substr(pos, at - pos));
        out.append(with);
        check_size(out.size());
        pos = at + old.size();
        ++done;
    }
    out.append(text.substr(pos));
    return out;
}

std::vector<std::string> py_splitlines(std::string_view text) {
    std::vector<std::string> out;
    std::u32string cps = decode(text);
    std::u32string line;
    for (std::size_t k = 0; k < cps.size(); ++k) {
        char32_t c = cps[k];
        bool brk = c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d ||
                   c == 0x1e || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!brk) {
            line += c;
            continue;
        }
        if (c == '\r' && k + 1 < cps.size() && cps[k + 1] == '\n') {
            ++k;
        }
        check_items(out.size() + 1);
        out.push_back(encode(line));
        line.clear();
    }
    if (!line.empty()) {
        out.push_back(encode(line));
    }
    return out;
}

std::int64_t code_points(std::string_view text) {
    return static_cast<std::int64_t>(is_ascii(text) ? text.size() : utf8::length(text));
}

}  // namespace vorl::jinja::detail
