#pragma once

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vorl {

// One tree type for YAML, JSON, the argument map and templates. Mapping keys
// keep document order, which several written files rely on.
using Value = nlohmann::ordered_json;

// True when the map holds the boolean true under `key`.
inline bool is_true(const Value& map, const char* key) {
    auto found = map.find(key);
    return found != map.end() && found->is_boolean() && found->get<bool>();
}

// Adds `members` to the mapping `object` (null becomes an empty mapping) in
// their order, without looking for each key first: operator[] and emplace()
// do, which makes building a mapping of n members cost n*n/2 comparisons. The
// caller guarantees that no key is in the mapping yet or twice in `members`.
// `spare` makes room for that many later additions: growing the mapping
// copies every member (its keys are const, so they cannot be moved).
inline void append_new_members(Value& object, std::vector<std::pair<std::string, Value>> members,
                               std::size_t spare = 0) {
    if (object.is_null()) {
        object = Value::object();
    }
    // The ordered mapping is a vector of its members underneath; appending
    // to it directly is what skips the look-up.
    Value::object_t& map = object.get_ref<Value::object_t&>();
    const std::size_t needed = map.size() + members.size();
    if (needed > map.capacity()) {
        map.reserve(std::max(needed + spare, 2 * map.capacity()));
    }
    for (auto& [key, value] : members) {
        map.emplace_back(std::move(key), std::move(value));
    }
}

}  // namespace vorl
