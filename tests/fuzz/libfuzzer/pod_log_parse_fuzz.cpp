// The pod log rules on any block of text: every line gets a result, and the
// rules neither crash nor hang whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "logging/pod_logs.h"
#include "support/utf8.h"

using namespace vorl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // The follower hands the rules valid UTF-8 only.
    const std::string block = utf8::sanitize(raw);
    for (const PodLogs::ParseResult& result : PodLogs::parse_str(block)) {
        if (result.level.empty()) {
            fuzz::property_failed("a line without a level", block);
        }
    }
    return 0;
}
