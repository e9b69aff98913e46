// The filters on sequences and mappings: picking, sorting, mapping,
// selecting, grouping and slicing their items.

#include <fmt/format.h>

#include <algorithm>

#include "jinja/filters.h"
#include "jinja/text.h"

namespace vorl::jinja::detail {

Obj f_join(const Obj& value, Args& args) {
    Bound a = bind(args, {"d", "attribute"}, 0, "do_join");
    // The separator defaults to empty; an attribute that is None counts as absent, so the items
    // are joined as they are.
    std::string sep = str_arg(a[0], "");
    std::string out;
    bool first = true;
    for (const Obj& item : iterate(value)) {
        if (!first) {
            out += sep;
        }
        first = false;
        append_str(out,
                   a[1] && a[1]->type != Type::None ? attr_path(item, *a[1], std::nullopt) : item);
        // check_size runs after every append, so an oversized result is caught while it is being
        // built rather than at the end.
        check_size(out.size());
    }
    return Obj::str(std::move(out));
}

Obj f_length(const Obj& value, Args& args) {
    bind(args, {}, 0, "sync_do_length");
    return Obj::integer(length(value));
}

Obj f_first(const Obj& value, Args& args) {
    bind(args, {}, 0, "sync_do_first");
    // The whole value is iterated before the first item is taken; an empty sequence gives an
    // undefined carrying the message instead of failing.
    Seq items = iterate(value);
    if (items.empty()) {
        return Obj::undefined("No first item, sequence was empty.");
    }
    return items.front();
}

Obj f_last(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_last");
    // Only strings, sequences, mappings and undefined values pass, as for Python's reversed; other
    // iterables fail with a type error even if iterate could walk them.
    if (!value.is_undefined() && value.type != Type::Str && !value.is_seq() &&
        value.type != Type::Dict) {
        fail(Error::Kind::Type, fmt::format("'{}' object is not reversible", type_name(value)));
    }
    Seq items = iterate(value);
    if (items.empty()) {
        return Obj::undefined("No last item, sequence was empty.");
    }
    return items.back();
}

Obj f_list(const Obj& value, Args& args) {
    bind(args, {}, 0, "sync_do_list");
    return as_list(iterate(value));
}

namespace {

void sort_items(Seq& items, const std::function<Obj(const Obj&)>& key, bool reverse) {
    // Each item's key is computed once and paired with the item, so the key function runs n times
    // rather than once per comparison; the keys are dropped after sorting.
    std::vector<std::pair<Obj, Obj>> keyed;
    keyed.reserve(items.size());
    for (const Obj& item : items) {
        keyed.emplace_back(key(item), item);
    }
    // Python's sort is stable and, reversed, keeps equal items in order.
    // Two undefined keys compare as equal, as they do in the reference
    // engine's sort; one undefined key against a value is an error.
    auto lt = [](const Obj& a, const Obj& b) {
        if (a.is_undefined() && b.is_undefined()) {
            return false;
        }
        return order(a, b, "<");
    };
    // For reverse the operands are swapped rather than the result reversed, so ties compare false
    // both ways and stable_sort leaves them in input order.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
        return reverse ? lt(y.first, x.first) : lt(x.first, y.first);
    });
    // Items are moved back out of the pairs, replacing the caller's sequence in place.
    items.clear();
    for (auto& [k, v] : keyed) {
        items.push_back(std::move(v));
    }
}

}  // namespace

