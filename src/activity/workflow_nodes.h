#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/value.h"

// Reading the node map of an Argo workflow object: decoding
// `status.compressedNodes`, indexing the nodes, the walk order and the step
// labels of the workflow monitor. Nothing here logs or touches the cluster.
namespace vorl {

// A compressed node map that inflates beyond this is refused: a corrupt or
// hostile object must not take the program's memory.
inline constexpr std::size_t MAX_NODE_MAP_BYTES = std::size_t{1} << 30;

// The fields of one node that the monitor reads. A field that is absent or
// not text (not a list of texts for `children`) is left empty.
struct WorkflowNode {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> display_name;
    std::optional<std::string> type;
    std::optional<std::string> template_name;  // templateName
    std::optional<std::string> template_ref;   // templateRef.template
    std::optional<std::string> started_at;
    std::optional<std::string> phase;
    std::optional<std::string> finished_at;
    // The s3.key of the first output artifact named main-logs, if any.
    std::optional<std::string> main_logs_key;
    std::vector<std::string> children;
    // `children` is there but not a list of texts: the walk cannot go on.
    bool children_malformed = false;

    bool operator==(const WorkflowNode&) const = default;
};

// The node map: node id (the map's key) and node, in the map's order.
// Entries that are not mappings are left out.
using NodeMap = std::vector<std::pair<std::string, WorkflowNode>>;

// The node as the monitor reads it from a mapping of the object.
WorkflowNode node_from_value(const Value& node);

// The node map of a mapping value (status.nodes); nothing when it is not a
// mapping.
std::optional<NodeMap> node_map_from_value(const Value& nodes);

// The node map of JSON text, reading only the fields the monitor uses: a
// node map of 10,000 nodes is several megabytes and is read every poll.
// Nothing (with the reason) when the text is not JSON or not a mapping.
std::optional<NodeMap> node_map_from_json(std::string_view text, std::string& problem);

// The node map of `status.compressedNodes` (base64 of gzip of JSON), or the
// reason it cannot be had: not base64, not gzip, larger than `limit` once
// inflated, or not a JSON mapping.
struct DecodedNodes {
    std::optional<NodeMap> nodes;
    std::string problem;
    bool absent = false;  // the object has no node map at all (yet)
};
DecodedNodes decode_compressed_nodes(std::string_view encoded,
                                     std::size_t limit = MAX_NODE_MAP_BYTES);

// The inflated bytes of a gzip stream (several members are read one after
// the other); nothing when it is not gzip or inflates beyond `limit`, with
// the reason in `problem`.
std::optional<std::string> gunzip(std::string_view data, std::size_t limit, std::string& problem);

// The node map of a workflow object: `status.compressedNodes` when present,
// else `status.nodes`. Nothing (with the reason) when it is missing, cannot
// be decoded or is not a mapping.
DecodedNodes workflow_node_map(const Value& workflow, std::size_t limit = MAX_NODE_MAP_BYTES);

// The nodes of a node map by id, built once per poll.
class NodeIndex {
public:
    explicit NodeIndex(const NodeMap& nodes);

    // The node with this id, or null. Of duplicate ids the last one counts.
    const WorkflowNode* find(std::string_view id) const;
    std::size_t size() const { return m_nodes.size(); }

private:
    std::unordered_map<std::string_view, const WorkflowNode*> m_nodes;
};

// The node ids in walk order: depth first from the root id (the workflow's
// name), children in their listed order, each id once where it is first
// reached; nodes the root does not reach are left out. Empty when a reached
// node's `children` is not a list of texts.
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

}  // namespace vorl
