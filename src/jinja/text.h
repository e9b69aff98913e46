#pragma once

// Python's text operations on UTF-8 texts, counted in code points.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorl::jinja::detail {

std::string py_lower(std::string_view text);
std::string py_upper(std::string_view text);
std::string py_capitalize(std::string_view text);
bool py_islower(std::string_view text);
bool py_isupper(std::string_view text);
bool is_word_char(char32_t c);
bool is_alpha(char32_t c);

// str.strip/lstrip/rstrip; without `chars`, whitespace.
std::string py_strip(std::string_view text, const std::optional<std::string>& chars, bool left,
                     bool right);
// str.split/rsplit; without `sep`, runs of whitespace.
std::vector<std::string> py_split(std::string_view text, const std::optional<std::string>& sep,
                                  std::int64_t maxsplit, bool from_right);
std::string py_replace(std::string_view text, std::string_view old, std::string_view with,
                       std::int64_t count);
std::vector<std::string> py_splitlines(std::string_view text);
// Number of code points in text[0, bytes).
std::int64_t code_points(std::string_view text);

}  // namespace vorl::jinja::detail
