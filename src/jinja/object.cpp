/*
 * Implements the runtime value model of a Jinja-style template engine: raising errors, per-thread
 * resource limits, Python-style printing, equality and ordering, truthiness, membership,
 * iteration, length and conversion from a structured Value. Values are Obj records tagged by Type,
 * with lists and tuples sharing a Seq and dicts and namespaces sharing a Dict whose
 * insertion-ordered pairs are searched linearly. Thread-local state holds the bytes built so far
 * (zeroed by reset_built), the containers noted as changed (emptied by release_changed), and the
 * nesting depth and printing stack that bound every recursive walk. Printing runs through
 * append_repr and append_str, which call each other, and every failure ends in fail throwing a
 * RuntimeFault.
 */
#include "jinja/object.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "jinja/builtins.h"
#include "support/utf8.h"

namespace vorl::jinja::detail {

// Every error raised in this file goes through here as a thrown RuntimeFault, so none of these
// helpers returns normally after a failure.
void fail(Error::Kind kind, std::string message) {
    throw RuntimeFault{kind, std::move(message)};
}

// An Undefined value carries its error message in s, and that text becomes the message of the
// Undefined error.
void fail_undefined(const Obj& undefined) {
    fail(Error::Kind::Undefined, *undefined.s);
}

void overflow() {
    fail(Error::Kind::Overflow, "integer result does not fit in 64 bits");
}

namespace {

// Weak references, so noting a container does not keep it alive and release_changed simply skips
// any already freed; a container noted twice is just found empty the second time.
thread_local std::vector<std::weak_ptr<Seq>> t_changed_seqs;
thread_local std::vector<std::weak_ptr<Dict>> t_changed_dicts;
// Bytes built so far on this thread, summed by note_built and zeroed only by reset_built.
thread_local std::size_t t_built = 0;

}  // namespace

void note_built(std::size_t bytes) {
    t_built += bytes;
    if (t_built > MAX_BUILT) {
        // Spent: every later value fails too, until the next render starts.
        fail(Error::Kind::Limit,
             fmt::format("the template builds more than {} bytes of values", MAX_BUILT));
    }
}

void reset_built() {
    t_built = 0;
}

void note_changed(const std::shared_ptr<Seq>& seq) {
    t_changed_seqs.push_back(seq);
}
void note_changed(const std::shared_ptr<Dict>& dict) {
    t_changed_dicts.push_back(dict);
}

// Empties every noted container that is still alive and forgets all the notes, including those of
// containers already freed.
void release_changed() {
    // Move the lists out first: clearing a container may free others.
    std::vector<std::weak_ptr<Seq>> seqs = std::move(t_changed_seqs);
    std::vector<std::weak_ptr<Dict>> dicts = std::move(t_changed_dicts);
    // A moved-from vector is left in an unspecified state; clearing guarantees the next round
    // starts with empty lists.
    t_changed_seqs.clear();
    t_changed_dicts.clear();
    // The contents are moved into these locals rather than destroyed in place, so their
    // destructors run only at return, once neither loop is still walking the weak lists.
    std::vector<Seq> doomed_seqs;
    std::vector<std::vector<std::pair<Obj, Obj>>> doomed_dicts;
    for (const auto& weak : seqs) {
        if (std::shared_ptr<Seq> seq = weak.lock()) {
            doomed_seqs.push_back(std::move(*seq));
            // Clearing after the move leaves the container defined as empty; with its references
            // dropped, a list appended to itself, directly or through others, no longer keeps
            // itself alive.
            seq->clear();
        }
    }
    for (const auto& weak : dicts) {
        if (std::shared_ptr<Dict> dict = weak.lock()) {
            doomed_dicts.push_back(std::move(dict->items));
            dict->items.clear();
        }
    }
}

// Byte limit for a single value; append_repr calls it with the length of the text printed so far.
void check_size(std::size_t size) {
    if (size > MAX_SIZE) {
        fail(Error::Kind::Limit,
             fmt::format("the template builds a value larger than {} bytes", MAX_SIZE));
    }
}

void check_items(std::size_t count) {
    // The item cap is derived from the byte cap, so a list's item count times sizeof(Obj) never
    // exceeds MAX_SIZE.
    if (count > MAX_SIZE / sizeof(Obj)) {
        fail(Error::Kind::Limit, fmt::format("the template builds a list of more than {} items",
                                             MAX_SIZE / sizeof(Obj)));
    }
}

std::u32string decode(std::string_view text) {
    return utf8::decode(text);
}
std::string encode(std::u32string_view text) {
    return utf8::encode(text);
}

// Any byte of 0x80 or more belongs to a multi-byte UTF-8 sequence, so all-ASCII text lets callers
// treat each byte as a code point and skip decoding; empty text counts as ASCII.
bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

// Tests a decoded code point, not a byte, and besides the ASCII controls and space accepts several
// code points above ASCII such as 0x85 and 0xa0.
bool py_isspace(char32_t c) {
    return (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

// ---------------------------------------------------------------- dicts

const Obj* Dict::find(std::string_view key) const {
    // Linear scan in insertion order returning the first match; only Str keys can match text, so
    // an int key 1 is never found by "1". The returned pointer points into items, so an append by
    // set may invalidate it.
    for (const auto& [k, v] : items) {
        if (k.type == Type::Str && *k.s == key) {
            return &v;
        }
    }
    return nullptr;
}

const Obj* Dict::find(const Obj& key) const {
    // String keys take the string scan; other keys use equals, so numeric keys match by value
    // across int and float, e.g. looking up 1.0 finds the entry stored under 1.
    if (key.type == Type::Str) {
        return find(std::string_view(*key.s));
    }
    for (const auto& [k, v] : items) {
        if (equals(k, key)) {
            return &v;
        }
    }
    return nullptr;
}

// Replaces the value of the first equal key, keeping the stored key and its position, or else
// appends; keys added only through set therefore stay unique and in insertion order. Each call
// scans every item.
void Dict::set(const Obj& key, Obj value) {
    for (auto& [k, v] : items) {
        if (equals(k, key)) {
            v = std::move(value);
            return;
        }
    }
    items.emplace_back(key, std::move(value));
}

// ---------------------------------------------------------------- printing

namespace {

// Code points Python's repr() escapes although they are not ASCII: controls,
// separators, format characters, surrogates and private use.
bool printable(char32_t c) {
    // C0 controls and DEL are escaped; the rest of ASCII is printable.
    if (c < 0x20 || c == 0x7f) {
        return false;
    }
    if (c < 0x7f) {
        return true;
    }
    // Everything from DEL through 0xa0 is escaped, as is 0xad; higher code points are escaped only
    // when listed below.
    if (c <= 0xa0 || c == 0xad) {
        return false;
    }
    if ((c >= 0x600 && c <= 0x605) || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x1680 ||
        c == 0x180e || (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) ||
        (c >= 0x205f && c <= 0x206f) || c == 0x3000 || (c >= 0xd800 && c <= 0xf8ff) ||
        c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) || c == 0xfffe || c == 0xffff ||
        (c >= 0xe0000 && c <= 0xe0fff) || c >= 0xf0000) {
        return false;
    }
    return true;
}

}  // namespace

// Quoted, escaped form of a UTF-8 string, the way it would appear inside a printed list or dict.
std::string repr_str(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes only when the text has a single quote and no double quote, e.g. it's prints as
    // "it's"; text with both kinds uses single quotes and escapes each single quote.
    char quote = has_single && !has_double ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    auto put = [&](char32_t c) {
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (printable(c)) {
            utf8::append(out, c);
        } else if (c < 0x100) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        }
    };
    // All-ASCII text is fed byte by byte, each byte already a code point; other text is decoded
    // first so multi-byte characters are tested whole.
    if (is_ascii(text)) {
        for (char c : text) {
            put(static_cast<unsigned char>(c));
        }
    } else {
        for (char32_t c : decode(text)) {
            put(c);
        }
    }
    out += quote;
    return out;
}

// nan and inf are spelled by name; every other value is the shortest round-trip digit string from
// to_chars, rearranged into fixed or exponent notation.
std::string float_repr(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buf[64];
    // Scientific form without a precision gives the shortest digits that read back as the same
    // double; 64 bytes is far more than such a result needs.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);
    // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and exponent.
    bool negative = sci[0] == '-';
    if (negative) {
        sci.remove_prefix(1);
    }
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits += c;
        }
    }
    // The exponent text keeps its sign and leading zeros, e.g. "-05" parses to -5.
    int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
    std::string out = negative ? "-" : "";
    // Fixed notation for exponents -4 through 15. Examples: 0.001 is "1e-03", digits "1", giving
    // "0." plus two zeros plus "1"; 100.0 is "1e+02", digits "1" padded with two zeros and ".0" to
    // "100.0"; 1234.5 has digits "12345" and exponent 3, so the point falls after four digits:
    // "1234.5".
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, exponent + 1);
            out += '.';
            out += digits.substr(exponent + 1);
        }
        return out;
    }
    // Otherwise the first digit, an optional fraction and a signed exponent of at least two
    // digits, e.g. 1e16 gives "1e+16" and 1.5e-05 gives "1.5e-05".
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out;
}

