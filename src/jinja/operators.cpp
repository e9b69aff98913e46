// Python's operators on template values: arithmetic, and item access and
// slicing.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "jinja/builtins.h"
#include "jinja/object.h"

namespace vorl::jinja::detail {

// ---------------------------------------------------------------- arithmetic

namespace {

// Reports an undefined operand first, through its own message, so a missing variable used in
// arithmetic fails as undefined instead of as a type mismatch; only when both operands are defined
// does the Python-style TypeError naming both types appear.
[[noreturn]] void unsupported(const char* op, const Obj& a, const Obj& b) {
    if (a.is_undefined()) {
        fail_undefined(a);
    }
    if (b.is_undefined()) {
        fail_undefined(b);
    }
    fail(Error::Kind::Type, fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op,
                                        type_name(a), type_name(b)));
}

// Builds `items` repeated `times` times and gives the result `type`, so a repeated tuple stays a
// tuple. A count of zero or below, or an empty sequence, yields an empty one.
Obj repeat(const Seq& items, std::int64_t times, Type type) {
    Seq out;
    if (times > 0 && !items.empty()) {
        // Clamping the count to MAX_SIZE + 1 keeps the product from wrapping for huge counts while
        // a non-empty sequence still exceeds any limit check_items accepts, so the check fails
        // before any item is copied.
        check_items(items.size() *
                    static_cast<std::size_t>(std::min<std::int64_t>(times, MAX_SIZE + 1)));
        for (std::int64_t k = 0; k < times; ++k) {
            out.insert(out.end(), items.begin(), items.end());
        }
    }
    Obj o = Obj::list(std::move(out));
    o.type = type;
    return o;
}

// Same as `repeat` for text: `"ab" * 3` gives "abababab"[0:6], i.e. "ababab"; a count of zero or
// below gives "".
Obj repeat_text(const std::string& text, std::int64_t times) {
    std::string out;
    if (times > 0 && !text.empty()) {
        check_size(text.size() *
                   static_cast<std::size_t>(std::min<std::int64_t>(times, MAX_SIZE + 1)));
        // Safe to multiply here: check_size has already bounded the product.
        out.reserve(text.size() * static_cast<std::size_t>(times));
        for (std::int64_t k = 0; k < times; ++k) {
            out += text;
        }
    }
    return Obj::str(std::move(out));
}

}  // namespace

// Tries the cases from narrowest to widest. Two ints or bools add exactly, with overflow as an
// error (`True + 1` is 2). Any other pair of numbers adds as doubles. Two texts concatenate. Two
// sequences of the same kind concatenate.
Obj add(const Obj& a, const Obj& b) {
    if (both_int(a, b)) {
        std::int64_t r;
        if (__builtin_add_overflow(as_int(a), as_int(b), &r)) {
            overflow();
        }
        return Obj::integer(r);
    }
    if (a.is_number() && b.is_number()) {
        return Obj::real(as_double(a) + as_double(b));
    }
    if (a.type == Type::Str && b.type == Type::Str) {
        check_size(a.s->size() + b.s->size());
        return Obj::str(*a.s + *b.s);
    }
    // A list and a tuple do not mix: `a.type == b.type` sends `[1] + (2,)` on to the concatenate
    // error.
    if (a.is_seq() && a.type == b.type) {
        check_items(a.seq->size() + b.seq->size());
        Seq out = *a.seq;
        out.insert(out.end(), b.seq->begin(), b.seq->end());
        Obj o = Obj::list(std::move(out));
        o.type = a.type;
        return o;
    }
    // Skipped when either side is undefined, so `unsupported` can report the undefined value
    // itself.
    if ((a.type == Type::Str || a.is_seq()) && !b.is_undefined() && !a.is_undefined()) {
        fail(Error::Kind::Type, fmt::format("can only concatenate {} (not \"{}\") to {}",
                                            type_name(a), type_name(b), type_name(a)));
    }
    unsupported("+", a, b);
}

