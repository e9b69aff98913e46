#include "support/json.h"

namespace vorl::json {

Value parse(std::string_view text) {
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const Value::parse_error& e) {
        // nlohmann prefixes "[json.exception.parse_error.101] parse error at ";
        // keep the part that speaks to the user.
        std::string message = e.what();
        constexpr std::string_view marker = "parse error at ";
        if (auto pos = message.find(marker); pos != std::string::npos) {
            message.erase(0, pos + marker.size());
        }
        throw ParseError(message);
    }
}

std::string dump(const Value& value, int indent) {
    return value.dump(indent, ' ', false, Value::error_handler_t::replace);
}

}  // namespace vorl::json