namespace {

// Values can hold themselves (a list appended to itself, a namespace stored
// in itself), and data can nest deeply: printing marks a container it is
// already inside as Python does, and every recursive walk is bounded.
constexpr int MAX_NESTING = 500;
// Current recursion depth on this thread, shared by printing, comparing and conversion.
thread_local int t_nesting = 0;
// Stack of containers whose printing is in progress, outermost first.
thread_local std::vector<const void*> t_printing;

struct NestGuard {
    NestGuard() {
        // The destructor never runs for a constructor that throws, so the increment is undone here
        // before failing.
        if (++t_nesting > MAX_NESTING) {
            --t_nesting;
            fail(Error::Kind::Limit, fmt::format("values nest deeper than {} levels", MAX_NESTING));
        }
    }
    ~NestGuard() { --t_nesting; }
    NestGuard(const NestGuard&) = delete;
    NestGuard& operator=(const NestGuard&) = delete;
};

// Marks a container as being printed for the lifetime of the object.
struct Printing {
    explicit Printing(const void* p) : ptr(p) { t_printing.push_back(p); }
    ~Printing() { t_printing.pop_back(); }
    // Linear search, bounded because the stack never grows past MAX_NESTING entries.
    static bool active(const void* p) {
        return std::find(t_printing.begin(), t_printing.end(), p) != t_printing.end();
    }
    const void* ptr;
};

void append_repr(std::string& out, const Obj& value);

void append_items(std::string& out, const Seq& items) {
    bool first = true;
    for (const Obj& item : items) {
        if (!first) {
            out += ", ";
        }
        first = false;
        append_repr(out, item);
    }
}

void append_repr(std::string& out, const Obj& value) {
    // Checking the length of the text so far at every nested value stops printing once it passes
    // MAX_SIZE, even for wide data that never nests deeply.
    check_size(out.size());
    // The container's identity: the shared Seq for lists and tuples, the Dict for dicts; scalars
    // give a null pointer, which is pushed but never tested.
    const void* container = value.seq ? static_cast<const void*>(value.seq.get())
                                      : static_cast<const void*>(value.dict.get());
    // A list or dict already on the printing stack is being printed by an outer call, so it is
    // shown as [...] or {...} instead of recursing forever.
    if ((value.type == Type::List || value.type == Type::Dict) && Printing::active(container)) {
        out += value.type == Type::List ? "[...]" : "{...}";
        return;
    }
    NestGuard guard;
    Printing printing(container);
    switch (value.type) {
        case Type::Str:
            out += repr_str(*value.s);
            return;
        case Type::List:
            // Dict views print their type name around a list, e.g. dict_keys(['a']).
            if (value.view != 0) {
                out += type_name(value);
                out += "([";
                append_items(out, *value.seq);
                out += "])";
                return;
            }
            out += '[';
            append_items(out, *value.seq);
            out += ']';
            return;
        case Type::Tuple:
            out += '(';
            append_items(out, *value.seq);
            // A one-item tuple needs a trailing comma, as in (1,), to differ from a parenthesised
            // value.
            out += value.seq->size() == 1 ? ",)" : ")";
            return;
        case Type::Dict: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : value.dict->items) {
                if (!first) {
                    out += ", ";
                }
                first = false;
                append_repr(out, k);
                out += ": ";
                append_repr(out, v);
            }
            out += '}';
            return;
        }
        // Undefined prints as nothing in str form but by name in repr form.
        case Type::Undefined:
            out += "Undefined";
            return;
        default:
            // Other types, such as scalars, methods, loops and namespaces, print the same in repr
            // as in str.
            append_str(out, value);
    }
}

}  // namespace

