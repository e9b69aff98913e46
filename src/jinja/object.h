#pragma once

// The values a template computes with. They follow Python's data model as far
// as templates can observe it: ints, floats, texts, lists, tuples, dicts that
// keep insertion order, None, booleans and the engine's undefined value, with
// Python's printing, truth, equality, ordering and arithmetic.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/jinja.h"

namespace vorl::jinja::detail {

enum class Type : std::uint8_t {
    Undefined,
    None,
    Bool,
    Int,
    Float,
    Str,
    List,
    Tuple,
    Dict,
    Method,     // a bound method, a builtin function or a loop helper
    Loop,       // the `loop` variable of a for loop
    Namespace,  // the result of namespace(), the one value templates may change
};

struct Obj;
struct Dict;
struct Callable;
struct LoopState;
using Seq = std::vector<Obj>;

// Counts the bytes of a value the render builds against the render's budget
// (see MAX_BUILT); fails once the budget is spent.
void note_built(std::size_t bytes);

inline constexpr std::uint8_t GROUP_VIEW = 4;

struct Obj {
    Type type = Type::Undefined;
    // A List that is a dict view (dict_items, dict_keys, dict_values): it
    // prints and names itself as the view does and takes no index. A Tuple
    // with GROUP_VIEW is a groupby result with fields `grouper` and `list`.
    std::uint8_t view = 0;
    bool b = false;
    std::int64_t i = 0;
    double f = 0;
    // The text of a Str; for Undefined the reason it is undefined (empty when
    // only `name` was missing, see `undefined_name`).
    std::shared_ptr<const std::string> s;
    std::shared_ptr<Seq> seq;
    std::shared_ptr<Dict> dict;
    std::shared_ptr<Callable> fn;
    std::shared_ptr<LoopState> loop;

    static Obj none() {
        Obj o;
        o.type = Type::None;
        return o;
    }
    static Obj boolean(bool v) {
        Obj o;
        o.type = Type::Bool;
        o.b = v;
        return o;
    }
    static Obj integer(std::int64_t v) {
        Obj o;
        o.type = Type::Int;
        o.i = v;
        return o;
    }
    static Obj real(double v) {
        Obj o;
        o.type = Type::Float;
        o.f = v;
        return o;
    }
    static Obj str(std::string v) {
        note_built(v.size());
        Obj o;
        o.type = Type::Str;
        o.s = std::make_shared<const std::string>(std::move(v));
        return o;
    }
    static Obj list(Seq v = {}) {
        note_built(v.size() * sizeof(Obj));
        Obj o;
        o.type = Type::List;
        o.seq = std::make_shared<Seq>(std::move(v));
        return o;
    }
    static Obj tuple(Seq v = {}) {
        note_built(v.size() * sizeof(Obj));
        Obj o;
        o.type = Type::Tuple;
        o.seq = std::make_shared<Seq>(std::move(v));
        return o;
    }
    static Obj new_dict();
    // An undefined value whose use raises `message`.
    static Obj undefined(std::string message) {
        Obj o;
        o.s = std::make_shared<const std::string>(std::move(message));
        return o;
    }

    bool is_undefined() const { return type == Type::Undefined; }
    bool is_str() const { return type == Type::Str; }
    bool is_number() const {
        return type == Type::Int || type == Type::Float || type == Type::Bool;
    }
    bool is_seq() const { return type == Type::List || type == Type::Tuple; }
    const std::string& text() const { return *s; }
};

// A dict keeps insertion order; keys compare as Python compares them (1, 1.0
// and True are the same key).
struct Dict {
    std::vector<std::pair<Obj, Obj>> items;

