#pragma once

#include <string>
#include <vector>

#include "support/value.h"

namespace vorl {

class Config;

// The cluster's product catalogue: product name to the parsed YAML of its
// config map entry (normally installed version to details), in the order
// kubectl lists the data keys. Read once per process through the command
// runner, also in a dry run, and kept in config.all_product_data; each entry's
// text is parsed once, in place. Runner errors pass to the caller, and so do
// output that is not JSON, JSON without a `data` map, and an entry that is not
// valid YAML (a ParseError naming the product).
Value& get_product_catalog(Config& config);

// The highest Semantic Versioning 2.0.0 version of `versions`, the text as
// given; of equal versions the last. Texts that are no valid version are
// skipped with the debug line "Found invalid version: {version}". Empty text
// when none is valid.
std::string highestVersion(const std::vector<std::string>& versions);

}  // namespace vorl