// Appends the str form: Undefined writes nothing, scalars print as Python would, and containers go
// to append_repr, so strings inside them appear quoted, e.g. ['a'].
void append_str(std::string& out, const Obj& value) {
    switch (value.type) {
        case Type::Undefined:
            return;
        case Type::None:
            out += "None";
            return;
        case Type::Bool:
            out += value.b ? "True" : "False";
            return;
        case Type::Int: {
            // 24 bytes hold the longest int64 text, the 20 characters of its minimum value.
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof buf, value.i);
            out.append(buf, res.ptr);
            return;
        }
        case Type::Float:
            out += float_repr(value.f);
            return;
        case Type::Str:
            out += *value.s;
            return;
        case Type::List:
        case Type::Tuple:
        case Type::Dict:
            append_repr(out, value);
            return;
        case Type::Method:
            // Macro names are quoted with repr_str; built-in names are written raw.
            if (value.fn->macro) {
                out += fmt::format("<Macro {}>", repr_str(value.fn->name));
            } else {
                out += fmt::format("<built-in method {}>", value.fn->name);
            }
            return;
        case Type::Loop:
            out +=
                fmt::format("<LoopContext {}/{}>", value.loop->index + 1, value.loop->items.size());
            return;
        case Type::Namespace:
            out += "<Namespace ";
            {
                // The copy shares the namespace's dict, so append_repr marks that same pointer; a
                // namespace stored in itself thus prints as <Namespace {'ns': <Namespace {...}>}>.
                Obj as_dict = value;
                as_dict.type = Type::Dict;
                append_repr(out, as_dict);
            }
            out += '>';
            return;
    }
}

