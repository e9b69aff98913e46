// The script-output literal reader on any text: a value or "no literal",
// never a crash or a hang. A value it gives holds UTF-8 only (it is written
// out as YAML and JSON later), and printed back in the notation scripts use,
// it reads as the same value again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "jinja/jinja.h"
#include "support/utf8.h"
#include "yaml/literal.h"

using namespace vorl;

namespace {

// Whether the value prints as a literal again: NaN and infinity print as
// names, and integers beyond 64-bit signed have no template form.
bool printable(const Value& value) {
    if (value.is_number_float()) {
        return std::isfinite(value.get<double>());
    }
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    if (value.is_array() || value.is_object()) {
        for (const Value& item : value) {
            if (!printable(item)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // The text comes out of a YAML document, which holds UTF-8 only.
    const std::string text = utf8::sanitize(raw);
    const std::optional<Value> value = literal::parse(text);
    if (!value) {
        return 0;
    }
    std::string dumped;
    try {
        dumped = value->dump();
    } catch (const std::exception& e) {
        fuzz::property_failed("a value that does not dump", text + "\n" + e.what());
    }
    if (!printable(*value)) {
        return 0;
    }
    // The template engine prints values as scripts print them; in a list, a
    // text prints quoted.
    std::string printed;
    try {
        printed = jinja::render("{{ [v] }}", Value{{"v", *value}});
    } catch (const jinja::Error& e) {
        // Values nested deeper than the engine prints.
        if (e.kind() == jinja::Error::Kind::Limit) {
            return 0;
        }
        fuzz::property_failed("a value the engine does not print", text + "\n" + e.what());
    }
    const std::optional<Value> again = literal::parse(printed);
    if (!again || !again->is_array() || again->size() != 1 ||
        !fuzz::same_value((*again)[0], *value)) {
        fuzz::property_failed("printed and read again, a different value",
                              text + "\n--- printed:\n" + printed + "\n--- read:\n" + dumped);
    }
    return 0;
}