Obj sub(const Obj& a, const Obj& b) {
    if (both_int(a, b)) {
        std::int64_t r;
        if (__builtin_sub_overflow(as_int(a), as_int(b), &r)) {
            overflow();
        }
        return Obj::integer(r);
    }
    if (a.is_number() && b.is_number()) {
        return Obj::real(as_double(a) - as_double(b));
    }
    unsupported("-", a, b);
}

// Numbers multiply as in `add`. A text or sequence times an int repeats it, from either side, so
// `3 * "ab"` and `"ab" * 3` agree.
Obj mul(const Obj& a, const Obj& b) {
    if (both_int(a, b)) {
        std::int64_t r;
        if (__builtin_mul_overflow(as_int(a), as_int(b), &r)) {
            overflow();
        }
        return Obj::integer(r);
    }
    if (a.is_number() && b.is_number()) {
        return Obj::real(as_double(a) * as_double(b));
    }
    bool a_int = a.type == Type::Int || a.type == Type::Bool;
    bool b_int = b.type == Type::Int || b.type == Type::Bool;
    if (a.type == Type::Str && b_int) {
        return repeat_text(*a.s, as_int(b));
    }
    if (b.type == Type::Str && a_int) {
        return repeat_text(*b.s, as_int(a));
    }
    if (a.is_seq() && b_int) {
        return repeat(*a.seq, as_int(b), a.type);
    }
    if (b.is_seq() && a_int) {
        return repeat(*b.seq, as_int(a), b.type);
    }
    // A text or sequence with any other defined operand, such as a float, gets Python's sequence
    // message rather than the generic one.
    if ((a.type == Type::Str || a.is_seq()) && !b.is_undefined()) {
        fail(Error::Kind::Type,
             fmt::format("can't multiply sequence by non-int of type '{}'", type_name(b)));
    }
    if ((b.type == Type::Str || b.is_seq()) && !a.is_undefined()) {
        fail(Error::Kind::Type,
             fmt::format("can't multiply sequence by non-int of type '{}'", type_name(a)));
    }
    unsupported("*", a, b);
}

// Always yields a float, as Python's `/` does: `7 / 2` is 3.5 and `4 / 2` is 2.0.
Obj truediv(const Obj& a, const Obj& b) {
    if (a.is_number() && b.is_number()) {
        double y = as_double(b);
        // The message follows the operand kinds: two ints give "division by zero"; any float, as
        // in `1 / 0.0`, gives "float division by zero".
        if (y == 0) {
            fail(Error::Kind::ZeroDivision,
                 both_int(a, b) ? "division by zero" : "float division by zero");
        }
        if (both_int(a, b)) {
            // Exact for the integers a double holds exactly, as Python's is.
            return Obj::real(static_cast<double>(as_int(a)) / static_cast<double>(as_int(b)));
        }
        return Obj::real(as_double(a) / y);
    }
    unsupported("/", a, b);
}

namespace {

// Python's float divmod.
std::pair<double, double> float_divmod(double a, double b) {
    // Python's algorithm: start from C's fmod, whose sign follows `a`, then move the remainder to
    // the sign of `b`. For 7 and -2: fmod gives 1 and div gives -3; the signs differ, so m becomes
    // -1 and div -4, matching Python's `7.0 // -2.0 == -4.0` and `7.0 % -2.0 == -1.0`.
    double m = std::fmod(a, b);
    double div = (a - m) / b;
    if (m != 0) {
        if ((b < 0) != (m < 0)) {
            m += b;
            div -= 1.0;
        }
    } else {
        // A zero remainder takes the sign of the divisor, so `-4.0 % 2.0` is 0.0 and `4.0 % -2.0`
        // is -0.0.
        m = std::copysign(0.0, b);
    }
    double floordiv;
    if (div != 0) {
        floordiv = std::floor(div);
        // Rounds up when rounding error left `div` just below a whole number, so the quotient
        // lands on the nearest integer rather than one below it.
        if (div - floordiv > 0.5) {
            floordiv += 1.0;
        }
    } else {
        // A zero quotient keeps the sign the true quotient would have had.
        floordiv = std::copysign(0.0, a / b);
    }
    return {floordiv, m};
}

}  // namespace