// Strings come back without quotes, unlike repr.
std::string to_str(const Obj& value) {
    if (value.type == Type::Str) {
        return *value.s;
    }
    std::string out;
    append_str(out, value);
    return out;
}

std::string repr(const Obj& value) {
    std::string out;
    append_repr(out, value);
    return out;
}

// View codes 1, 2 and 3 name the three dict view kinds and 0 is a plain list; the return after the
// switch covers a type value outside the listed cases.
std::string type_name(const Obj& value) {
    switch (value.type) {
        case Type::Undefined:
            return "Undefined";
        case Type::None:
            return "NoneType";
        case Type::Bool:
            return "bool";
        case Type::Int:
            return "int";
        case Type::Float:
            return "float";
        case Type::Str:
            return "str";
        case Type::List:
            return value.view == 1   ? "dict_items"
                   : value.view == 2 ? "dict_keys"
                   : value.view == 3 ? "dict_values"
                                     : "list";
        case Type::Tuple:
            return "tuple";
        case Type::Dict:
            return "dict";
        case Type::Method:
            return value.fn->macro ? "Macro" : "builtin_function_or_method";
        case Type::Loop:
            return "LoopContext";
        case Type::Namespace:
            return "Namespace";
    }
    return "object";
}

// Name used in messages about a value's type: None as itself, loops and namespaces by Jinja's
// qualified class names, and anything else as its type name plus " object", e.g. "int object".
std::string object_type_repr(const Obj& value) {
    if (value.type == Type::None) {
        return "None";
    }
    if (value.type == Type::Loop || value.type == Type::Namespace) {
        return value.type == Type::Loop ? "jinja2.runtime.LoopContext object"
                                        : "jinja2.utils.Namespace object";
    }
    return type_name(value) + " object";
}

