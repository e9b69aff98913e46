// The filters' table and the argument helpers the filters share (the filters
// themselves are in filters_<kind>.cpp), and the global functions range(),
// dict() and namespace().

#include "jinja/filters.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "jinja/text.h"

namespace vorl::jinja::detail {

// Positional arguments fill the slots in order, then each keyword argument is matched to its slot
// by a linear search of `names`, and last the first `required` slots are checked; the result has
// one entry per name. With names {"indent"} and one positional value plus indent=2, the keyword
// hits a filled slot and fails with "do_tojson() got multiple values for argument 'indent'".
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
        // The search ran off the end, so the keyword names no parameter at all.
        if (index == names.size()) {
            fail(Error::Kind::Type,
                 fmt::format("{}() got an unexpected keyword argument '{}'", function, key));
        }
        // The slot was already filled, either by a positional argument or by an earlier keyword.
        if (out[index]) {
            fail(Error::Kind::Type,
                 fmt::format("{}() got multiple values for argument '{}'", function, key));
        }
        out[index] = value;
    }
    // Only the first `required` names are checked, so mandatory parameters must lead in `names`; a
    // missing one is reported by its own name.
    for (std::size_t k = 0; k < required; ++k) {
        if (!out[k]) {
            fail(Error::Kind::Type, fmt::format("{}() missing 1 required positional argument: '{}'",
                                                function, *(names.begin() + k)));
        }
    }
    return out;
}

Obj arg_or(const std::optional<Obj>& arg, Obj fallback) {
    return arg ? *arg : std::move(fallback);
}

// Int is accepted as is and Bool as 0 or 1, as in Python; a Float or any other type is refused
// with a message naming `what`, and an Undefined value is reported through fail_undefined instead.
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

// An absent argument gives `fallback`; a present one of any type is converted with to_str.
std::string str_arg(const std::optional<Obj>& arg, const char* fallback) {
    return arg ? to_str(*arg) : std::string(fallback);
}

std::string soft_str(const Obj& value) {
    return to_str(value);
}

// Sort and comparison key: texts compare without case unless asked.
Obj ignore_case(const Obj& value, bool case_sensitive) {
    // Only texts are lowered; numbers and other values come back unchanged and so still compare as
    // themselves.
    if (!case_sensitive && value.type == Type::Str) {
        return Obj::str(py_lower(*value.s));
    }
    return value;
}

// The item found by a dotted attribute path such as "address.city" or "0".
Obj attr_path(const Obj& item, const Obj& attribute, const std::optional<Obj>& fallback) {
    // A text attribute is split at dots and each part applied in turn with subscript, an all-digit
    // part as an integer index. For "items.0.name" the steps are item["items"], then [0], then
    // ["name"].
    Obj current = item;
    if (attribute.type == Type::Str) {
        std::string_view path = *attribute.s;
        std::size_t pos = 0;
        while (true) {
            std::size_t dot = path.find('.', pos);
            std::string part(
                path.substr(pos, dot == std::string_view::npos ? std::string::npos : dot - pos));
            // A part with a sign, such as "-1", or an empty part between two dots is not all
            // digits, so it is looked up as a text key.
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
    // The fallback replaces only an Undefined result; a found None is kept.
    if (fallback && current.is_undefined()) {
        return *fallback;
    }
    return current;
}

Obj as_list(Seq items) {
    return Obj::list(std::move(items));
}

namespace {

// Built once on first use; the string_view keys refer to literals, so they stay valid. Some names
// share one function: count and length, d and default, e, escape and forceescape.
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
    // Arguments follow Python's range: one value is the stop with start 0, two are start and stop,
    // three add the step. range(2, 10, 3) gives 2, 5, 8 and range(5, 0, -2) gives 5, 3, 1.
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
    // The test turns with the step's sign, so a step pointing away from stop yields an empty list.
    for (std::int64_t x = start; step > 0 ? x < stop : x > stop; x += step) {
        // Checked before each push, so an oversized range fails as soon as its 100001st item would
        // be added, without building the rest.
        if (out.size() >= 100'000) {
            fail(Error::Kind::Limit, "range too big, max length is 100000");
        }
        out.push_back(Obj::integer(x));
    }
    return as_list(std::move(out));
}

// A dict source has its items copied whole; any other source is iterated, and each element must
// itself iterate to exactly two values, key and value. Keyword arguments are set after the source,
// with text keys.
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

// Built just as dict() builds it; only the type tag then changes, so a namespace holds its fields
// as dict items.
Obj g_namespace(const Obj& self, Args& args) {
    Obj ns = g_dict(self, args);
    ns.type = Type::Namespace;
    return ns;
}

// The wrapper is a Method with an empty self; call_value passes that self back as the function's
// first argument, which the globals ignore.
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

// The three callables are made once, on the first lookup, and handed out from then on; any other
// name gives the default Obj{}, the Undefined result the header promises.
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

// A Method runs its stored function with its bound self; an Undefined callee is reported through
// fail_undefined, and every other type is refused as not callable.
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
