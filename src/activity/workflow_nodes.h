#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/node_map.h"
#include "support/value.h"

// What the nodes of a workflow's node map mean to the monitor: the walk
// order, the step labels and the pod that runs a node. The map itself is
// read in node_map.h. Nothing here logs or touches the cluster.
namespace vorl {

// One id of the walk and its node (null when the map has no such node) and
// the id's number in the index (for an id with a node).
struct WalkStep {
    std::string_view id;
    const WorkflowNode* node;
    std::size_t number;
};

// The walk over the nodes: depth first from the root id (the workflow's
// name), children in their listed order, each id once where it is first
// reached; nodes the root does not reach are left out. Empty when a reached
// node's `children` is not a list of texts. The ids point into the index's
// map and `workflow`.
std::vector<WalkStep> walk_nodes(std::string_view workflow, const NodeIndex& index);

// The node ids of that walk.
std::vector<std::string> sort_phases(const std::string& workflow, const Value& nodes);
std::vector<std::string> sort_phases(const std::string& workflow, const NodeIndex& index);

// The step label of a node as a column prefix, chosen by stage from the
// parts of the dotted node name; the display name when a part the stage's
// rule needs is missing.
std::string generate_user_readable(std::string_view stage, std::string_view name,
                                   std::string_view display_name);

// The name of the pod that runs a Pod node: the node id split at its last
// `-` into head and tail, then head, `-`, template, `-`, tail, the template
// being `templateName`, else `templateRef.template`, else empty. Nothing
// for a node without an id holding a `-`.
std::optional<std::string> pod_name_of(const WorkflowNode& node);

// The same written into `out` (which keeps its memory from one pod to the
// next); false for a node without an id holding a `-`.
bool write_pod_name(const WorkflowNode& node, std::string& out);

}  // namespace vorl