Obj f_sort(const Obj& value, Args& args) {
    Bound a = bind(args, {"reverse", "case_sensitive", "attribute"}, 0, "do_sort");
    // Both flags default to false, so sorting ignores case unless case_sensitive is given.
    bool reverse = a[0] && truthy(*a[0]);
    bool case_sensitive = a[1] && truthy(*a[1]);
    Seq items = iterate(value);
    std::optional<Obj> attribute;
    if (a[2] && a[2]->type != Type::None) {
        attribute = *a[2];
    }
    // Only a string attribute with a comma takes this path: "name, age" splits into "name" and
    // "age" after stripping, and each item's key becomes the list [name, age], compared element by
    // element.
    if (attribute && attribute->type == Type::Str && attribute->s->find(',') != std::string::npos) {
        // Several attributes: compare by each in turn.
        std::vector<Obj> parts;
        for (const std::string& p : py_split(*attribute->s, std::string(","), -1, false)) {
            parts.push_back(Obj::str(py_strip(p, std::nullopt, true, true)));
        }
        sort_items(
            items,
            [&](const Obj& item) {
                Seq key;
                for (const Obj& p : parts) {
                    key.push_back(ignore_case(attr_path(item, p, std::nullopt), case_sensitive));
                }
                return Obj::list(std::move(key));
            },
            reverse);
        return as_list(std::move(items));
    }
    sort_items(
        items,
        [&](const Obj& item) {
            return ignore_case(attribute ? attr_path(item, *attribute, std::nullopt) : item,
                               case_sensitive);
        },
        reverse);
    return as_list(std::move(items));
}

Obj f_unique(const Obj& value, Args& args) {
    Bound a = bind(args, {"case_sensitive", "attribute"}, 0, "do_unique");
    bool case_sensitive = a[0] && truthy(*a[0]);
    Seq out, seen;
    for (const Obj& item : iterate(value)) {
        // Keys go through ignore_case unless case_sensitive, but the original item is kept, so
        // ["A", "a", "b"] gives ["A", "b"].
        Obj key = ignore_case(
            a[1] && a[1]->type != Type::None ? attr_path(item, *a[1], std::nullopt) : item,
            case_sensitive);
        // check_hashable rejects keys that Python could not put in a set.
        check_hashable(key);
        bool dup = false;
        // seen is searched linearly with equals, so the cost grows with the square of the item
        // count; the first item with each key wins.
        for (const Obj& s : seen) {
            if (equals(s, key)) {
                dup = true;
                break;
            }
        }
        if (!dup) {
            seen.push_back(key);
            out.push_back(item);
        }
    }
    return as_list(std::move(out));
}

Obj f_reverse(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_reverse");
    if (value.type == Type::Str) {
        // Strings are reversed by code point after decoding, so a multi-byte UTF-8 character stays
        // whole: "añb" gives "bña".
        std::u32string text = decode(*value.s);
        std::reverse(text.begin(), text.end());
        return Obj::str(encode(text));
    }
    // Any other value must be a sequence, a mapping or undefined; the result is always a list,
    // whatever the input type.
    if (!value.is_seq() && value.type != Type::Dict && !value.is_undefined()) {
        fail(Error::Kind::Runtime, "argument must be iterable");
    }
    Seq items = iterate(value);
    std::reverse(items.begin(), items.end());
    return as_list(std::move(items));
}

namespace {

Obj min_max(const Obj& value, Args& args, bool want_max) {
    Bound a = bind(args, {"case_sensitive", "attribute"}, 0, want_max ? "do_max" : "do_min");
    bool case_sensitive = a[0] && truthy(*a[0]);
    Seq items = iterate(value);
    // An empty sequence gives an undefined carrying the message rather than failing.
    if (items.empty()) {
        return Obj::undefined("No aggregated item, sequence was empty.");
    }
    auto key = [&](const Obj& item) {
        return ignore_case(
            a[1] && a[1]->type != Type::None ? attr_path(item, *a[1], std::nullopt) : item,
            case_sensitive);
    };
    std::size_t best = 0;
    Obj best_key = key(items[0]);
    // A candidate replaces the best only when strictly greater (for max) or less (for min), so
    // among equal keys the first item wins; the item, not its key, is returned, keeping its case.
    for (std::size_t k = 1; k < items.size(); ++k) {
        Obj candidate = key(items[k]);
        if (want_max ? order(candidate, best_key, ">") : order(candidate, best_key, "<")) {
            best = k;
            best_key = candidate;
        }
    }
    return items[best];
}

}  // namespace