// ---------------------------------------------------------------- comparing

bool truthy(const Obj& value) {
    // Python truthiness: zero numbers and empty strings, sequences and dicts are false; methods,
    // loops and namespaces reach the default and are always true. NaN is nonzero and so true.
    switch (value.type) {
        case Type::Undefined:
        case Type::None:
            return false;
        case Type::Bool:
            return value.b;
        case Type::Int:
            return value.i != 0;
        case Type::Float:
            return value.f != 0;
        case Type::Str:
            return !value.s->empty();
        case Type::List:
        case Type::Tuple:
            return !value.seq->empty();
        case Type::Dict:
            return !value.dict->items.empty();
        default:
            return true;
    }
}

bool equals(const Obj& a, const Obj& b) {
    // Comparing nested containers recurses once per level; the guard stops it at MAX_NESTING.
    NestGuard guard;
    if (a.is_number() && b.is_number()) {
        // Two integers compare as integers, since converting both to double could make distinct
        // values above 2^53 equal; mixed int and float compare as doubles, so 1 equals 1.0.
        if (both_int(a, b)) {
            return as_int(a) == as_int(b);
        }
        return as_double(a) == as_double(b);
    }
    // Outside numbers, values of different types are never equal, so "1" differs from 1 and a dict
    // differs from a namespace with the same items.
    if (a.type != b.type) {
        return false;
    }
    switch (a.type) {
        case Type::Undefined:
        case Type::None:
            return true;
        case Type::Str:
            return *a.s == *b.s;
        case Type::List:
        case Type::Tuple: {
            // Shared storage also ends the walk early on a list that contains itself.
            if (a.seq == b.seq) {
                return true;  // as Python, which compares by identity first
            }
            if (a.seq->size() != b.seq->size()) {
                return false;
            }
            for (std::size_t i = 0; i < a.seq->size(); ++i) {
                if (!equals((*a.seq)[i], (*b.seq)[i])) {
                    return false;
                }
            }
            return true;
        }
        case Type::Dict:
        case Type::Namespace: {
            if (a.dict == b.dict) {
                return true;
            }
            if (a.dict->items.size() != b.dict->items.size()) {
                return false;
            }
            // Order does not matter: the sizes match and every key of a finds an equal value in b.
            for (const auto& [k, v] : a.dict->items) {
                const Obj* other = b.dict->find(k);
                if (other == nullptr || !equals(v, *other)) {
                    return false;
                }
            }
            return true;
        }
        case Type::Method:
            // Methods and loops are equal only when they are the same object.
            return a.fn == b.fn;
        case Type::Loop:
            return a.loop == b.loop;
        default:
            return false;
    }
}

// op only names the operator in the error message; the result is always a < b. Sequences compare
// item by item, the first unequal pair deciding, and when one is a prefix of the other the shorter
// is less, e.g. [1, 2] < [1, 2, 0].
bool less(const Obj& a, const Obj& b, const char* op) {
    if (a.is_undefined()) {
        fail_undefined(a);
    }
    if (b.is_undefined()) {
        fail_undefined(b);
    }
    if (a.is_number() && b.is_number()) {
        if (both_int(a, b)) {
            return as_int(a) < as_int(b);
        }
        return as_double(a) < as_double(b);
    }
    if (a.type == Type::Str && b.type == Type::Str) {
        // Byte comparison, which for UTF-8 text matches code point order.
        return *a.s < *b.s;
    }
    if (a.type == b.type && a.is_seq()) {
        const Seq& x = *a.seq;
        const Seq& y = *b.seq;
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (!equals(x[i], y[i])) {
                return less(x[i], y[i], op);
            }
        }
        return x.size() < y.size();
    }
    fail(Error::Kind::Type, fmt::format("'{}' not supported between instances of '{}' and '{}'", op,
                                        type_name(a), type_name(b)));
}

