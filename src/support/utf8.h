#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text in the program is UTF-8 bytes; layouts that count characters (label
// columns, line widths) count code points. Bytes that are not valid UTF-8 are
// carried through unchanged: each decodes to a code point of its own in
// U+DC80..U+DCFF and encodes back to the same byte, so nothing is lost.
namespace vorl::utf8 {

std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);

// The same decoding for outputs that must hold UTF-8 whatever came in: a
// byte that does not belong to a well-formed sequence becomes U+FFFD.
std::u32string decode_replacing(std::string_view text);

// Appends the UTF-8 bytes of one code point.
void append(std::string& out, char32_t code);

// Number of code points (an invalid byte counts as one).
std::size_t length(std::string_view text);

// The first `count` code points of `text`, as bytes.
std::string_view prefix(std::string_view text, std::size_t count);

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view text);

// The text with every byte that is not part of a well-formed sequence replaced
// by U+FFFD, for outputs that must hold UTF-8 whatever came in.
std::string sanitize(std::string_view text);

}  // namespace vorl::utf8