// For ints, C++ division truncates toward zero, while Python floors. For -7 // 2, q is -3, the
// remainder is non-zero and the signs differ, so q becomes -4.
Obj floordiv(const Obj& a, const Obj& b) {
    if (both_int(a, b)) {
        std::int64_t x = as_int(a), y = as_int(b);
        if (y == 0) {
            fail(Error::Kind::ZeroDivision, "integer division or modulo by zero");
        }
        // INT64_MIN / -1 is the one quotient that does not fit in 64 bits. In C++ it is undefined
        // rather than wrapping, so it is caught before dividing.
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
            overflow();
        }
        std::int64_t q = x / y;
        if ((x % y != 0) && ((x < 0) != (y < 0))) {
            --q;
        }
        return Obj::integer(q);
    }
    if (a.is_number() && b.is_number()) {
        if (as_double(b) == 0) {
            fail(Error::Kind::ZeroDivision, "float floor division by zero");
        }
        return Obj::real(float_divmod(as_double(a), as_double(b)).first);
    }
    unsupported("//", a, b);
}

// A text on the left is printf-style formatting, not arithmetic. That case is checked first, so
// `"%d" % 5` never reaches the number cases.
Obj mod(const Obj& a, const Obj& b) {
    if (a.type == Type::Str) {
        return Obj::str(percent_format(*a.s, b));
    }
    if (both_int(a, b)) {
        std::int64_t x = as_int(a), y = as_int(b);
        if (y == 0) {
            fail(Error::Kind::ZeroDivision, "integer modulo by zero");
        }
        // Any int modulo -1 is 0. Returning early keeps INT64_MIN % -1, which is undefined in C++,
        // from being evaluated.
        if (y == -1) {
            return Obj::integer(0);
        }
        std::int64_t r = x % y;
        // Moves a truncated remainder to the divisor's sign as Python does: -7 % 3 is -1 in C++,
        // so 3 is added, giving 2.
        if (r != 0 && ((r < 0) != (y < 0))) {
            r += y;
        }
        return Obj::integer(r);
    }
    if (a.is_number() && b.is_number()) {
        if (as_double(b) == 0) {
            fail(Error::Kind::ZeroDivision, "float modulo");
        }
        return Obj::real(float_divmod(as_double(a), as_double(b)).second);
    }
    unsupported("%", a, b);
}

// A negative int exponent yields a float, as Python's does (`2 ** -1` is 0.5). A non-negative one
// is computed exactly by square-and-multiply, with each step checked for overflow.
Obj power(const Obj& a, const Obj& b) {
    if (both_int(a, b)) {
        std::int64_t base = as_int(a), exp = as_int(b);
        if (exp < 0) {
            if (base == 0) {
                fail(Error::Kind::ZeroDivision, "0.0 cannot be raised to a negative power");
            }
            return Obj::real(std::pow(static_cast<double>(base), static_cast<double>(exp)));
        }
        std::int64_t result = 1;
        // For 3 ** 5 (binary 101): result 3, base 9; bit 0 skipped, base 81; result 243 and stop.
        // `base` is squared only while exponent bits remain, so a final unused squaring cannot
        // raise a spurious overflow.
        while (exp > 0) {
            if (exp & 1) {
                if (__builtin_mul_overflow(result, base, &result)) {
                    overflow();
                }
            }
            exp >>= 1;
            if (exp > 0 && __builtin_mul_overflow(base, base, &base)) {
                overflow();
            }
        }
        return Obj::integer(result);
    }
    if (a.is_number() && b.is_number()) {
        double x = as_double(a), y = as_double(b);
        if (x == 0 && y < 0) {
            fail(Error::Kind::ZeroDivision, "0.0 cannot be raised to a negative power");
        }
        // Python would give a complex number here; the engine has none, so this is an error.
        if (x < 0 && y != std::floor(y)) {
            fail(Error::Kind::Value, "a negative number raised to a fractional power is complex");
        }
        double r = std::pow(x, y);
        // Only an infinity made from finite inputs is an overflow; `inf ** 2` stays inf.
        if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) {
            fail(Error::Kind::Overflow, "(34, 'Numerical result out of range')");
        }
        return Obj::real(r);
    }
    unsupported("** or pow()", a, b);
}