    const Obj* find(const Obj& key) const;
    const Obj* find(std::string_view key) const;
    void set(const Obj& key, Obj value);
};

inline Obj Obj::new_dict() {
    Obj o;
    o.type = Type::Dict;
    o.dict = std::make_shared<Dict>();
    return o;
}

// Positional and keyword arguments of a call.
struct Args {
    std::vector<Obj> pos;
    std::vector<std::pair<std::string, Obj>> kw;
};

struct Callable {
    std::string name;  // as printed in messages
    Obj self;          // the receiver of a bound method
    std::function<Obj(const Obj& self, Args& args)> call;
    bool macro = false;  // a template macro rather than a builtin
};

struct LoopState {
    Seq items;
    std::size_t index = 0;  // 0-based position of the current item
    std::size_t depth = 1;
    Obj last_changed;
    bool changed_seen = false;
};

// A failure while rendering; the renderer adds the template line when it
// turns this into the public Error.
struct RuntimeFault {
    Error::Kind kind;
    std::string message;
};
[[noreturn]] void fail(Error::Kind kind, std::string message);
[[noreturn]] void fail_undefined(const Obj& undefined);
// An integer result outside 64 bits.
[[noreturn]] void overflow();

// Python's text forms.
std::string to_str(const Obj& value);
std::string repr(const Obj& value);
std::string repr_str(std::string_view text);
std::string float_repr(double value);
void append_str(std::string& out, const Obj& value);
// Python's type name ("int", "str", "NoneType", ...) and the engine's
// description of an object in messages ("dict object", "None").
std::string type_name(const Obj& value);
std::string object_type_repr(const Obj& value);

bool truthy(const Obj& value);
bool equals(const Obj& a, const Obj& b);
// Python's `<`; throws a TypeError fault for values that have no order.
bool less(const Obj& a, const Obj& b, const char* op = "<");
// Python's ordering operators `<`, `<=`, `>`, `>=` (op names the operator).
bool order(const Obj& a, const Obj& b, std::string_view op);
// Fails as Python does for a value that cannot be a dict key or set member.
void check_hashable(const Obj& value);
// `needle in haystack`.
bool contains(const Obj& haystack, const Obj& needle);

// The items a for loop, list() or a filter iterate over. Undefined iterates
// as empty; values that do not iterate raise a TypeError fault.
Seq iterate(const Obj& value);
// Python's len(); a TypeError fault for values without a length.
std::int64_t length(const Obj& value);

// A number as arithmetic and comparison see it: a bool counts as 0 or 1.
inline double as_double(const Obj& v) {
    switch (v.type) {
        case Type::Bool:
            return v.b ? 1 : 0;
        case Type::Int:
            return static_cast<double>(v.i);
        default:
            return v.f;
    }
}

inline std::int64_t as_int(const Obj& v) {
    return v.type == Type::Bool ? (v.b ? 1 : 0) : v.i;
}

inline bool both_int(const Obj& a, const Obj& b) {
    return (a.type == Type::Int || a.type == Type::Bool) &&
           (b.type == Type::Int || b.type == Type::Bool);
}

// Arithmetic as Python does it on 64-bit integers (overflow is an error).
Obj add(const Obj& a, const Obj& b);
Obj sub(const Obj& a, const Obj& b);
Obj mul(const Obj& a, const Obj& b);
Obj truediv(const Obj& a, const Obj& b);
Obj floordiv(const Obj& a, const Obj& b);
Obj mod(const Obj& a, const Obj& b);
Obj power(const Obj& a, const Obj& b);
Obj negate(const Obj& a);
Obj positive(const Obj& a);

// Item access as the engine does it: a[key], falling back to the attribute.
Obj subscript(const Obj& container, const Obj& key);
Obj slice(const Obj& container, const Obj& start, const Obj& stop, const Obj& step);

// Containers a template changed (list.append, namespace attributes) can come
// to hold themselves, which reference counting never frees. The renderer
// empties every changed container once a render is over; nothing outside the
// render can see them.
void note_changed(const std::shared_ptr<Seq>& seq);
void note_changed(const std::shared_ptr<Dict>& dict);
void release_changed();

// Largest text or output the engine builds, in bytes; a list may hold no
// more items than fit in as many bytes.
inline constexpr std::size_t MAX_SIZE = 64u << 20;
void check_size(std::size_t size);
void check_items(std::size_t count);
// Bytes of texts and lists one render may build in all. Each value alone is
// bounded by MAX_SIZE, but a loop or a run of `set`s can build a new one
// again and again; this bounds the render's memory and time as a whole.
inline constexpr std::size_t MAX_BUILT = 256u << 20;
// Starts a render's budget afresh.
void reset_built();

// Conversions between the public tree and template values.
Obj from_value(const Value& value);

// Code point helpers: texts are UTF-8 and Python counts code points.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
bool py_isspace(char32_t c);
bool is_ascii(std::string_view text);

}  // namespace vorl::jinja::detail
