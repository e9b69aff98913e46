// Methods of texts, lists and dicts, and the fields of `loop` and
// namespaces.

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "jinja/builtins.h"
#include "jinja/text.h"
#include "support/utf8.h"

namespace vorl::jinja::detail {

namespace {

using Method = Obj (*)(const Obj& self, Args& args);
using Bound = std::vector<std::optional<Obj>>;

// Absent or none means "use the default" and gives nullopt. An undefined argument raises its own
// undefined error, not a type error.
std::optional<std::string> opt_text(const std::optional<Obj>& arg, const char* method) {
    if (!arg || arg->type == Type::None) {
        return std::nullopt;
    }
    if (arg->type != Type::Str) {
        if (arg->is_undefined()) {
            fail_undefined(*arg);
        }
        fail(Error::Kind::Type,
             fmt::format("{}() argument must be str or None, not {}", method, type_name(*arg)));
    }
    return *arg->s;
}

// Like opt_text but none is not accepted; the reference returned points into arg.
const std::string& text_arg(const Obj& arg, const char* method) {
    if (arg.type != Type::Str) {
        if (arg.is_undefined()) {
            fail_undefined(arg);
        }
        fail(Error::Kind::Type,
             fmt::format("{}() argument must be str, not {}", method, type_name(arg)));
    }
    return *arg.s;
}

// Absent or none gives fallback; booleans count as 0 and 1, as they do in Python.
std::int64_t index_arg(const std::optional<Obj>& arg, std::int64_t fallback) {
    if (!arg || arg->type == Type::None) {
        return fallback;
    }
    if (arg->type == Type::Int) {
        return arg->i;
    }
    if (arg->type == Type::Bool) {
        return arg->b;
    }
    if (arg->is_undefined()) {
        fail_undefined(*arg);
    }
    fail(Error::Kind::Type,
         fmt::format("'{}' object cannot be interpreted as an integer", type_name(*arg)));
}

Obj text_list(const std::vector<std::string>& parts) {
    Seq out;
    out.reserve(parts.size());
    for (const std::string& p : parts) {
        out.push_back(Obj::str(p));
    }
    return Obj::list(std::move(out));
}

// ---------------------------------------------------------------- texts

Obj s_split(const Obj& self, Args& args) {
    // a[k] is empty when the k-th argument was not given. A maxsplit of -1 means no limit, and the
    // last flag selects splitting from the right.
    Bound a = bind(args, {"sep", "maxsplit"}, 0, "split");
    return text_list(py_split(*self.s, opt_text(a[0], "split"), index_arg(a[1], -1), false));
}

Obj s_rsplit(const Obj& self, Args& args) {
    Bound a = bind(args, {"sep", "maxsplit"}, 0, "rsplit");
    return text_list(py_split(*self.s, opt_text(a[0], "rsplit"), index_arg(a[1], -1), true));
}

Obj s_replace(const Obj& self, Args& args) {
    // Only the first keyword is checked here: unless it is named count, this fails with Python's
    // wording before bind runs.
    if (!args.kw.empty() && args.kw[0].first != "count") {
        fail(Error::Kind::Type, "replace() takes no keyword arguments");
    }
    Bound a = bind(args, {"old", "new", "count"}, 2, "replace");
    return Obj::str(py_replace(*self.s, text_arg(*a[0], "replace"), text_arg(*a[1], "replace"),
                               index_arg(a[2], -1)));
}

// The code point range [start, end) of a text as Python's slice bounds give it.
std::pair<std::size_t, std::size_t> byte_range(const std::string& text,
                                               const std::optional<Obj>& start,
                                               const std::optional<Obj>& end) {
    // Works in code points and converts back to byte offsets. For "héllo" with start -3, n is 5,
    // the start clamps to 2, and two code points ("hé") are 3 bytes.
    std::u32string cps = decode(text);
    auto n = static_cast<std::int64_t>(cps.size());
    auto clamp = [&](std::int64_t v) {
        if (v < 0) {
            v += n;
        }
        return std::min(std::max<std::int64_t>(v, 0), n);
    };
    std::int64_t a = clamp(index_arg(start, 0));
    std::int64_t b = clamp(index_arg(end, n));
    auto bytes = [&](std::int64_t cp) {
        return encode(std::u32string_view(cps).substr(0, static_cast<std::size_t>(cp))).size();
    };
    // Bounds that cross, such as start 3 and end 1, give an empty range at the start.
    if (b < a) {
        return {bytes(a), bytes(a)};
    }
    return {bytes(a), bytes(b)};
}

Obj starts_ends(const Obj& self, Args& args, bool ends, const char* name) {
    Bound a = bind(args, {"prefix", "start", "end"}, 1, name);
    // With neither start nor end, the whole text is used and byte_range's decode is skipped.
    auto [lo, hi] = a[1] || a[2] ? byte_range(*self.s, a[1], a[2])
                                 : std::pair<std::size_t, std::size_t>{0, self.s->size()};
    if (lo > hi) {
        return Obj::boolean(false);
    }
    std::string_view part = std::string_view(*self.s).substr(lo, hi - lo);
    auto check = [&](const Obj& p) {
        if (p.type != Type::Str) {
            fail(Error::Kind::Type,
                 fmt::format("{} first arg must be str or a tuple of str, not {}", name,
                             type_name(p)));
        }
        const std::string& t = *p.s;
        return t.size() <= part.size() &&
               (ends ? part.substr(part.size() - t.size()) == t : part.substr(0, t.size()) == t);
    };
    // A tuple matches when any of its elements does; every element checked must be a string.
    if (a[0]->type == Type::Tuple) {
        for (const Obj& p : *a[0]->seq) {
            if (check(p)) {
                return Obj::boolean(true);
            }
        }
        return Obj::boolean(false);
    }
    return Obj::boolean(check(*a[0]));
}

Obj s_startswith(const Obj& self, Args& args) {
    return starts_ends(self, args, false, "startswith");
}
Obj s_endswith(const Obj& self, Args& args) {
    return starts_ends(self, args, true, "endswith");
}

Obj s_lower(const Obj& self, Args& args) {
    bind(args, {}, 0, "lower");
    return Obj::str(py_lower(*self.s));
}
Obj s_upper(const Obj& self, Args& args) {
    bind(args, {}, 0, "upper");
    return Obj::str(py_upper(*self.s));
}
Obj s_capitalize(const Obj& self, Args& args) {
    bind(args, {}, 0, "capitalize");
    return Obj::str(py_capitalize(*self.s));
}
Obj s_title(const Obj& self, Args& args) {
    bind(args, {}, 0, "title");
    std::u32string out;
    bool prev_cased = false;
    for (char32_t c : decode(*self.s)) {
        std::string one;
        utf8::append(one, c);
        // Each character is upper-cased after a non-letter and lower-cased after a letter, so
        // "they're" becomes "They'Re", as in Python.
        std::string mapped = prev_cased ? py_lower(one) : py_upper(one);
        out += decode(mapped);
        prev_cased = is_alpha(c);
    }
    return Obj::str(encode(out));
}

Obj strip(const Obj& self, Args& args, bool left, bool right, const char* name) {
    Bound a = bind(args, {"chars"}, 0, name);
    return Obj::str(py_strip(*self.s, opt_text(a[0], name), left, right));
}
Obj s_strip(const Obj& self, Args& args) {
    return strip(self, args, true, true, "strip");
}
Obj s_lstrip(const Obj& self, Args& args) {
    return strip(self, args, true, false, "lstrip");
}
Obj s_rstrip(const Obj& self, Args& args) {
    return strip(self, args, false, true, "rstrip");
}

// k both places the separator between items and numbers the item in the error message. The size is
// checked after each item, so an oversized join stops early.
Obj s_join(const Obj& self, Args& args) {
    Bound a = bind(args, {"iterable"}, 1, "join");
    std::string out;
    std::size_t k = 0;
    for (const Obj& item : iterate(*a[0])) {
        if (item.type != Type::Str) {
            fail(Error::Kind::Type, fmt::format("sequence item {}: expected str instance, {} found",
                                                k, type_name(item)));
        }
        if (k++ > 0) {
            out += *self.s;
        }
        out += *item.s;
        check_size(out.size());
    }
    return Obj::str(std::move(out));
}

Obj s_count(const Obj& self, Args& args) {
    Bound a = bind(args, {"sub", "start", "end"}, 1, "count");
    const std::string& sub = text_arg(*a[0], "count");
    auto [lo, hi] = a[1] || a[2] ? byte_range(*self.s, a[1], a[2])
                                 : std::pair<std::size_t, std::size_t>{0, self.s->size()};
    std::string_view part = std::string_view(*self.s).substr(lo, hi - lo);
    // An empty substring matches at every code point boundary: "abc".count("") is 4.
    if (sub.empty()) {
        return Obj::integer(code_points(part) + 1);
    }
    std::int64_t n = 0;
    // Matches do not overlap, since the search resumes past each match: "aaaa".count("aa") is 2.
    for (std::size_t pos = part.find(sub); pos != std::string_view::npos;
         pos = part.find(sub, pos + sub.size())) {
        ++n;
    }
    return Obj::integer(n);
}

Obj find(const Obj& self, Args& args, bool from_right, bool raise, const char* name) {
    Bound a = bind(args, {"sub", "start", "end"}, 1, name);
    const std::string& sub = text_arg(*a[0], name);
    auto [lo, hi] = a[1] || a[2] ? byte_range(*self.s, a[1], a[2])
                                 : std::pair<std::size_t, std::size_t>{0, self.s->size()};
    std::string_view part = std::string_view(*self.s).substr(lo, hi - lo);
    // The byte offset of the match is converted back to code points from the start of the whole
    // text, so "héllo".find("l") finds byte 3 and returns 2.
    std::size_t at = from_right ? part.rfind(sub) : part.find(sub);
    if (at == std::string_view::npos) {
        if (raise) {
            fail(Error::Kind::Value, "substring not found");
        }
        return Obj::integer(-1);
    }
    return Obj::integer(code_points(std::string_view(*self.s).substr(0, lo + at)));
}
Obj s_find(const Obj& self, Args& args) {
    return find(self, args, false, false, "find");
}
Obj s_rfind(const Obj& self, Args& args) {
    return find(self, args, true, false, "rfind");
}
Obj s_index(const Obj& self, Args& args) {
    return find(self, args, false, true, "index");
}

Obj s_zfill(const Obj& self, Args& args) {
    Bound a = bind(args, {"width"}, 1, "zfill");
    std::int64_t width = index_arg(a[0], 0);
    std::int64_t len = code_points(*self.s);
    // The zeros go after a leading sign: "-42" with width 5 has len 3, so two zeros are inserted
    // at 1, giving "-0042".
    if (width <= len) {
        return self;
    }
    check_size(static_cast<std::size_t>(width));
    std::string out = *self.s;
    std::size_t at = !out.empty() && (out[0] == '+' || out[0] == '-') ? 1 : 0;
    out.insert(at, static_cast<std::size_t>(width - len), '0');
    return Obj::str(std::move(out));
}

Obj all_chars(const Obj& self, Args& args, const char* name, bool (*ok)(char32_t)) {
    bind(args, {}, 0, name);
    std::u32string cps = decode(*self.s);
    // An empty text is false for every is* test built on this, as in Python.
    if (cps.empty()) {
        return Obj::boolean(false);
    }
    for (char32_t c : cps) {
        if (!ok(c)) {
            return Obj::boolean(false);
        }
    }
    return Obj::boolean(true);
}
Obj s_isdigit(const Obj& self, Args& args) {
    return all_chars(self, args, "isdigit", [](char32_t c) { return c >= '0' && c <= '9'; });
}
Obj s_isalpha(const Obj& self, Args& args) {
    return all_chars(self, args, "isalpha", is_alpha);
}
Obj s_isalnum(const Obj& self, Args& args) {
    return all_chars(self, args, "isalnum",
                     [](char32_t c) { return is_alpha(c) || (c >= '0' && c <= '9'); });
}
Obj s_isspace(const Obj& self, Args& args) {
    return all_chars(self, args, "isspace", py_isspace);
}
Obj s_islower(const Obj& self, Args& args) {
    bind(args, {}, 0, "islower");
    return Obj::boolean(py_islower(*self.s));
}
Obj s_isupper(const Obj& self, Args& args) {
    bind(args, {}, 0, "isupper");
    return Obj::boolean(py_isupper(*self.s));
}

Obj s_splitlines(const Obj& self, Args& args) {
    bind(args, {}, 0, "splitlines");
    return text_list(py_splitlines(*self.s));
}

Obj pad(const Obj& self, Args& args, const char* name, int where) {
    Bound a = bind(args, {"width", "fillchar"}, 1, name);
    std::int64_t width = index_arg(a[0], 0);
    std::string fill = a[1] ? text_arg(*a[1], name) : " ";
    if (code_points(fill) != 1) {
        fail(Error::Kind::Type, "The fill character must be exactly one character long");
    }
    std::int64_t len = code_points(*self.s);
    if (width <= len) {
        return self;
    }
    // width times the fill's byte length bounds the result, and it is checked before anything is
    // built.
    check_size(static_cast<std::size_t>(width) * fill.size());
    std::int64_t marg = width - len;
    // Centring puts the odd extra cell on the left only when width is odd: "ab" at width 5 has
    // marg 3, left 1+1 = 2, giving "  ab "; "a" at width 4 gives " a  ".
    std::int64_t left = where < 0 ? 0 : where > 0 ? marg : marg / 2 + (marg & width & 1);
    std::string out;
    for (std::int64_t k = 0; k < left; ++k) {
        out += fill;
    }
    out += *self.s;
    for (std::int64_t k = 0; k < marg - left; ++k) {
        out += fill;
    }
    return Obj::str(std::move(out));
}
Obj s_ljust(const Obj& self, Args& args) {
    return pad(self, args, "ljust", -1);
}
Obj s_rjust(const Obj& self, Args& args) {
    return pad(self, args, "rjust", 1);
}
Obj s_center(const Obj& self, Args& args) {
    return pad(self, args, "center", 0);
}

const std::map<std::string_view, Method>& str_methods() {
    static const std::map<std::string_view, Method> table = {
        {"capitalize", s_capitalize}, {"center", s_center},   {"count", s_count},
        {"endswith", s_endswith},     {"find", s_find},       {"format", str_format},
        {"index", s_index},           {"isalnum", s_isalnum}, {"isalpha", s_isalpha},
        {"isdigit", s_isdigit},       {"islower", s_islower}, {"isspace", s_isspace},
        {"isupper", s_isupper},       {"join", s_join},       {"ljust", s_ljust},
        {"lower", s_lower},           {"lstrip", s_lstrip},   {"replace", s_replace},
        {"rfind", s_rfind},           {"rjust", s_rjust},     {"rsplit", s_rsplit},
        {"rstrip", s_rstrip},         {"split", s_split},     {"splitlines", s_splitlines},
        {"startswith", s_startswith}, {"strip", s_strip},     {"title", s_title},
        {"upper", s_upper},           {"zfill", s_zfill},
    };
    return table;
}

// ---------------------------------------------------------------- lists

Obj l_count(const Obj& self, Args& args) {
    Bound a = bind(args, {"value"}, 1, "count");
    std::int64_t n = 0;
    for (const Obj& item : *self.seq) {
        // equals yields a bool, which adds as 0 or 1.
        n += equals(item, *a[0]);
    }
    return Obj::integer(n);
}

Obj l_index(const Obj& self, Args& args) {
    Bound a = bind(args, {"value"}, 1, "index");
    for (std::size_t k = 0; k < self.seq->size(); ++k) {
        if (equals((*self.seq)[k], *a[0])) {
            return Obj::integer(static_cast<std::int64_t>(k));
        }
    }
    fail(Error::Kind::Value, fmt::format("{} is not in list", repr(*a[0])));
}

Obj l_append(const Obj& self, Args& args) {
    Bound a = bind(args, {"object"}, 1, "append");
    // The limit checks run before push_back, so the list changes only once they have returned.
    check_items(self.seq->size() + 1);
    note_built(sizeof(Obj));
    note_changed(self.seq);
    self.seq->push_back(*a[0]);
    return Obj::none();
}

Obj l_extend(const Obj& self, Args& args) {
    Bound a = bind(args, {"iterable"}, 1, "extend");
    // The argument is fully collected into its own Seq before the insert, so extending a list with
    // itself appends only the items it held before the call.
    Seq items = iterate(*a[0]);
    check_items(self.seq->size() + items.size());
    note_built(items.size() * sizeof(Obj));
    note_changed(self.seq);
    self.seq->insert(self.seq->end(), items.begin(), items.end());
    return Obj::none();
}

const std::map<std::string_view, Method>& list_methods() {
    static const std::map<std::string_view, Method> table = {
        {"append", l_append}, {"count", l_count}, {"extend", l_extend}, {"index", l_index}};
    return table;
}

// ---------------------------------------------------------------- dicts

Obj view(const Obj& self, std::uint8_t kind) {
    // kind 1 builds (key, value) tuples, 2 keys, and 3 values, in the dict's item order.
    Seq out;
    for (const auto& [k, v] : self.dict->items) {
        out.push_back(kind == 1 ? Obj::tuple({k, v}) : kind == 2 ? k : v);
    }
    Obj o = Obj::list(std::move(out));
    // A non-zero view makes lookup_attribute offer no list methods on the result.
    o.view = kind;
    return o;
}

Obj d_items(const Obj& self, Args& args) {
    bind(args, {}, 0, "items");
    return view(self, 1);
}
Obj d_keys(const Obj& self, Args& args) {
    bind(args, {}, 0, "keys");
    return view(self, 2);
}
Obj d_values(const Obj& self, Args& args) {
    bind(args, {}, 0, "values");
    return view(self, 3);
}
Obj d_get(const Obj& self, Args& args) {
    // Keywords are rejected before binding so the message matches Python's. check_hashable makes
    // an unhashable key fail instead of simply not being found.
    if (!args.kw.empty()) {
        fail(Error::Kind::Type, "dict.get() takes no keyword arguments");
    }
    Bound a = bind(args, {"key", "default"}, 1, "get");
    check_hashable(*a[0]);
    const Obj* found = self.dict->find(*a[0]);
    return found ? *found : (a[1] ? *a[1] : Obj::none());
}

const std::map<std::string_view, Method>& dict_methods() {
    static const std::map<std::string_view, Method> table = {
        {"get", d_get}, {"items", d_items}, {"keys", d_keys}, {"values", d_values}};
    return table;
}

// The Callable keeps the method name, the receiver and the function together, so a later call gets
// self back.
Obj bind_method(const Obj& self, std::string_view name, Method fn) {
    Obj o;
    o.type = Type::Method;
    o.fn = std::make_shared<Callable>(Callable{std::string(name), self, fn});
    return o;
}

// ---------------------------------------------------------------- loop

Obj loop_cycle(const Obj& self, Args& args) {
    if (args.pos.empty()) {
        fail(Error::Kind::Type, "no items for cycling given");
    }
    // Cycling follows the loop index: at index 4 with three arguments, the second one (4 % 3 = 1)
    // is returned.
    return args.pos[self.loop->index % args.pos.size()];
}

Obj loop_changed(const Obj& self, Args& args) {
    // The positional arguments are compared as one list with those of the last call; the first
    // call is always true.
    Obj value = Obj::list(args.pos);
    LoopState& state = *self.loop;
    if (!state.changed_seen || !equals(state.last_changed, value)) {
        state.changed_seen = true;
        state.last_changed = value;
        return Obj::boolean(true);
    }
    return Obj::boolean(false);
}

Obj loop_attribute(const Obj& self, std::string_view name) {
    const LoopState& s = *self.loop;
    // With three items at index 0: index is 1, revindex 3, revindex0 2, first is true and last is
    // false.
    auto n = static_cast<std::int64_t>(s.items.size());
    auto i = static_cast<std::int64_t>(s.index);
    if (name == "index") {
        return Obj::integer(i + 1);
    }
    if (name == "index0") {
        return Obj::integer(i);
    }
    if (name == "revindex") {
        return Obj::integer(n - i);
    }
    if (name == "revindex0") {
        return Obj::integer(n - i - 1);
    }
    if (name == "first") {
        return Obj::boolean(i == 0);
    }
    if (name == "last") {
        return Obj::boolean(i == n - 1);
    }
    if (name == "length") {
        return Obj::integer(n);
    }
    if (name == "depth") {
        return Obj::integer(static_cast<std::int64_t>(s.depth));
    }
    if (name == "depth0") {
        return Obj::integer(static_cast<std::int64_t>(s.depth) - 1);
    }
    if (name == "previtem") {
        // At the edges an undefined with a message comes back, so printing it gives empty text
        // while using it further reports why.
        return i > 0 ? s.items[static_cast<std::size_t>(i - 1)]
                     : Obj::undefined("there is no previous item");
    }
    if (name == "nextitem") {
        return i + 1 < n ? s.items[static_cast<std::size_t>(i + 1)]
                         : Obj::undefined("there is no next item");
    }
    if (name == "cycle") {
        return bind_method(self, name, loop_cycle);
    }
    if (name == "changed") {
        return bind_method(self, name, loop_changed);
    }
    // An unknown name gives an empty Obj, which get_attribute treats as not found.
    return Obj{};
}

}  // namespace

// Finds only methods and special fields; plain dict keys are left to get_attribute.
Obj lookup_attribute(const Obj& value, std::string_view name) {
    const std::map<std::string_view, Method>* table = nullptr;
    switch (value.type) {
        case Type::Str:
            table = &str_methods();
            break;
        case Type::List:
            // Lists made by items(), keys() or values() carry a view mark and get no list methods.
            table = value.view == 0 ? &list_methods() : nullptr;
            break;
        case Type::Tuple: {
            // A GROUP_VIEW tuple exposes grouper and list as its first and second elements.
            if (value.view == GROUP_VIEW && (name == "grouper" || name == "list")) {
                return (*value.seq)[name == "grouper" ? 0 : 1];
            }
            // Tuples get only count and index, sharing the list implementations.
            if (name == "count" || name == "index") {
                return bind_method(value, name, name == "count" ? l_count : l_index);
            }
            return Obj{};
        }
        case Type::Dict:
            table = &dict_methods();
            break;
        case Type::Loop:
            return loop_attribute(value, name);
        case Type::Namespace: {
            // A namespace's fields are the entries of its dict, with no methods.
            const Obj* found = value.dict->find(name);
            return found ? *found : Obj{};
        }
        default:
            return Obj{};
    }
    if (table == nullptr) {
        return Obj{};
    }
    auto it = table->find(name);
    if (it == table->end()) {
        return Obj{};
    }
    return bind_method(value, name, it->second);
}

// Methods come before dict keys, so for a dict with key "items", `.items` gives the method, not
// the stored value. An undefined receiver fails at once, while a missing attribute gives an
// undefined value that names the type and the attribute.
Obj get_attribute(const Obj& value, const std::string& name) {
    if (value.is_undefined()) {
        fail_undefined(value);
    }
    Obj attr = lookup_attribute(value, name);
    if (!attr.is_undefined()) {
        return attr;
    }
    if (value.type == Type::Dict) {
        if (const Obj* found = value.dict->find(std::string_view(name))) {
            return *found;
        }
    }
    return Obj::undefined(
        fmt::format("{} has no attribute {}", repr_str(object_type_repr(value)), repr_str(name)));
}

}  // namespace vorl::jinja::detail
