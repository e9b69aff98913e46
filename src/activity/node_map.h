#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/value.h"

// The node map of an Argo workflow object as the monitor reads it every
// poll: decoding `status.compressedNodes`, reading the fields of each node
// it uses out of JSON text without building the rest, and numbering the
// node ids. What the nodes mean (the walk, the step labels, the pod names)
// is in workflow_nodes.h. Nothing here logs or touches the cluster.
namespace vorl {

// A compressed node map that inflates beyond this is refused: a corrupt or
// hostile object must not take the program's memory.
inline constexpr std::size_t MAX_NODE_MAP_BYTES = std::size_t{1} << 30;

// The fields of one node that the monitor reads. A field that is absent or
// not text (not a list of texts for `children`) is left empty. The texts
// point into the NodeMap that holds the node.
struct WorkflowNode {
    std::optional<std::string_view> id;
    std::optional<std::string_view> name;
    std::optional<std::string_view> display_name;
    std::optional<std::string_view> type;
    std::optional<std::string_view> template_name;  // templateName
    std::optional<std::string_view> template_ref;   // templateRef.template
    std::optional<std::string_view> started_at;
    std::optional<std::string_view> phase;
    std::optional<std::string_view> finished_at;
    // The s3.key of the first output artifact named main-logs, if any.
    std::optional<std::string_view> main_logs_key;
    std::vector<std::string_view> children;
    // `children` is there but not a list of texts: the walk cannot go on.
    bool children_malformed = false;

    bool operator==(const WorkflowNode&) const = default;
};

// The node map: its members in the order they stand, each a node id (the
// map's key) and its node, or no node when the member is no mapping. Read
// from JSON text, an id may stand twice; NodeIndex says which member counts.
// A map of 10,000 nodes is read every poll, so its texts are not copied one
// by one: they point into the JSON text the map was read from, which the map
// keeps. It moves but is not copied (the views would point into the
// original).
class NodeMap {
public:
    using Entry = std::pair<std::string_view, std::optional<WorkflowNode>>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = const_iterator;

    NodeMap() = default;
    NodeMap(NodeMap&&) = default;
    NodeMap& operator=(NodeMap&&) = default;
    NodeMap(const NodeMap&) = delete;
    NodeMap& operator=(const NodeMap&) = delete;

    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    // Same members in the same order, wherever their texts live.
    bool operator==(const NodeMap& other) const { return m_entries == other.m_entries; }

    // For the readers: the text the map is read from, kept by the map; a
    // text of its own (a decoded string, a copied value), kept by the map;
    // a member (no node: the member is no mapping); a member whose node is
    // read in place (the reference holds until the next member is added);
    // room for that many members.
    std::string_view hold_source(std::string text);
    std::string_view hold_source(std::unique_ptr<char[]> bytes, std::size_t size);
    std::string_view hold(std::string text);
    void add(std::string_view id, std::optional<WorkflowNode> node);
    WorkflowNode& add_node(std::string_view id);
    void reserve(std::size_t members) { m_entries.reserve(members); }

private:
    struct Texts {
        std::string source;
        std::unique_ptr<char[]> bytes;  // the source, as inflated
        // A deque never moves its elements, so views into them stay valid.
        std::deque<std::string> held;
    };
    Texts& texts();

    std::unique_ptr<Texts> m_texts;  // on the heap: moving the map moves no text
    std::vector<Entry> m_entries;
};

// The node as the monitor reads it from a mapping of the object; its texts
// are copied into `map`.
WorkflowNode node_from_value(const Value& node, NodeMap& map);

// The node map of a mapping value (status.nodes); nothing when it is not a
// mapping. Its texts are copied into the map.
std::optional<NodeMap> node_map_from_value(const Value& nodes);

// The node map of JSON text, reading only the fields the monitor uses; the
// map keeps the text. An id that stands twice is kept twice. Nothing (with
// the reason) when the text is not JSON or not a mapping.
std::optional<NodeMap> node_map_from_json(std::string text, std::string& problem);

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

// The node ids met during one monitoring, each numbered once (from 0, in the
// order first met), and the nodes that one poll's map gives them. A poll
// points the index at its map; the numbers stay, so that the monitor keeps
// what it knows of each step by number and a walk keeps its marks in a
// plain vector.
//
// Of an id that stands in the map more than once the last member counts,
// as when the map is read into a mapping value: a last member that is no
// mapping leaves the id without node.
class NodeIndex {
public:
    NodeIndex() = default;
    explicit NodeIndex(const NodeMap& nodes) { point_at(nodes); }

    // The nodes of `nodes` from now on; ids met before that `nodes` lacks
    // have none. The index points into `nodes` until the next call.
    void point_at(const NodeMap& nodes);

    // The number of an id met so far, or nothing.
    std::optional<std::size_t> number(std::string_view id) const;
    // The node of that number in the map at hand, or null.
    const WorkflowNode* node(std::size_t number) const { return m_nodes[number]; }
    // The node with this id in the map at hand, or null.
    const WorkflowNode* find(std::string_view id) const;
    std::string_view id(std::size_t number) const { return m_keys[number]; }
    std::size_t size() const { return m_nodes.size(); }

private:
    // The ids by number are found through an open table (linear probing,
    // at most half full) of their hashes and numbers: two look-ups per node
    // and poll, so one probe should mostly read one slot and one id.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t number = EMPTY;
    };
    static constexpr std::uint32_t EMPTY = UINT32_MAX;
    // The slot that holds `id`, or the empty one where it would go.
    std::size_t slot_of(std::string_view id, std::uint32_t hash) const;
    void grow();

    // The ids, copied when first met: they outlive the map they came from.
    std::deque<std::string> m_ids;
    std::vector<std::string_view> m_keys;  // by number, into m_ids
    std::vector<Slot> m_slots;
    std::vector<const WorkflowNode*> m_nodes;
};

}  // namespace vorl
