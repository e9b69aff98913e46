#pragma once

#include <string>
#include <string_view>

namespace vorl::utf8 {

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view text);

// The text with every byte that is not part of a well-formed sequence replaced
// by U+FFFD. Returns the text unchanged (and cheaply) when it is valid.
std::string sanitize(std::string_view text);

}  // namespace vorl::utf8