Obj f_min(const Obj& value, Args& args) {
    return min_max(value, args, false);
}

Obj f_max(const Obj& value, Args& args) {
    return min_max(value, args, true);
}

Obj f_sum(const Obj& value, Args& args) {
    Bound a = bind(args, {"attribute", "start"}, 0, "sync_do_sum");
    // start defaults to integer 0 and items are added left to right, so [1, 2] with start 10 gives
    // 13.
    Obj total = arg_or(a[1], Obj::integer(0));
    for (const Obj& item : iterate(value)) {
        total = add(total,
                    a[0] && a[0]->type != Type::None ? attr_path(item, *a[0], std::nullopt) : item);
    }
    return total;
}

Obj f_items(const Obj& value, Args& args) {
    bind(args, {}, 0, "do_items");
    // An undefined value gives an empty list instead of failing.
    if (value.is_undefined()) {
        return Obj::list();
    }
    if (value.type != Type::Dict) {
        fail(Error::Kind::Type, "Can only get item pairs from a mapping.");
    }
    Seq out;
    for (const auto& [k, v] : value.dict->items) {
        out.push_back(Obj::tuple({k, v}));
    }
    return as_list(std::move(out));
}

Obj f_dictsort(const Obj& value, Args& args) {
    Bound a = bind(args, {"case_sensitive", "by", "reverse"}, 0, "do_dictsort");
    bool case_sensitive = a[0] && truthy(*a[0]);
    std::string by = str_arg(a[1], "key");
    bool reverse = a[2] && truthy(*a[2]);
    // pos picks the tuple slot the sort key is read from, 0 for the key and 1 for the value; a bad
    // by fails before the value is checked.
    int pos;
    if (by == "key") {
        pos = 0;
    } else if (by == "value") {
        pos = 1;
    } else {
        fail(Error::Kind::Runtime, "You can only sort by either \"key\" or \"value\"");
    }
    if (value.is_undefined()) {
        fail_undefined(value);
    }
    if (value.type != Type::Dict) {
        fail(Error::Kind::Type,
             fmt::format("'{}' object has no attribute 'items'", type_name(value)));
    }
    Seq items;
    for (const auto& [k, v] : value.dict->items) {
        items.push_back(Obj::tuple({k, v}));
    }
    // Equal keys keep the mapping's order because sort_items is stable.
    sort_items(
        items, [&](const Obj& item) { return ignore_case((*item.seq)[pos], case_sensitive); },
        reverse);
    return as_list(std::move(items));
}

Obj f_map(const Obj& value, Args& args) {
    Seq out;
    // A false value maps to nothing, whatever it is.
    if (!truthy(value)) {
        return as_list(std::move(out));
    }
    Seq items = iterate(value);
    // With no positional argument the call maps an attribute, taken only from keywords together
    // with default; a None default counts as absent.
    if (args.pos.empty()) {
        std::optional<Obj> attribute, fallback;
        for (auto& [k, v] : args.kw) {
            if (k == "attribute") {
                attribute = v;
            } else if (k == "default") {
                fallback = v;
            } else if (attribute) {
                fail(Error::Kind::Runtime,
                     fmt::format("Unexpected keyword argument {}", repr_str(k)));
            }
        }
        if (!attribute) {
            fail(Error::Kind::Runtime, "map requires a filter argument");
        }
        for (const Obj& item : items) {
            out.push_back(
                attr_path(item, *attribute,
                          fallback && fallback->type != Type::None ? fallback : std::nullopt));
        }
        return as_list(std::move(out));
    }
    // Otherwise the first positional argument names a filter, and the remaining positional and all
    // keyword arguments go to it for every item.
    std::string name = to_str(args.pos[0]);
    Args rest{Seq(args.pos.begin() + 1, args.pos.end()), args.kw};
    for (const Obj& item : items) {
        // Each call gets its own copy because call_filter takes the arguments by non-const
        // reference.
        Args copy = rest;
        out.push_back(call_filter(name, item, copy));
    }
    return as_list(std::move(out));
}

