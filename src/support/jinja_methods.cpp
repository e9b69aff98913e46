// Methods of texts, lists and dicts, the fields of `loop` and namespaces,
// and Python's two text formatting mini-languages.

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "support/jinja_builtins.h"
#include "support/jinja_text.h"
#include "support/utf8.h"

namespace vorl::jinja::detail {

namespace {

using Method = Obj (*)(const Obj& self, Args& args);
using Bound = std::vector<std::optional<Obj>>;

// An optional text argument. A missing argument or None gives nothing and a Str gives its text. An
// undefined value reports its own undefined error, and any other type reports a TypeError naming
// the method.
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

// Like opt_text, but None is refused too. The returned reference points into arg's string, so it
// is valid only as long as arg is.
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

// Converts an optional argument as Python's index protocol does. A Bool counts as 0 or 1, and a
// missing argument or None yields `fallback`.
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
    // A maxsplit of -1, Python's default, is passed through when none is given; the last argument
    // of py_split tells split from rsplit.
    Bound a = bind(args, {"sep", "maxsplit"}, 0, "split");
    return text_list(py_split(*self.s, opt_text(a[0], "split"), index_arg(a[1], -1), false));
}

Obj s_rsplit(const Obj& self, Args& args) {
    Bound a = bind(args, {"sep", "maxsplit"}, 0, "rsplit");
    return text_list(py_split(*self.s, opt_text(a[0], "rsplit"), index_arg(a[1], -1), true));
}

Obj s_replace(const Obj& self, Args& args) {
    // Only a first keyword named count gets past this check; bind then checks the remaining
    // arguments against the three names.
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
    // Works in code points so that negative and oversized bounds clamp as in Python. Each bound is
    // turned back into a byte offset by re-encoding the prefix. For "héllo" with start -3: n is 5,
    // clamp gives 2, and "hé" encodes to 3 bytes.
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
    // An end before the start gives an empty range at the start, so the caller's substr yields an
    // empty part.
    if (b < a) {
        return {bytes(a), bytes(a)};
    }
    return {bytes(a), bytes(b)};
}

Obj starts_ends(const Obj& self, Args& args, bool ends, const char* name) {
    Bound a = bind(args, {"prefix", "start", "end"}, 1, name);
    // The text is decoded only when start or end is given; otherwise the whole byte range is used
    // directly.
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
        // The size test comes first so that part.size() - t.size() cannot wrap. Comparing UTF-8
        // bytes gives the same answer as comparing code points.
        return t.size() <= part.size() &&
               (ends ? part.substr(part.size() - t.size()) == t : part.substr(0, t.size()) == t);
    };
    // Stops at the first element that matches, so with ("a", 1) on "abc" the non-text 1 is never
    // checked and no TypeError is raised.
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
    // Each code point is cased by what precedes it: upper after a non-letter, lower after a
    // letter. "hello world" becomes "Hello World", and "they're" becomes "They'Re" because the
    // apostrophe is no letter.
    for (char32_t c : decode(*self.s)) {
        std::string one;
        utf8::append(one, c);
        std::string mapped = prev_cased ? py_lower(one) : py_upper(one);
        // The mapped text is decoded and appended whole, whatever its length.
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

Obj s_join(const Obj& self, Args& args) {
    Bound a = bind(args, {"iterable"}, 1, "join");
    std::string out;
    std::size_t k = 0;
    // check_size runs after every append, so an oversized result is refused while it grows rather
    // than after. The k in the error is the zero-based position of the offending item.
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
    // As in Python, an empty substring matches at every position plus one, so "abc".count("") is
    // 4.
    if (sub.empty()) {
        return Obj::integer(code_points(part) + 1);
    }
    std::int64_t n = 0;
    // The search resumes after each match, so matches do not overlap: "aaaa".count("aa") is 2.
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
    // The search runs on bytes within the range. The byte offset from the start of the whole text
    // is then converted back to a code point index: "héllo".find("l") finds byte 3, which is code
    // point 2.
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
    // Width counts code points. Nothing is padded when the text is already as wide or wider, and
    // the value is returned unchanged.
    if (width <= len) {
        return self;
    }
    check_size(static_cast<std::size_t>(width));
    std::string out = *self.s;
    // Zeros go after a leading sign: "-42".zfill(5) gives "-0042".
    std::size_t at = !out.empty() && (out[0] == '+' || out[0] == '-') ? 1 : 0;
    out.insert(at, static_cast<std::size_t>(width - len), '0');
    return Obj::str(std::move(out));
}

Obj all_chars(const Obj& self, Args& args, const char* name, bool (*ok)(char32_t)) {
    bind(args, {}, 0, name);
    std::u32string cps = decode(*self.s);
    // An empty text gives false, as Python's is-methods do.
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
    // Only ASCII digits count here.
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
    // The fill may be several bytes but must be one code point.
    if (code_points(fill) != 1) {
        fail(Error::Kind::Type, "The fill character must be exactly one character long");
    }
    std::int64_t len = code_points(*self.s);
    if (width <= len) {
        return self;
    }
    // Width times the fill's byte length bounds the result, because every fill may be multibyte.
    check_size(static_cast<std::size_t>(width) * fill.size());
    std::int64_t marg = width - len;
    // Here `where` is -1 to pad on the right, 1 to pad on the left and 0 to center. When
    // centering, the odd extra fill goes left only when both margin and width are odd.
    // "abc".center(6) has margin 3 and even width, giving " abc  ". "ab".center(5) gives "  ab ".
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

// Declared ahead so that the table below can name it; its body uses the formatting helpers defined
// further down.
Obj s_format(const Obj& self, Args& args);

const std::map<std::string_view, Method>& str_methods() {
    // The keys point at string literals, so the string_view keys stay valid for the program's
    // life. A name absent here is no attribute of a text.
    static const std::map<std::string_view, Method> table = {
        {"capitalize", s_capitalize}, {"center", s_center},   {"count", s_count},
        {"endswith", s_endswith},     {"find", s_find},       {"format", s_format},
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
    // Also serves tuples (see lookup_attribute), so it only reads self.seq. Each equals result
    // adds 0 or 1.
    for (const Obj& item : *self.seq) {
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
    // Reached only when no element equals the value; the ValueError shows the value's repr.
    fail(Error::Kind::Value, fmt::format("{} is not in list", repr(*a[0])));
}

Obj l_append(const Obj& self, Args& args) {
    Bound a = bind(args, {"object"}, 1, "append");
    // The size is checked before note_changed and the push, so a refused append leaves the list as
    // it was.
    check_size(self.seq->size() + 1);
    note_changed(self.seq);
    self.seq->push_back(*a[0]);
    return Obj::none();
}

Obj l_extend(const Obj& self, Args& args) {
    Bound a = bind(args, {"iterable"}, 1, "extend");
    // iterate returns a separate Seq, so x.extend(x) reads a complete copy before the list grows.
    Seq items = iterate(*a[0]);
    check_size(self.seq->size() + items.size());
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
    Seq out;
    for (const auto& [k, v] : self.dict->items) {
        // Kind 1 gives (key, value) tuples, 2 gives keys and 3 gives values, in the order of
        // dict->items. Marking the list with `view` makes lookup_attribute give it no list
        // methods.
        out.push_back(kind == 1 ? Obj::tuple({k, v}) : kind == 2 ? k : v);
    }
    Obj o = Obj::list(std::move(out));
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
    if (!args.kw.empty()) {
        fail(Error::Kind::Type, "dict.get() takes no keyword arguments");
    }
    // Any keyword was refused above, so only positional key and default reach bind.
    Bound a = bind(args, {"key", "default"}, 1, "get");
    // An unhashable key raises as in Python instead of merely not being found.
    check_hashable(*a[0]);
    const Obj* found = self.dict->find(*a[0]);
    return found ? *found : (a[1] ? *a[1] : Obj::none());
}

const std::map<std::string_view, Method>& dict_methods() {
    static const std::map<std::string_view, Method> table = {
        {"get", d_get}, {"items", d_items}, {"keys", d_keys}, {"values", d_values}};
    return table;
}

Obj bind_method(const Obj& self, std::string_view name, Method fn) {
    Obj o;
    o.type = Type::Method;
    // The receiver is stored in the Callable, so a later call runs fn with that same self.
    o.fn = std::make_shared<Callable>(Callable{std::string(name), self, fn});
    return o;
}

// ---------------------------------------------------------------- loop

Obj loop_cycle(const Obj& self, Args& args) {
    if (args.pos.empty()) {
        fail(Error::Kind::Type, "no items for cycling given");
    }
    // Picks by the current index modulo the argument count: loop.cycle('odd', 'even') gives 'odd'
    // at index 0 and 'even' at index 3.
    return args.pos[self.loop->index % args.pos.size()];
}

Obj loop_changed(const Obj& self, Args& args) {
    // All positional arguments together form the compared value. It lives in the LoopState behind
    // self.loop, so it persists from one iteration to the next, and the first call always returns
    // true.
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
    auto n = static_cast<std::int64_t>(s.items.size());
    auto i = static_cast<std::int64_t>(s.index);
    if (name == "index") {
        // The index counts from 1 and index0 from 0. With three items at position 0: index is 1,
        // revindex 3, revindex0 2, first true.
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
        // depth counts from 1, so depth0 is one less.
        return Obj::integer(static_cast<std::int64_t>(s.depth) - 1);
    }
    if (name == "previtem") {
        // On the first item the result is an undefined value carrying a message, not an error; it
        // fails only when used.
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
    // An unknown name gives the same empty Obj that lookup_attribute returns when nothing is
    // found.
    return Obj{};
}

}  // namespace

Obj lookup_attribute(const Obj& value, std::string_view name) {
    const std::map<std::string_view, Method>* table = nullptr;
    // Looks up only the methods and fields of the value's kind; dict keys are not consulted here
    // but by get_attribute afterwards.
    switch (value.type) {
        case Type::Str:
            table = &str_methods();
            break;
        case Type::List:
            // Dict views are lists with a nonzero view, and they get no list methods.
            table = value.view == 0 ? &list_methods() : nullptr;
            break;
        case Type::Tuple: {
            // A tuple marked GROUP_VIEW exposes its first two items as grouper and list. Every
            // tuple gets the read-only count and index of lists.
            if (value.view == GROUP_VIEW && (name == "grouper" || name == "list")) {
                return (*value.seq)[name == "grouper" ? 0 : 1];
            }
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
            // A namespace's attributes are the entries of its dict.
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

Obj get_attribute(const Obj& value, const std::string& name) {
    // An undefined receiver fails at once, but a missing attribute on a defined one only yields an
    // undefined value with a message.
    if (value.is_undefined()) {
        fail_undefined(value);
    }
    // Methods win over keys, so d.items is the method even when the dict has a key "items".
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

// ---------------------------------------------------------------- formatting

namespace {

struct Spec {
    // Spec holds a parsed Python format spec. A width or precision of -1 means none was given. A
    // zero align means the per-type default, and a sign of '-' marks only negatives.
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

std::string pad_to(std::string body, const Spec& spec, char default_align) {
    // Width counts code points, while the fill is a single byte.
    std::int64_t len = code_points(body);
    if (spec.width < 0 || len >= spec.width) {
        return body;
    }
    check_size(static_cast<std::size_t>(spec.width));
    std::size_t marg = static_cast<std::size_t>(spec.width - len);
    char align = spec.align ? spec.align : default_align;
    std::string fill(1, spec.fill);
    if (align == '<') {
        return body + std::string(marg, spec.fill);
    }
    if (align == '>') {
        return std::string(marg, spec.fill) + body;
    }
    if (align == '^') {
        // With an odd margin, centering puts the smaller half on the left: a margin of 3 gives 1
        // fill before and 2 after.
        return std::string(marg / 2, spec.fill) + body + std::string(marg - marg / 2, spec.fill);
    }
    // '=': padding after the sign.
    std::size_t at = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    // Reached for '='. With body "-42", width 6 and fill '0' this gives "-00042".
    body.insert(at, marg, spec.fill);
    return body;
}

std::string group_thousands(const std::string& digits, char separator) {
    std::string out;
    int n = 0;
    // Walks from the last digit, putting a separator before every third one, then reverses:
    // "1234567" becomes "1,234,567".
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (n > 0 && n % 3 == 0) {
            out += separator;
        }
        out += *it;
        ++n;
    }
    return {out.rbegin(), out.rend()};
}

std::string format_number(const Obj& value, const Spec& spec) {
    char type = spec.type;
    bool is_int = value.type == Type::Int || value.type == Type::Bool;
    // Integers accept the float codes too; they go through the float branch as fv.
    std::string_view known = is_int ? std::string_view("bcdoxXneEfFgG%") : "neEfFgG%";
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
        // Subtracting in unsigned arithmetic gives the magnitude even for the smallest int64:
        // -9223372036854775808 becomes 9223372036854775808.
        unsigned long long mag = negative ? 0ull - static_cast<unsigned long long>(iv)
                                          : static_cast<unsigned long long>(iv);
        switch (type) {
            case 'x':
                body = fmt::format("{:x}", mag);
                if (spec.alt) {
                    body = "0x" + body;
                }
                break;
            case 'X':
                body = fmt::format("{:X}", mag);
                if (spec.alt) {
                    body = "0X" + body;
                }
                break;
            case 'o':
                body = fmt::format("{:o}", mag);
                if (spec.alt) {
                    body = "0o" + body;
                }
                break;
            case 'b':
                body = fmt::format("{:b}", mag);
                if (spec.alt) {
                    body = "0b" + body;
                }
                break;
            case 'c': {
                std::string one;
                // The integer is taken as a code point; the sign is dropped and the default
                // alignment is left.
                utf8::append(one, static_cast<char32_t>(iv));
                return pad_to(one, spec, '<');
            }
            default:
                // Reached for no type, 'd' and 'n'; thousands grouping is applied only on this
                // path, not to 'x', 'o' or 'b'.
                body = std::to_string(mag);
                if (spec.grouping) {
                    body = group_thousands(body, spec.grouping);
                }
        }
    } else {
        if (type == 'd' || type == 'x' || type == 'X' || type == 'o' || type == 'b' ||
            type == 'c') {
            fail(Error::Kind::Value, fmt::format("Unknown format code '{}' for object of type "
                                                 "'float'",
                                                 type));
        }
        // A negative zero counts as negative, so -0.0 keeps its minus sign; a NaN never does.
        negative = std::signbit(fv) && !std::isnan(fv);
        double mag = std::fabs(fv);
        int precision = spec.precision < 0 ? 6 : spec.precision;
        char buf[1024];
        if (type == '\0' && spec.precision < 0) {
            // With neither type nor precision, the value's repr is used, as Python's str gives it.
            body = float_repr(mag);
        } else if (type == '%') {
            // The value is scaled by 100 in fixed notation with 6 digits by default: 0.25 gives
            // "25.000000%". Precision is capped at 300 so the output fits buf.
            std::snprintf(buf, sizeof buf, "%.*f", std::min(precision, 300), mag * 100);
            body = std::string(buf) + "%";
        } else if (std::isinf(mag) || std::isnan(mag)) {
            body = std::isnan(mag) ? "nan" : "inf";
            if (type == 'F' || type == 'E' || type == 'G') {
                body = py_upper(body);
            }
        } else {
            // No type or 'n' become 'g'. With no type, ".0" is added when no point or exponent
            // appears: format(2.0, ".3") prints "2" and becomes "2.0".
            char t = type == '\0' ? 'g' : type == 'n' ? 'g' : type;
            std::string f = std::string("%") + (spec.alt ? "#" : "") + ".*" + t;
            std::snprintf(buf, sizeof buf, f.c_str(), std::min(precision, 300), mag);
            body = buf;
            if (type == '\0' && body.find_first_of(".e") == std::string::npos) {
                body += ".0";
            }
        }
        if (spec.grouping) {
            // Only the leading run of digits is grouped: "1234567.5" becomes "1,234,567.5".
            std::size_t end = body.find_first_not_of("0123456789");
            body = group_thousands(body.substr(0, end), spec.grouping) +
                   (end == std::string::npos ? "" : body.substr(end));
        }
    }
    std::string sign = negative ? "-" : spec.sign == '+' ? "+" : spec.sign == ' ' ? " " : "";
    // A zero flag without explicit alignment pads with '0' after the sign: format(-5, "05") gives
    // "-0005".
    if (spec.zero && !spec.align) {
        Spec zero = spec;
        zero.fill = '0';
        zero.align = '=';
        return pad_to(sign + body, zero, '>');
    }
    return pad_to(sign + body, spec, '>');
}

Spec parse_spec(std::string_view s) {
    Spec spec;
    std::size_t k = 0;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
    // The second character is tested first, so in "<<5" the first '<' is the fill. "*^10,.2f"
    // gives fill '*', align '^', width 10, grouping ',', precision 2 and type 'f'.
    if (s.size() >= 2 && is_align(s[1])) {
        spec.fill = s[0];
        spec.align = s[1];
        k = 2;
    } else if (!s.empty() && is_align(s[0])) {
        spec.align = s[0];
        k = 1;
    }
    if (k < s.size() && (s[k] == '+' || s[k] == '-' || s[k] == ' ')) {
        spec.sign = s[k++];
    }
    if (k < s.size() && s[k] == '#') {
        spec.alt = true;
        ++k;
    }
    if (k < s.size() && s[k] == '0') {
        spec.zero = true;
        ++k;
    }
    std::size_t start = k;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
        ++k;
    }
    if (k > start) {
        spec.width = std::stoi(std::string(s.substr(start, k - start)));
    }
    if (k < s.size() && (s[k] == ',' || s[k] == '_')) {
        spec.grouping = s[k];
        ++k;
    }
    if (k < s.size() && s[k] == '.') {
        start = ++k;
        while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
            ++k;
        }
        if (k == start) {
            fail(Error::Kind::Value, "Format specifier missing precision");
        }
        spec.precision = std::stoi(std::string(s.substr(start, k - start)));
    }
    // Any single character is taken as the type; whether it fits the value is decided by the
    // formatter.
    if (k < s.size()) {
        spec.type = s[k++];
    }
    if (k < s.size()) {
        fail(Error::Kind::Value, "Invalid format specifier");
    }
    return spec;
}

// format(value, spec) as Python's built-in format() does it.
std::string format_value(const Obj& value, std::string_view spec_text) {
    // An empty spec gives the value's text, as Python's str does.
    if (spec_text.empty()) {
        return to_str(value);
    }
    Spec spec = parse_spec(spec_text);
    if (value.is_number()) {
        return format_number(value, spec);
    }
    if (value.type == Type::Str) {
        if (spec.type != '\0' && spec.type != 's') {
            fail(Error::Kind::Value,
                 fmt::format("Unknown format code '{}' for object of type 'str'", spec.type));
        }
        std::string text = *value.s;
        if (spec.precision >= 0) {
            // For text, precision truncates to that many code points.
            text = std::string(utf8::prefix(text, static_cast<std::size_t>(spec.precision)));
        }
        return pad_to(text, spec, '<');
    }
    fail(Error::Kind::Type,
         fmt::format("unsupported format string passed to {}.__format__", type_name(value)));
}

}  // namespace

namespace {

Obj s_format(const Obj& self, Args& args) {
    const std::string& f = *self.s;
    std::string out;
    std::size_t auto_index = 0;
    // Walks the template byte by byte. Doubled braces are escapes, and a lone '}' is an error.
    for (std::size_t k = 0; k < f.size(); ++k) {
        char c = f[k];
        if (c == '}') {
            if (k + 1 < f.size() && f[k + 1] == '}') {
                out += '}';
                ++k;
                continue;
            }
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
        // The field ends at the first '}', so a spec cannot contain nested replacement fields.
        std::size_t close = f.find('}', k);
        if (close == std::string::npos) {
            fail(Error::Kind::Value, "Single '{' encountered in format string");
        }
        std::string field = f.substr(k + 1, close - k - 1);
        k = close;
        std::string spec;
        // The spec is split off before the conversion: in "{0!r:>5}" the field is "0!r" and the
        // spec ">5".
        std::size_t colon = field.find(':');
        if (colon != std::string::npos) {
            spec = field.substr(colon + 1);
            field = field.substr(0, colon);
        }
        char conversion = 0;
        std::size_t bang = field.find('!');
        if (bang != std::string::npos) {
            // Only the character after '!' is kept; values other than r, a and s change nothing
            // later.
            conversion = bang + 1 < field.size() ? field[bang + 1] : 0;
            field = field.substr(0, bang);
        }
        // The first part names the argument; attributes and items follow.
        std::size_t end = field.find_first_of(".[");
        std::string head = field.substr(0, end);
        Obj value;
        // An empty name takes the next automatic index. An explicit number does not advance
        // auto_index.
        if (head.empty()) {
            if (auto_index >= args.pos.size()) {
                fail(Error::Kind::Runtime,
                     fmt::format("Replacement index {} out of range for positional args tuple",
                                 auto_index));
            }
            value = args.pos[auto_index++];
        } else if (std::all_of(head.begin(), head.end(),
                               [](char d) { return d >= '0' && d <= '9'; })) {
            std::size_t index = std::stoul(head);
            if (index >= args.pos.size()) {
                fail(Error::Kind::Runtime,
                     fmt::format("Replacement index {} out of range for positional args tuple",
                                 index));
            }
            value = args.pos[index];
        } else {
            bool found = false;
            // Every keyword is scanned, so of two with the same name the later wins.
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
        // ".name" uses lookup_attribute alone and "[key]" subscripts. A key of digits becomes an
        // integer, anything else a text, so a dict entry is written "{user[name]}".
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
                bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char d) {
                    return d >= '0' && d <= '9';
                });
                value = subscript(value, digits ? Obj::integer(std::stoll(key)) : Obj::str(key));
                // A missing ']' ends the walk.
                end = close_br == std::string::npos ? close_br : close_br + 1;
            }
        }
        if (value.is_undefined()) {
            fail_undefined(value);
        }
        // 'a' is treated like 'r': both give the repr.
        if (conversion == 'r' || conversion == 'a') {
            value = Obj::str(repr(value));
        } else if (conversion == 's') {
            value = Obj::str(to_str(value));
        }
        out += format_value(value, spec);
        check_size(out.size());
    }
    return Obj::str(std::move(out));
}

}  // namespace

std::string percent_format(const std::string& format, const Obj& args) {
    std::string out;
    Seq items;
    // As in Python, any argument with items (not a tuple) is taken as a
    // mapping: %(key)s looks into it and unused arguments are no error.
    bool mapping = args.type == Type::Dict || args.type == Type::List || args.is_undefined();
    // A tuple supplies one argument per item; any other value is the single argument.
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
            // A named key needs a dict, even though lists and undefined values also count as
            // mappings.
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
            k = close + 1;
        }
        Spec spec;
        spec.align = '>';
        // Flags may repeat in any order. '+' takes precedence over ' ', whichever comes first.
        for (; k < format.size(); ++k) {
            char flag = format[k];
            if (flag == '-') {
                spec.align = '<';
            } else if (flag == '+') {
                spec.sign = '+';
            } else if (flag == ' ') {
                if (spec.sign != '+') {
                    spec.sign = ' ';
                }
            } else if (flag == '#') {
                spec.alt = true;
            } else if (flag == '0') {
                spec.zero = true;
            } else {
                break;
            }
        }
        auto take = [&]() -> Obj {
            if (next >= items.size()) {
                fail(Error::Kind::Type, "not enough arguments for format string");
            }
            return items[next++];
        };
        std::size_t start = k;
        // A '*' takes the width from the next positional argument.
        if (k < format.size() && format[k] == '*') {
            spec.width = static_cast<int>(index_arg(take(), 0));
            ++k;
        } else {
            while (k < format.size() && std::isdigit(static_cast<unsigned char>(format[k]))) {
                ++k;
            }
            if (k > start) {
                spec.width = std::stoi(format.substr(start, k - start));
            }
        }
        if (k < format.size() && format[k] == '.') {
            start = ++k;
            while (k < format.size() && std::isdigit(static_cast<unsigned char>(format[k]))) {
                ++k;
            }
            // A point without digits means precision 0, as in C.
            spec.precision = k > start ? std::stoi(format.substr(start, k - start)) : 0;
        }
        if (k >= format.size()) {
            fail(Error::Kind::Value, "incomplete format");
        }
        char type = format[k];
        // "%%" emits a single '%' and consumes no argument; any flags or width before it are
        // dropped.
        if (type == '%') {
            out += '%';
            continue;
        }
        if (!have_value) {
            // With a mapping, a conversion without a key formats the whole argument.
            value = mapping ? args : take();
        }
        if (spec.align == '<') {
            // Left alignment cancels zero padding.
            spec.zero = false;
        }
        switch (type) {
            case 's':
            case 'r':
            case 'a': {
                // 's' uses the value's text and 'r' and 'a' its repr. Precision truncates to that
                // many code points, and the default alignment is right.
                std::string text = type == 's' ? to_str(value) : repr(value);
                if (spec.precision >= 0) {
                    text =
                        std::string(utf8::prefix(text, static_cast<std::size_t>(spec.precision)));
                }
                out += pad_to(text, spec, '>');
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
                if ((type == 'd' || type == 'i' || type == 'u' || type == 'x' || type == 'X' ||
                     type == 'o' || type == 'c') &&
                    v.type == Type::Float) {
                    // Integer codes truncate a float toward zero: "%d" % 3.9 gives "3" and -3.9
                    // gives "-3". Infinities and NaN are refused.
                    if (!std::isfinite(v.f)) {
                        fail(Error::Kind::Overflow, "cannot convert float to integer");
                    }
                    v = Obj::integer(static_cast<std::int64_t>(std::trunc(v.f)));
                }
                if ((type == 'e' || type == 'E' || type == 'f' || type == 'F' || type == 'g' ||
                     type == 'G') &&
                    v.type != Type::Float) {
                    v = Obj::real(static_cast<double>(v.type == Type::Bool ? v.b : v.i));
                }
                // Precision applies only to the float codes, which default to 6: "%f" % 1.5 gives
                // "1.500000".
                Spec s = spec;
                s.type = (type == 'i' || type == 'u') ? 'd' : type;
                if (s.type == 'd' || s.type == 'x' || s.type == 'X' || s.type == 'o') {
                    s.precision = -1;
                }
                if (s.type != 'e' && s.type != 'E' && s.type != 'f' && s.type != 'F' &&
                    s.type != 'g' && s.type != 'G') {
                    s.precision = -1;
                } else if (s.precision < 0) {
                    s.precision = 6;
                }
                // Clearing the default '>' lets format_number's zero padding apply after the sign:
                // "%05d" % -42 gives "-0042".
                if (s.zero) {
                    s.align = '\0';
                }
                out += format_number(v, s);
                break;
            }
            default:
                // The message shows the character, its code in hex and its byte index.
                fail(Error::Kind::Value,
                     fmt::format("unsupported format character '{}' (0x{:x}) at index {}", type,
                                 static_cast<int>(static_cast<unsigned char>(type)), k));
        }
        check_size(out.size());
    }
    // Leftover positional arguments are an error only without a mapping: "%s" % (1, 2) fails.
    if (!mapping && next < items.size()) {
        fail(Error::Kind::Type, "not all arguments converted during string formatting");
    }
    return out;
}

}  // namespace vorl::jinja::detail