// Applies the operator named by op, with set-like rules for dict key and item views, and guards
// against deep nesting.
bool order(const Obj& a, const Obj& b, std::string_view op) {
    NestGuard guard;
    if (a.is_undefined()) {
        fail_undefined(a);
    }
    if (b.is_undefined()) {
        fail_undefined(b);
    }
    // Any op other than <, <= and > is taken as >=.
    auto pick = [&](auto x, auto y) {
        if (op == "<") {
            return x < y;
        }
        if (op == "<=") {
            return x <= y;
        }
        if (op == ">") {
            return x > y;
        }
        return x >= y;
    };
    // Only views 1 and 2, items and keys, take this path; values views and plain lists do not.
    if (a.view != 0 && b.view != 0 && a.view < 3 && b.view < 3 && a.type == Type::List &&
        b.type == Type::List) {
        // dict_keys and dict_items compare as sets: by inclusion.
        auto within = [](const Obj& x, const Obj& y) {
            for (const Obj& item : *x.seq) {
                bool found = false;
                for (const Obj& other : *y.seq) {
                    found = found || equals(item, other);
                }
                if (!found) {
                    return false;
                }
            }
            return true;
        };
        std::size_t na = a.seq->size(), nb = b.seq->size();
        if (op == "<") {
            // A proper subset needs strictly fewer items plus inclusion, e.g. keys of {a} < keys
            // of {a, b}: 1 < 2 and a is found.
            return na < nb && within(a, b);
        }
        if (op == "<=") {
            return within(a, b);
        }
        if (op == ">") {
            return nb < na && within(b, a);
        }
        return within(b, a);
    }
    if (a.is_number() && b.is_number()) {
        if (both_int(a, b)) {
            return pick(as_int(a), as_int(b));
        }
        return pick(as_double(a), as_double(b));
    }
    if (a.type == Type::Str && b.type == Type::Str) {
        return pick(std::string_view(*a.s), std::string_view(*b.s));
    }
    // Views are excluded here, so a values view, or a view against a plain list, ends in the type
    // error below.
    if (a.type == b.type && a.is_seq() && a.view == 0 && b.view == 0) {
        const Seq& x = *a.seq;
        const Seq& y = *b.seq;
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (!equals(x[i], y[i])) {
                return order(x[i], y[i], op);
            }
        }
        // When one sequence is a prefix of the other the shorter is smaller; equal sequences have
        // equal sizes, so <= and >= hold and < and > do not.
        return pick(x.size(), y.size());
    }
    fail(Error::Kind::Type, fmt::format("'{}' not supported between instances of '{}' and '{}'", op,
                                        type_name(a), type_name(b)));
}

// Lists, dicts and namespaces are unhashable, and a tuple is hashable only when every item is,
// checked recursively, so (1, [2]) fails.
void check_hashable(const Obj& value) {
    if (value.type == Type::List || value.type == Type::Dict || value.type == Type::Namespace) {
        fail(Error::Kind::Type, fmt::format("unhashable type: '{}'", type_name(value)));
    }
    if (value.type == Type::Tuple) {
        for (const Obj& item : *value.seq) {
            check_hashable(item);
        }
    }
}

bool contains(const Obj& haystack, const Obj& needle) {
    switch (haystack.type) {
        case Type::Str:
            if (needle.type != Type::Str) {
                fail(Error::Kind::Type,
                     fmt::format("'in <string>' requires string as left operand, not {}",
                                 type_name(needle)));
            }
            // Substring test on bytes; an empty needle is always found.
            return haystack.s->find(*needle.s) != std::string::npos;
        case Type::List:
        case Type::Tuple:
            for (const Obj& item : *haystack.seq) {
                if (equals(item, needle)) {
                    return true;
                }
            }
            return false;
        case Type::Dict:
            // A dict test requires a hashable needle, so testing [1] against a dict raises a type
            // error instead of returning false.
            check_hashable(needle);
            return haystack.dict->find(needle) != nullptr;
        // An undefined haystack contains nothing rather than failing.
        case Type::Undefined:
            return false;
        default:
            fail(Error::Kind::Type,
                 fmt::format("argument of type '{}' is not iterable", type_name(haystack)));
    }
}

