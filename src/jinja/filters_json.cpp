// The tojson filter: a value as JSON text.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "jinja/filters.h"

namespace vorl::jinja::detail {

namespace {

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

// `level` is the nesting depth of `value`, used both for the depth limit and for how many copies
// of `indent` start each line; the output length so far is passed to check_size before each value
// is written.
void json_dump(std::string& out, const Obj& value, const std::optional<std::string>& indent,
               int level) {
    check_size(out.size());
    if (level > 200) {
        fail(Error::Kind::Limit, "the value nests too deeply to write as JSON");
    }
    // Without an indent nothing is written and the separator is ", " instead. With indent "  ",
    // [1, 2] comes out as "[\n  1,\n  2\n]"; without one, as "[1, 2]".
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
            // NaN and the infinities have no JSON form; they are written as the bare words NaN,
            // Infinity and -Infinity.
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
            // Tuples are written as arrays just like lists; a list whose view field is non-zero is
            // refused as not serializable.
            if (value.type == Type::List && value.view != 0) {
                fail(Error::Kind::Type,
                     fmt::format("Object of type {} is not JSON serializable", type_name(value)));
            }
            // An empty array is "[]" on one line even when indenting.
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
            // Pointers are sorted so the entries are not copied; stable_sort keeps the dict's item
            // order among keys that compare equal.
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
                // Keys become text only after sorting: None, booleans and numbers get their JSON
                // or to_str spelling, and any other key type fails.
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

}  // namespace

// An absent or None indent gives the compact form; a text is used as the indent itself; anything
// else goes through int_arg and becomes that many spaces, with negatives clamped to 0. So indent=2
// gives "  ", and indent=-1 gives an empty indent that still breaks lines but indents nothing.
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

}  // namespace vorl::jinja::detail