namespace {

Obj select_reject(const Obj& value, Args& args, bool by_attr, bool keep) {
    if (!truthy(value)) {
        return Obj::list();
    }
    // For the attribute variants the first positional is the attribute and the test name follows
    // it, so off shifts the test's index by one.
    std::size_t off = by_attr ? 1 : 0;
    if (by_attr && args.pos.empty()) {
        fail(Error::Kind::Type, "Missing parameter for attribute name");
    }
    std::optional<std::string> test;
    if (args.pos.size() > off) {
        test = to_str(args.pos[off]);
    }
    // The test's own arguments start after the test name; std::min keeps the start inside pos when
    // no test is given. Example: selectattr("age", "gt", 18) has off 1, test "gt" and rest [18].
    Args rest{
        Seq(args.pos.begin() + static_cast<std::ptrdiff_t>(std::min(args.pos.size(), off + 1)),
            args.pos.end()),
        args.kw};
    Seq out;
    for (const Obj& item : iterate(value)) {
        Obj subject = by_attr ? attr_path(item, args.pos[0], std::nullopt) : item;
        bool result;
        // Without a test the subject's truthiness decides; keep is true for select and false for
        // reject, and an item is kept when the result matches it.
        if (test) {
            Args copy = rest;
            result = call_test(*test, subject, copy);
        } else {
            result = truthy(subject);
        }
        if (result == keep) {
            out.push_back(item);
        }
    }
    return as_list(std::move(out));
}

}  // namespace

Obj f_select(const Obj& v, Args& a) {
    return select_reject(v, a, false, true);
}

Obj f_reject(const Obj& v, Args& a) {
    return select_reject(v, a, false, false);
}

Obj f_selectattr(const Obj& v, Args& a) {
    return select_reject(v, a, true, true);
}

Obj f_rejectattr(const Obj& v, Args& a) {
    return select_reject(v, a, true, false);
}

Obj f_batch(const Obj& value, Args& args) {
    Bound a = bind(args, {"linecount", "fill_with"}, 1, "do_batch");
    std::int64_t count = int_arg(a[0], 1, "linecount");
    Seq out, tmp;
    // A batch is pushed when the next item finds it full, which leaves the final, possibly short
    // batch for after the loop.
    for (const Obj& item : iterate(value)) {
        if (static_cast<std::int64_t>(tmp.size()) == count) {
            out.push_back(Obj::list(std::move(tmp)));
            tmp.clear();
        }
        tmp.push_back(item);
    }
    if (!tmp.empty()) {
        // Only the last batch is padded, and only with a non-None fill: [1, 2, 3, 4, 5] in batches
        // of 2 with fill 0 gives [[1, 2], [3, 4], [5, 0]].
        if (a[1] && a[1]->type != Type::None) {
            while (static_cast<std::int64_t>(tmp.size()) < count) {
                tmp.push_back(*a[1]);
            }
        }
        out.push_back(Obj::list(std::move(tmp)));
    }
    return as_list(std::move(out));
}

