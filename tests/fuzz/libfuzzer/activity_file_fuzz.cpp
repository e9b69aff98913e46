// The activity-file reader on any bytes: a result or one of its errors; and
// whenever the text can be read in parts, reading it whole gives the same
// activity and the same states.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "activity/activity_file.h"
#include "fuzz_check.h"
#include "yaml/yaml.h"

using namespace vorl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte chooses the number of parts (2 to 9).
    const unsigned parts = 2 + data[0] % 8;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::optional<ActivityFileContent> whole;
    try {
        ParseOptions one;
        one.parallel_from = std::numeric_limits<std::size_t>::max();
        whole = parse_activity_file(text, "activity_dict.yaml", one);
    } catch (const Error&) {
        // CorruptActivityFile, ActivityError, yaml::ParseError
    }

    std::optional<Value> in_parts = parse_in_parts(text, "activity_dict.yaml", parts);
    if (!in_parts) {
        return 0;
    }
    if (!whole) {
        fuzz::property_failed("read in parts, but not as a whole", text);
    }
    if (!in_parts->is_object() || in_parts->size() != 1 || in_parts->begin().key() != whole->name) {
        fuzz::property_failed("the parts name another activity", text);
    }
    const Value& body = in_parts->begin().value();
    const Value states = body.is_object() ? body.value("states", Value()) : Value();
    if (!fuzz::same_value(states, whole->states)) {
        fuzz::property_failed("the parts hold other states", text);
    }

    return 0;
}
