#pragma once

// JSON reading and writing on vorl::Value (nlohmann::ordered_json), with
// errors that name the position.

#include <string>
#include <string_view>

#include "support/errors.h"
#include "support/value.h"

namespace vorl::json {

// Text that is not valid JSON. what() names line and column, for example
// "line 1, column 9: syntax error while parsing object - unexpected '}';
// expected string literal".
class ParseError : public Error {
public:
    using Error::Error;
};

// Member order is kept; a duplicate key keeps its last value.
Value parse(std::string_view text);

// indent < 0: compact on one line; otherwise pretty-printed with that many
// blanks per level. Non-ASCII is written as UTF-8; invalid UTF-8 in a text
// is written as U+FFFD.
std::string dump(const Value& value, int indent = -1);

}  // namespace vorl::json