// A bool negates to an int (`-True` is -1). INT64_MIN has no positive counterpart in 64 bits.
Obj negate(const Obj& a) {
    if (a.type == Type::Int || a.type == Type::Bool) {
        if (as_int(a) == std::numeric_limits<std::int64_t>::min()) {
            overflow();
        }
        return Obj::integer(-as_int(a));
    }
    if (a.type == Type::Float) {
        return Obj::real(-a.f);
    }
    if (a.is_undefined()) {
        fail_undefined(a);
    }
    fail(Error::Kind::Type, fmt::format("bad operand type for unary -: '{}'", type_name(a)));
}

// Turns a bool into an int (`+True` is 1); a float comes back as it is.
Obj positive(const Obj& a) {
    if (a.type == Type::Int || a.type == Type::Bool) {
        return Obj::integer(as_int(a));
    }
    if (a.type == Type::Float) {
        return a;
    }
    if (a.is_undefined()) {
        fail_undefined(a);
    }
    fail(Error::Kind::Type, fmt::format("bad operand type for unary +: '{}'", type_name(a)));
}

// ---------------------------------------------------------------- items

namespace {

// Missing elements yield an undefined value carrying the message rather than failing at once, so
// tests such as `is defined` can still inspect the result.
Obj no_element(const Obj& container, const Obj& key) {
    return Obj::undefined(
        fmt::format("{} has no element {}", object_type_repr(container), repr(key)));
}

// Index into a sequence of `size` items as Python does; -1 when out of range.
std::int64_t normalise_index(std::int64_t index, std::size_t size) {
    // With size 3, index -1 becomes 2, and index -4 becomes -1, which means out of range.
    auto n = static_cast<std::int64_t>(size);
    if (index < 0) {
        index += n;
    }
    return index < 0 || index >= n ? -1 : index;
}

}  // namespace

// A missing container fails at once; a missing element does not.
Obj subscript(const Obj& container, const Obj& key) {
    if (container.is_undefined()) {
        fail_undefined(container);
    }
    // Dict views take no index: for them an int key is not treated as a position, so it falls
    // through to the "no element" result.
    bool int_key = (key.type == Type::Int || key.type == Type::Bool) &&
                   (container.type != Type::List || container.view == 0);
    switch (container.type) {
        case Type::List:
        case Type::Tuple:
            if (int_key) {
                std::int64_t at = normalise_index(as_int(key), container.seq->size());
                if (at < 0) {
                    return no_element(container, key);
                }
                return (*container.seq)[static_cast<std::size_t>(at)];
            }
            break;
        case Type::Str:
            if (int_key) {
                // Pure ASCII text is indexed by byte; any other text is decoded so that indexes
                // count code points as Python does.
                if (is_ascii(*container.s)) {
                    std::int64_t at = normalise_index(as_int(key), container.s->size());
                    if (at < 0) {
                        return no_element(container, key);
                    }
                    return Obj::str(std::string(1, (*container.s)[static_cast<std::size_t>(at)]));
                }
                std::u32string text = decode(*container.s);
                std::int64_t at = normalise_index(as_int(key), text.size());
                if (at < 0) {
                    return no_element(container, key);
                }
                return Obj::str(encode(text.substr(static_cast<std::size_t>(at), 1)));
            }
            break;
        case Type::Dict:
            // Dicts look up any key type, including ints, since `int_key` is consulted only for
            // sequences and texts.
            if (const Obj* found = container.dict->find(key)) {
                return *found;
            }
            break;
        default:
            break;
    }
    // A text key that is not an item falls back to the attribute of that name, so `d["items"]` on
    // a dict without that key still finds the method.
    if (key.type == Type::Str) {
        Obj attr = lookup_attribute(container, *key.s);
        if (!attr.is_undefined()) {
            return attr;
        }
        return Obj::undefined(fmt::format("{} has no attribute {}",
                                          repr_str(object_type_repr(container)), repr(key)));
    }
    return no_element(container, key);
}

