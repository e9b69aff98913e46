#pragma once

#include <nlohmann/json.hpp>

namespace vorl {

// One tree type for YAML, JSON, the argument map and templates. Mapping keys
// keep document order, which several written files rely on.
using Value = nlohmann::ordered_json;

// True when the map holds the boolean true under `key`.
inline bool is_true(const Value& map, const char* key) {
    auto found = map.find(key);
    return found != map.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace vorl
