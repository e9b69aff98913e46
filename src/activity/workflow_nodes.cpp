/*
 * Orders a workflow's nodes and derives names from them. walk_nodes walks depth first from the
 * root id over a NodeIndex, keeping a stack of pending ids and visited marks, so that each id is
 * reported once and cycles end. sort_phases keeps just the ids of that walk.
 * generate_user_readable picks a step label from the dotted node name by a rule for each stage,
 * and write_pod_name builds a pod name from the node id and template, with pod_name_of as the form
 * that returns a new string.
 */
#include "activity/workflow_nodes.h"

#include <unordered_set>

#include "logging/text_helpers.h"

namespace vorl {

namespace {

// The text without the characters of `set` at its end.
std::string_view trim_end(std::string_view text, std::string_view set) {
    // trim_end("step[12]", "[]0123456789") gives "step"; a text made only of set characters, or an
    // empty one, gives empty.
    std::size_t end = text.find_last_not_of(set);
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// The text without its last `-`-separated piece; empty without a `-`.
std::string_view without_last_piece(std::string_view text) {
    // "copy-files-7" gives "copy-files".
    std::size_t dash = text.rfind('-');
    return dash == std::string_view::npos ? std::string_view{} : text.substr(0, dash);
}

}  // namespace

std::vector<std::string> sort_phases(const std::string& workflow, const Value& nodes) {
    // An unreadable node map walks as an empty one, so the result is just the root id.
    std::optional<NodeMap> map = node_map_from_value(nodes);
    if (!map) {
        map.emplace();
    }
    return sort_phases(workflow, NodeIndex(*map));
}

std::vector<WalkStep> walk_nodes(std::string_view workflow, const NodeIndex& index) {
    std::vector<WalkStep> order;
    order.reserve(index.size() + 1);
    // Ids the index knows are marked by number; the few others by text.
    std::vector<bool> visited(index.size());
    std::unordered_set<std::string_view> visited_missing;
    // Pending ids, the next one last: children go on in reverse so that the
    // first child is taken first.
    std::vector<std::string_view> pending{workflow};
    while (!pending.empty()) {
        std::string_view id = pending.back();
        pending.pop_back();
        const WorkflowNode* node = nullptr;
        std::optional<std::size_t> number = index.number(id);
        if (number) {
            // An id reached again, through a second parent or a cycle, is skipped, so
            // first-reached order is kept and the walk ends.
            if (visited[*number]) {
                continue;
            }
            visited[*number] = true;
            node = index.node(*number);
        } else if (!visited_missing.insert(id).second) {
            continue;
        }
        // Ids without a node are still listed, with a null node.
        order.push_back(WalkStep{id, node, number.value_or(0)});
        if (node == nullptr) {
            continue;
        }
        // A malformed children list anywhere on the walk discards the whole order, not just that
        // branch.
        if (node->children_malformed) {
            return {};
        }
        // Children [a, b] push b then a, so a is popped next and its subtree is done before b.
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
            pending.emplace_back(*child);
        }
    }
    return order;
}

std::vector<std::string> sort_phases(const std::string& workflow, const NodeIndex& index) {
    std::vector<std::string> ids;
    for (const WalkStep& step : walk_nodes(workflow, index)) {
        ids.emplace_back(step.id);
    }
    return ids;
}

std::string generate_user_readable(std::string_view stage, std::string_view name,
                                   std::string_view display_name) {
    // The name split at its first two dots; the third part keeps any further dots.
    std::vector<std::string_view> parts;
    std::string_view rest = name;
    // "wf.install-x[0].extract-tar-file.y" gives "wf", "install-x[0]" and "extract-tar-file.y"; a
    // name with one dot gives two parts, with none one.
    while (parts.size() < 2) {
        std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) {
            break;
        }
        parts.push_back(rest.substr(0, dot));
        rest.remove_prefix(dot + 1);
    }
    parts.push_back(rest);

    auto part = [&](std::size_t i) -> std::optional<std::string_view> {
        return i < parts.size() ? std::optional(parts[i]) : std::nullopt;
    };
    std::optional<std::string_view> label;
    // When a part the rule needs is missing, the label stays empty and the display name is used;
    // process-media takes the third part only when it starts with extract-tar-file, else the
    // second.
    if (stage == "process-media") {
        if (auto third = part(2)) {
            label = third->starts_with("extract-tar-file") ? *third : *part(1);
        }
    } else if (stage == "deliver-product" || stage == "update-fenric-config" ||
               stage == "deploy-product" || stage == "post-install-service-check" ||
               stage == "post-install-check") {
        if (auto second = part(1)) {
            label = without_last_piece(*second);
        }
    } else if (stage == "management-nodes-rollout" || stage == "managed-nodes-rollout") {
        if (auto third = part(2)) {
            label = trim_end(*third, "()0123456789");
        }
    } else if (stage == "pre-install-check") {
        if (auto second = part(1)) {
            // "check-disk[0]" ends with ] and becomes "check-disk" less its last dash piece,
            // "check"; "check[3]" is trimmed to "check".
            label = second->ends_with(']') ? without_last_piece(*second)
                                           : trim_end(*second, "[]0123456789");
        }
    } else if (auto second = part(1)) {
        label = trim_end(*second, "[]0123456789");
    }
    return format_column(label ? *label : display_name);
}

bool write_pod_name(const WorkflowNode& node, std::string& out) {
    if (!node.id) {
        return false;
    }
    std::string_view id = *node.id;
    // Id "wf-123" with template "build" gives "wf-build-123"; with no template the result is
    // "wf--123".
    std::size_t dash = id.rfind('-');
    if (dash == std::string_view::npos) {
        return false;
    }
    std::string_view template_name;
    // An empty templateName falls through to templateRef.
    if (node.template_name && !node.template_name->empty()) {
        template_name = *node.template_name;
    } else if (node.template_ref) {
        template_name = *node.template_ref;
    }
    out.assign(id.substr(0, dash));
    out += '-';
    out += template_name;
    out += '-';
    out += id.substr(dash + 1);
    return true;
}

std::optional<std::string> pod_name_of(const WorkflowNode& node) {
    std::string pod;
    if (!write_pod_name(node, pod)) {
        return std::nullopt;
    }
    return pod;
}

}  // namespace vorl