// Follows Python's slice semantics on lists, tuples and texts, keeping the container's kind. Views
// and other values fail as not subscriptable.
Obj slice(const Obj& container, const Obj& start, const Obj& stop, const Obj& step) {
    if (container.is_undefined()) {
        fail_undefined(container);
    }
    if (container.type == Type::List && container.view != 0) {
        fail(Error::Kind::Type,
             fmt::format("'{}' object is not subscriptable", type_name(container)));
    }
    auto bound = [](const Obj& v, const char* what) -> std::optional<std::int64_t> {
        // None or undefined bounds count as omitted, as in `x[:2]`.
        if (v.type == Type::None || v.is_undefined()) {
            return std::nullopt;
        }
        if (v.type != Type::Int && v.type != Type::Bool) {
            fail(Error::Kind::Type,
                 fmt::format("slice indices must be integers or None or have an __index__ method"));
        }
        (void)what;
        return as_int(v);
    };
    std::optional<std::int64_t> lo = bound(start, "start"), hi = bound(stop, "stop"),
                                st = bound(step, "step");
    std::int64_t s = st.value_or(1);
    if (s == 0) {
        fail(Error::Kind::Value, "slice step cannot be zero");
    }
    // Clamps the bounds as Python's slice.indices does, then visits positions from `a` toward `b`
    // in steps of `s`. With n = 5 and step -2 and no bounds, a is 4 and b is -1, giving 4, 2, 0.
    // With start -2 and step 1, a is 3 and b is 5, giving 3 and 4.
    auto pick = [&](std::int64_t n, auto&& take) {
        std::int64_t a, b;
        if (s > 0) {
            a = lo ? (*lo < 0 ? std::max<std::int64_t>(*lo + n, 0) : std::min(*lo, n)) : 0;
            b = hi ? (*hi < 0 ? std::max<std::int64_t>(*hi + n, 0) : std::min(*hi, n)) : n;
            for (std::int64_t k = a; k < b; k += s) {
                take(k);
            }
        } else {
            a = lo ? (*lo < 0 ? std::max<std::int64_t>(*lo + n, -1) : std::min(*lo, n - 1)) : n - 1;
            b = hi ? (*hi < 0 ? std::max<std::int64_t>(*hi + n, -1) : std::min(*hi, n - 1)) : -1;
            for (std::int64_t k = a; k > b; k += s) {
                take(k);
            }
        }
    };
    switch (container.type) {
        case Type::List:
        case Type::Tuple: {
            Seq out;
            const Seq& items = *container.seq;
            pick(static_cast<std::int64_t>(items.size()),
                 [&](std::int64_t k) { out.push_back(items[static_cast<std::size_t>(k)]); });
            Obj o = Obj::list(std::move(out));
            o.type = container.type;
            return o;
        }
        case Type::Str: {
            // Text is always decoded, so positions count code points, not bytes.
            std::u32string text = decode(*container.s);
            std::u32string out;
            pick(static_cast<std::int64_t>(text.size()),
                 [&](std::int64_t k) { out += text[static_cast<std::size_t>(k)]; });
            return Obj::str(encode(out));
        }
        case Type::Dict:
            // A dict subscript is a key lookup, and a slice object is not hashable, hence Python's
            // message here.
            fail(Error::Kind::Type, "unhashable type: 'slice'");
        default:
            // Slices are plain subscripts in the reference engine, without
            // its fallback to an undefined value.
            fail(Error::Kind::Type,
                 fmt::format("'{}' object is not subscriptable", type_name(container)));
    }
}

}  // namespace vorl::jinja::detail
