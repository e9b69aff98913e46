#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorl::yaml {

// The line (1-based) of the key at the end of `path` in the YAML text: each
// element names a mapping key, or the position (0, 1, ...) in a sequence.
// When the path cannot be followed to its end, the line of the deepest key
// found; nothing when not even the first is there or the text does not parse
// that far. Only the first document is searched; aliases are not followed.
std::optional<std::size_t> key_line(std::string_view text, const std::vector<std::string>& path);

}  // namespace vorl::yaml
