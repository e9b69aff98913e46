// The workflow node map on any bytes: the fast JSON reader agrees with the
// reader of a parsed value; the compressed form (base64 of gzip) and gunzip
// refuse what they cannot read; the walk and the step labels take whatever
// the map holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../unit/node_index_view.h"
#include "activity/workflow_nodes.h"
#include "fuzz_check.h"
#include "yaml/json.h"

using namespace vorl;

namespace {

constexpr std::size_t LIMIT = 1 << 20;

void walk(const NodeMap& nodes) {
    if (nodes.empty()) {
        return;
    }
    NodeIndex index(nodes);
    for (const std::string& id : sort_phases(std::string(nodes.begin()->first), index)) {
        // A child that the map does not hold is reached but has no node.
        const WorkflowNode* node = index.find(id);
        if (node == nullptr) {
            continue;
        }
        for (const char* stage : {"process-media", "deploy-product", "post-install-check"}) {
            (void)generate_user_readable(stage, node->name.value_or(""),
                                         node->display_name.value_or(""));
        }
        (void)pod_name_of(*node);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string problem;
    std::optional<NodeMap> fast = node_map_from_json(std::string(text), problem);
    std::optional<NodeMap> slow;
    try {
        slow = node_map_from_value(json::parse(text));
    } catch (const json::ParseError&) {
    }
    // The fast reader checks only the fields it reads (bytes, numbers,
    // nesting of the rest are skipped over), so it may take text that the
    // value reader refuses; whatever the value reader takes, it takes too,
    // with the same nodes.
    if (slow) {
        if (!fast) {
            fuzz::property_failed("only the value reader reads it", text);
        }
        if (seen(*fast) != seen(*slow)) {
            fuzz::property_failed("the two readers give other nodes", text);
        }
    }
    if (fast) {
        walk(*fast);
    }

    // The same bytes as the compressed form and as a gzip stream.
    DecodedNodes decoded = decode_compressed_nodes(text, LIMIT);
    if (decoded.nodes) {
        walk(*decoded.nodes);
    }
    std::string gzip_problem;
    std::optional<std::string> inflated = gunzip(text, LIMIT, gzip_problem);
    if (inflated && inflated->size() > LIMIT) {
        fuzz::property_failed("gunzip went past its limit");
    }
    return 0;
}