Obj f_slice(const Obj& value, Args& args) {
    Bound a = bind(args, {"slices", "fill_with"}, 1, "sync_do_slice");
    std::int64_t slices = int_arg(a[0], 1, "slices");
    Seq seq = iterate(value);
    auto n = static_cast<std::int64_t>(seq.size());
    if (slices == 0) {
        fail(Error::Kind::ZeroDivision, "integer division or modulo by zero");
    }
    // per is the size of the shorter slices and extra the number of slices that take one item
    // more.
    std::int64_t per = n / slices;
    std::int64_t extra = n % slices;
    // C++ division truncates toward zero while Python floors; per below zero, or a nonzero
    // remainder whose sign differs from slices, means Python's quotient would be negative, and
    // both fail. Example: 2 items in -3 slices gives per 0 but remainder 2, so it fails.
    if (per < 0 || (n % slices != 0 && (n % slices < 0) != (slices < 0))) {
        fail(Error::Kind::Value, "slices must be a positive number");
    }
    Seq out;
    std::int64_t offset = 0;
    // offset counts the longer slices already laid out and shifts each start and end by it.
    // Example: 7 items in 3 slices gives per 2 and extra 1, so the slices hold items 0 to 2, 3 to
    // 4 and 5 to 6.
    for (std::int64_t k = 0; k < slices; ++k) {
        std::int64_t start = offset + k * per;
        if (k < extra) {
            ++offset;
        }
        std::int64_t end = offset + (k + 1) * per;
        Seq tmp;
        for (std::int64_t j = start; j < end && j < n; ++j) {
            tmp.push_back(seq[static_cast<std::size_t>(j)]);
        }
        // Fill goes only into slices without the extra item, so every slice ends the same length;
        // in the 7-in-3 example the last two slices get it.
        if (a[1] && a[1]->type != Type::None && k >= extra) {
            tmp.push_back(*a[1]);
        }
        out.push_back(Obj::list(std::move(tmp)));
    }
    return as_list(std::move(out));
}

Obj f_attr(const Obj& value, Args& args) {
    Bound a = bind(args, {"name"}, 1, "do_attr");
    Obj attr = lookup_attribute(value, to_str(*a[0]));
    // An undefined from a namespace is returned unchanged; for other values a missing attribute
    // becomes an undefined naming the value's type and the attribute.
    if (attr.is_undefined() && value.type == Type::Namespace) {
        return attr;
    }
    return attr.is_undefined()
               ? Obj::undefined(fmt::format("{} has no attribute {}",
                                            repr_str(object_type_repr(value)), repr(*a[0])))
               : attr;
}

namespace {

// A (grouper, list) pair that also answers to those two names.
Obj group_tuple(const Obj& grouper, Seq items) {
    Obj t = Obj::tuple({grouper, Obj::list(std::move(items))});
    t.view = GROUP_VIEW;
    return t;
}

}  // namespace

Obj f_groupby(const Obj& value, Args& args) {
    Bound a = bind(args, {"attribute", "default", "case_sensitive"}, 1, "sync_do_groupby");
    bool case_sensitive = a[2] && truthy(*a[2]);
    std::optional<Obj> fallback;
    if (a[1] && a[1]->type != Type::None) {
        fallback = *a[1];
    }
    Seq items = iterate(value);
    // Items are sorted by the same key first so equal keys become neighbours and one pass can
    // group them.
    sort_items(
        items,
        [&](const Obj& item) {
            return ignore_case(attr_path(item, *a[0], fallback), case_sensitive);
        },
        false);
    Seq out;
    Obj current_key;
    Seq group;
    for (const Obj& item : items) {
        // The key is recomputed per item rather than reused from the sort; a group closes when the
        // key changes.
        Obj key = ignore_case(attr_path(item, *a[0], fallback), case_sensitive);
        if (!group.empty() && !equals(key, current_key)) {
            // The grouper is read again without ignore_case, so a case-insensitive group shows its
            // first item's original text, such as "A" for ["A", "a"].
            Obj grouper = attr_path(group.front(), *a[0], fallback);
            out.push_back(group_tuple(grouper, std::move(group)));
            group.clear();
        }
        current_key = key;
        group.push_back(item);
    }
    // The last group is closed after the loop; an empty input gives an empty list.
    if (!group.empty()) {
        Obj grouper = attr_path(group.front(), *a[0], fallback);
        out.push_back(group_tuple(grouper, std::move(group)));
    }
    return as_list(std::move(out));
}

}  // namespace vorl::jinja::detail
