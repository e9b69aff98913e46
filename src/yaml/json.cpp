#include "yaml/json.h"

#include <fmt/format.h>

#include <algorithm>

namespace vorl::json {

Value parse(std::string_view text) {
    // The underlying reader takes a NUL byte for the end of the text and
    // would accept anything after it. A raw NUL is never valid JSON.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        const std::string_view before = text.substr(0, nul);
        const std::size_t line =
            1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t line_start = before.rfind('\n');
        const std::size_t column =
            line_start == std::string_view::npos ? nul + 1 : nul - line_start;
        throw ParseError(fmt::format("line {}, column {}: syntax error: a NUL byte", line, column));
    }
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const Value::exception& e) {
        // Syntax errors and numbers out of range (out_of_range.406) alike.
        // nlohmann prefixes "[json.exception.parse_error.101] parse error at ";
        // keep the part that speaks to the user.
        std::string message = e.what();
        constexpr std::string_view marker = "parse error at ";
        if (auto pos = message.find(marker); pos != std::string::npos) {
            message.erase(0, pos + marker.size());
        }
        if (auto pos = message.find("] ");
            message.starts_with("[json.exception.") && pos != std::string::npos) {
            message.erase(0, pos + 2);
        }
        throw ParseError(message);
    }
}

std::string dump(const Value& value, int indent) {
    return value.dump(indent, ' ', false, Value::error_handler_t::replace);
}

}  // namespace vorl::json