// Returns a new Seq by value, so its length is fixed even if the source container changes while
// the caller walks it.
Seq iterate(const Obj& value) {
    switch (value.type) {
        case Type::List:
        case Type::Tuple:
            return *value.seq;
        case Type::Str: {
            Seq out;
            const std::string& text = *value.s;
            // One item per code point: at most one per byte.
            check_items(text.size());
            // Each ASCII byte becomes a one-byte string; other text is decoded and each code point
            // re-encoded alone, e.g. "hé" yields "h" and "é".
            if (is_ascii(text)) {
                out.reserve(text.size());
                for (char c : text) {
                    out.push_back(Obj::str(std::string(1, c)));
                }
            } else {
                for (char32_t c : decode(text)) {
                    std::string one;
                    utf8::append(one, c);
                    out.push_back(Obj::str(std::move(one)));
                }
            }
            return out;
        }
        // Iterating a dict yields its keys in insertion order.
        case Type::Dict: {
            Seq out;
            out.reserve(value.dict->items.size());
            for (const auto& item : value.dict->items) {
                out.push_back(item.first);
            }
            return out;
        }
        case Type::Undefined:
            return {};
        default:
            fail(Error::Kind::Type, fmt::format("'{}' object is not iterable", type_name(value)));
    }
}

std::int64_t length(const Obj& value) {
    switch (value.type) {
        // Counts code points, not bytes: "héllo" is six bytes but has length 5.
        case Type::Str:
            return static_cast<std::int64_t>(is_ascii(*value.s) ? value.s->size()
                                                                : utf8::length(*value.s));
        case Type::List:
        case Type::Tuple:
            return static_cast<std::int64_t>(value.seq->size());
        case Type::Dict:
            return static_cast<std::int64_t>(value.dict->items.size());
        case Type::Undefined:
            return 0;
        // A loop's length is its total item count, not its current position.
        case Type::Loop:
            return static_cast<std::int64_t>(value.loop->items.size());
        default:
            fail(Error::Kind::Type,
                 fmt::format("object of type '{}' has no len()", type_name(value)));
    }
}

// ---------------------------------------------------------------- conversion

Obj from_value(const Value& value) {
    // Converts recursively; the guard makes deeply nested input fail with a Limit error instead of
    // exhausting the stack.
    NestGuard guard;
    switch (value.type()) {
        case Value::value_t::null:
            return Obj::none();
        case Value::value_t::boolean:
            return Obj::boolean(value.get<bool>());
        case Value::value_t::number_integer:
            return Obj::integer(value.get<std::int64_t>());
        case Value::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            // Unsigned values above the int64 maximum cannot be held and fail as overflow; smaller
            // ones convert unchanged.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                overflow();
            }
            return Obj::integer(static_cast<std::int64_t>(u));
        }
        case Value::value_t::number_float:
            return Obj::real(value.get<double>());
        case Value::value_t::string:
            return Obj::str(value.get<std::string>());
        case Value::value_t::array: {
            Seq items;
            items.reserve(value.size());
            for (const Value& item : value) {
                items.push_back(from_value(item));
            }
            return Obj::list(std::move(items));
        }
        case Value::value_t::object: {
            Obj d = Obj::new_dict();
            d.dict->items.reserve(value.size());
            // Object members become string keys appended in the Value's iteration order, without
            // the duplicate check that Dict::set does.
            for (const auto& [k, v] : value.items()) {
                d.dict->items.emplace_back(Obj::str(k), from_value(v));
            }
            return d;
        }
        // Any other Value kind becomes None.
        default:
            return Obj::none();
    }
}

}  // namespace vorl::jinja::detail
