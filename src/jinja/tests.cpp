// The tests of `is` expressions and of select/reject.

#include <fmt/format.h>

#include <map>

#include "jinja/builtins.h"
#include "jinja/text.h"

namespace vorl::jinja::detail {

namespace {

using Bound = std::vector<std::optional<Obj>>;

bool t_defined(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_defined");
    return !v.is_undefined();
}
bool t_undefined(const Obj& v, Args& a) {
    return !t_defined(v, a);
}
bool t_none(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_none");
    return v.type == Type::None;
}
bool t_boolean(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_boolean");
    return v.type == Type::Bool;
}
bool t_true(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_true");
    return v.type == Type::Bool && v.b;
}
bool t_false(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_false");
    return v.type == Type::Bool && !v.b;
}
bool t_integer(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_integer");
    return v.type == Type::Int;
}
bool t_float(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_float");
    return v.type == Type::Float;
}
bool t_number(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_number");
    return v.is_number();
}
bool t_string(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_string");
    return v.type == Type::Str;
}
bool t_mapping(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_mapping");
    return v.type == Type::Dict;
}
bool t_sequence(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_sequence");
    return v.type == Type::Str || (v.is_seq() && (v.type == Type::Tuple || v.view == 0)) ||
           v.type == Type::Dict || v.is_undefined();
}
bool t_iterable(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_iterable");
    return v.type == Type::Str || v.is_seq() || v.type == Type::Dict || v.is_undefined();
}
bool t_callable(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_callable");
    return v.type == Type::Method || v.is_undefined();
}
bool t_even(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_even");
    return equals(mod(v, Obj::integer(2)), Obj::integer(0));
}
bool t_odd(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_odd");
    return equals(mod(v, Obj::integer(2)), Obj::integer(1));
}
bool t_divisibleby(const Obj& v, Args& a) {
    Bound b = bind(a, {"num"}, 1, "test_divisibleby");
    return equals(mod(v, *b[0]), Obj::integer(0));
}
bool t_lower(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_lower");
    return py_islower(to_str(v));
}
bool t_upper(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_upper");
    return py_isupper(to_str(v));
}
bool t_eq(const Obj& v, Args& a) {
    Bound b = bind(a, {"other"}, 1, "eq");
    return equals(v, *b[0]);
}
bool t_ne(const Obj& v, Args& a) {
    return !t_eq(v, a);
}
bool t_lt(const Obj& v, Args& a) {
    Bound b = bind(a, {"other"}, 1, "lt");
    return order(v, *b[0], "<");
}
bool t_le(const Obj& v, Args& a) {
    Bound b = bind(a, {"other"}, 1, "le");
    return order(v, *b[0], "<=");
}
bool t_gt(const Obj& v, Args& a) {
    Bound b = bind(a, {"other"}, 1, "gt");
    return order(v, *b[0], ">");
}
bool t_ge(const Obj& v, Args& a) {
    Bound b = bind(a, {"other"}, 1, "ge");
    return order(v, *b[0], ">=");
}
bool t_in(const Obj& v, Args& a) {
    Bound b = bind(a, {"seq"}, 1, "test_in");
    return contains(*b[0], v);
}
bool t_sameas(const Obj& v, Args& a) {
    Bound b = bind(a, {"other"}, 1, "test_sameas");
    const Obj& o = *b[0];
    if (v.type != o.type) {
        return false;
    }
    switch (v.type) {
        case Type::None:
        case Type::Undefined:
            return v.type == Type::None;
        case Type::Bool:
            return v.b == o.b;
        case Type::Int:
            return v.i == o.i && v.i >= -5 && v.i <= 256;
        case Type::List:
        case Type::Tuple:
            return v.seq == o.seq;
        case Type::Dict:
        case Type::Namespace:
            return v.dict == o.dict;
        default:
            return false;
    }
}
bool t_filter(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_filter");
    check_hashable(v);
    return v.type == Type::Str && has_filter(*v.s);
}
bool t_test(const Obj& v, Args& a) {
    bind(a, {}, 0, "test_test");
    check_hashable(v);
    return v.type == Type::Str && has_test(*v.s);
}
bool t_escaped(const Obj&, Args& a) {
    bind(a, {}, 0, "test_escaped");
    return false;
}

const std::map<std::string_view, TestFn>& tests() {
    static const std::map<std::string_view, TestFn> table = {
        {"!=", t_ne},
        {"<", t_lt},
        {"<=", t_le},
        {"==", t_eq},
        {">", t_gt},
        {">=", t_ge},
        {"boolean", t_boolean},
        {"callable", t_callable},
        {"defined", t_defined},
        {"divisibleby", t_divisibleby},
        {"eq", t_eq},
        {"equalto", t_eq},
        {"escaped", t_escaped},
        {"even", t_even},
        {"false", t_false},
        {"filter", t_filter},
        {"float", t_float},
        {"ge", t_ge},
        {"greaterthan", t_gt},
        {"gt", t_gt},
        {"in", t_in},
        {"integer", t_integer},
        {"iterable", t_iterable},
        {"le", t_le},
        {"lessthan", t_lt},
        {"lower", t_lower},
        {"lt", t_lt},
        {"mapping", t_mapping},
        {"ne", t_ne},
        {"none", t_none},
        {"number", t_number},
        {"odd", t_odd},
        {"sameas", t_sameas},
        {"sequence", t_sequence},
        {"string", t_string},
        {"test", t_test},
        {"true", t_true},
        {"undefined", t_undefined},
        {"upper", t_upper},
    };
    return table;
}

}  // namespace

TestFn find_test(std::string_view name) {
    auto it = tests().find(name);
    return it == tests().end() ? nullptr : it->second;
}

bool call_test(std::string_view name, const Obj& value, Args& args) {
    TestFn fn = find_test(name);
    if (fn == nullptr) {
        fail(Error::Kind::Runtime, fmt::format("No test named {} found.", repr_str(name)));
    }
    return fn(value, args);
}

}  // namespace vorl::jinja::detail
