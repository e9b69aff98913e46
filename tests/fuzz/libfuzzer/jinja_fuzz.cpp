// The template engine on any template, rendered against a small fixed set of
// site variables: the output text or the engine's own error, nothing else; a
// second render gives the same (no state carried between renders); a template
// of UTF-8 gives UTF-8.
//
// The engine bounds loop iterations, nesting, macro calls and the size of
// every value, so the harness bounds nothing itself.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "jinja/jinja.h"
#include "support/utf8.h"

using namespace vorl;

namespace {

const Value& variables() {
    static const Value vars = Value::parse(R"({
        "name": "example",
        "product_type": "example",
        "version": "2.5.97",
        "version_x_y": "2.5",
        "working_branch": "example-2.5.97",
        "hosts": ["mgmt-m001", "mgmt-w001"],
        "count": 3,
        "ratio": 0.5,
        "enabled": true,
        "nothing": null,
        "site": {"domain": "example", "ports": [80, 443], "labels": {"tier": "mgmt"}}
    })");
    return vars;
}

// What one render gives: the output, or the error's kind and text.
std::string outcome(std::string_view source) {
    try {
        return "out:" + jinja::render(source, variables());
    } catch (const jinja::Error& e) {
        // A standard-library fault the engine relabels as a number beyond the
        // supported range must come from a number conversion, not from an
        // index or a size the engine got wrong.
        const std::string_view prefix = "the template uses a number beyond the supported range (";
        if (e.message().starts_with(prefix)) {
            const std::string_view inner = std::string_view(e.message()).substr(prefix.size());
            if (!inner.starts_with("sto")) {
                fuzz::property_failed("a standard-library fault relabelled", e.message());
            }
        }
        return "error:" + std::to_string(static_cast<int>(e.kind())) + ":" + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    const std::string first = outcome(source);
    const std::string second = outcome(source);
    if (first != second) {
        fuzz::property_failed("two renders differ", std::string(source) + "\n--- first:\n" + first +
                                                        "\n--- second:\n" + second);
    }
    if (first.starts_with("out:") && utf8::valid(source) && !utf8::valid(first)) {
        fuzz::property_failed("a UTF-8 template rendered to text that is not UTF-8",
                              std::string(source));
    }
    return 0;
}
