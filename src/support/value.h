#pragma once

#include <nlohmann/json.hpp>

namespace vorl {

// One tree type for YAML, JSON, the argument map and templates. Mapping keys
// keep document order, which several written files rely on.
using Value = nlohmann::ordered_json;

}  // namespace vorl
