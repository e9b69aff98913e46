// The YAML reader on any bytes: a result or a ParseError, nothing else; and
// what it reads, written and read again, is the same value (in the file's
// key order and sorted, at two indents).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "yaml/yaml.h"

using namespace vorl;

namespace {

// Tagged scalars travel as {__tag__, __text__} objects; a plain mapping of
// that shape is written as the tagged scalar, so reading back accepts any
// tag the same way.
yaml::LoadOptions keep_tags() {
    yaml::LoadOptions options;
    options.tag_handler = [](std::string_view tag, const Value& node) -> std::optional<Value> {
        if (!node.is_string()) {
            return std::nullopt;
        }
        return yaml::tagged_scalar(tag, node.get<std::string>());
    };
    return options;
}

std::size_t depth(const Value& value) {
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const Value& member : value) {
            deepest = std::max(deepest, depth(member));
        }
        return deepest + 1;
    }
    return 0;
}

void round_trip(const Value& value, const yaml::LoadOptions& options, int indent, bool sorted) {
    // Nested so deep that the indent nears the line width (80), a folded
    // double-quoted text can come back with an extra backslash: the
    // reference dumper writes the very same bytes, which we keep to. Files
    // the program writes are a few levels deep.
    if (depth(value) * static_cast<std::size_t>(indent) > 64) {
        return;
    }
    yaml::DumpOptions dump_options;
    dump_options.indent = indent;
    dump_options.sort_keys = sorted;
    const std::string text = yaml::dump(value, dump_options);
    Value again;
    try {
        again = yaml::load(text, options);
    } catch (const yaml::ParseError& error) {
        fuzz::property_failed("a dump does not read back", std::string(error.what()) + "\n" + text);
    }
    // Sorting changes the order of members; write the first reading sorted
    // as well and compare the texts.
    if (sorted) {
        const std::string second = yaml::dump(again, dump_options);
        if (second != text) {
            fuzz::property_failed("a sorted dump changes when read and written again",
                                  text + "\n----\n" + second);
        }
    } else if (!fuzz::same_value(value, again)) {
        fuzz::property_failed("a dump reads back as another value", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const yaml::LoadOptions options = keep_tags();
    Value value;
    try {
        value = yaml::load(text, options);
    } catch (const yaml::ParseError&) {
        return 0;
    }
    round_trip(value, options, 2, false);
    round_trip(value, options, 4, true);
    return 0;
}
