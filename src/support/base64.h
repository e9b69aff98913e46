#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorl::base64 {

// Decodes standard base64 (RFC 4648 alphabet, `=` padding optional). Nothing
// for any other character, a misplaced `=`, or a length no encoder makes.
std::optional<std::string> decode(std::string_view text);

}  // namespace vorl::base64
