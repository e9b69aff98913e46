#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "activity/workflow_nodes.h"

namespace vorl {

// What the monitor sees of a map: the ids in the order first met, each with
// the node that counts (the last member of the id; none when that member is
// no mapping). Shared by the node-map tests and its fuzz target.
inline std::vector<std::pair<std::string, std::optional<WorkflowNode>>> seen(const NodeMap& nodes) {
    const NodeIndex index(nodes);
    std::vector<std::pair<std::string, std::optional<WorkflowNode>>> out;
    for (std::size_t number = 0; number < index.size(); ++number) {
        const WorkflowNode* node = index.node(number);
        out.emplace_back(index.id(number), node ? std::optional(*node) : std::nullopt);
    }
    return out;
}

}  // namespace vorl
