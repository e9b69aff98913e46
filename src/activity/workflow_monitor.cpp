#include "activity/workflow_monitor.h"

#include <fmt/format.h>

#include "activity/workflow_nodes.h"
#include "activity/workflow_reader.h"
#include "logging/install_logger.h"

namespace vorl {

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("activity");
}

const Value* member(const Value& map, std::string_view key) {
    if (!map.is_object()) {
        return nullptr;
    }
    auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
}

const std::string* label(const Value& object, std::string_view name) {
    const Value* metadata = member(object, "metadata");
    const Value* labels = metadata == nullptr ? nullptr : member(*metadata, "labels");
    const Value* value = labels == nullptr ? nullptr : member(*labels, name);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The level of a step's end line.
int end_level(const std::string& phase) {
    if (phase == "Failed" || phase == "Error") {
        return logging::ERROR;
    }
    if (phase == "Omitted") {
        return logging::WARNING;
    }
    return logging::INFO;
}

// The second-to-last `/`-separated part of a key: the pod that wrote it.
std::optional<std::string_view> pod_of_key(std::string_view key) {
    std::size_t last = key.rfind('/');
    if (last == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view head = key.substr(0, last);
    std::size_t before = head.rfind('/');
    return before == std::string_view::npos ? head : head.substr(before + 1);
}

}  // namespace

WorkflowMonitor::WorkflowMonitor(std::string workflow, std::string pod_log_dir, Hooks hooks)
    : m_workflow(std::move(workflow)),
      m_pod_log_dir(std::move(pod_log_dir)),
      m_hooks(std::move(hooks)) {}

std::string WorkflowMonitor::run() {
    logger().debug(fmt::format("Monitoring workflow {}", m_workflow));
    std::optional<Value> object;
    while (true) {
        try {
            object = m_hooks.fetch();
        } catch (const WorkflowLost&) {
            throw;  // following has given up on the workflow
        } catch (const std::exception& error) {
            // The object of the last poll stands in: its steps are already
            // recorded, so nothing is printed twice.
            logger().debug(fmt::format("Unable to get workflow {}: {}", m_workflow, error.what()));
        }
        if (std::optional<std::string> phase = handle(object)) {
            return *phase;
        }
        m_hooks.wait();
    }
}

std::optional<std::string> WorkflowMonitor::handle(const std::optional<Value>& object) {
    if (!object || !object->is_object()) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    const std::string* completed = label(*object, "workflows.argoproj.io/completed");
    if (completed != nullptr && *completed == "true") {
        // Without a readable phase the workflow does not count as completed.
        if (const std::string* phase = label(*object, "workflows.argoproj.io/phase")) {
            result = *phase;
        }
    }
    const std::string* stage_label = label(*object, "stage");
    const std::string stage = stage_label != nullptr ? *stage_label : "unknown";

    DecodedNodes decoded = workflow_node_map(*object);
    if (!decoded.nodes) {
        // A workflow that has no nodes yet is normal; a node map that cannot
        // be read is worth a line, once while it stays the same.
        if (!decoded.absent && decoded.problem != m_last_problem) {
            logger().debug(fmt::format("Passing over the node map of workflow {} in this poll: {}",
                                       m_workflow, decoded.problem));
        }
        m_last_problem = decoded.problem;
        return result;
    }
    m_last_problem.clear();
    // The completion test comes first and the nodes are still handled, so the
    // end lines of the last steps come before the monitor returns.
    m_index.point_at(*decoded.nodes);
    m_steps.resize(m_index.size());
    for (const WalkStep& step : walk_nodes(m_workflow, m_index)) {
        if (step.node != nullptr) {
            handle_node(*step.node, m_steps[step.number], stage);
        }
    }
    return result;
}

void WorkflowMonitor::handle_node(const WorkflowNode& node, StepRecord& record,
                                  const std::string& stage) {
    const std::string_view display_name = node.display_name ? *node.display_name : "unknown";
    // The label costs a little; most nodes of a large workflow need none in
    // a poll, so it is made on first use.
    std::optional<std::string> step_label;
    auto get_label = [&]() -> const std::string& {
        if (!step_label) {
            step_label = node.name ? generate_user_readable(stage, *node.name, display_name)
                                   : std::string("unknown");
        }
        return *step_label;
    };

    if (node.type == "Pod" && write_pod_name(node, m_scratch) &&
        !m_followed_pods.contains(m_scratch)) {
        const std::string& pod = *m_followed_pods.insert(m_scratch).first;
        m_hooks.follow_pod(pod, get_label());
    }

    if (!node.display_name) {
        return;
    }
    const bool printed = display_name != m_workflow && node.type != "StepGroup";

    if (node.started_at && !node.started_at->empty() && !record.started) {
        if (printed) {
            logger().info(fmt::format("{} BEG {}", get_label(), display_name));
        }
        record.started = true;
    }
    if (node.phase) {
        record.phase = *node.phase;
    }
    if (!node.finished_at || node.finished_at->empty()) {
        return;
    }
    if (!record.finished && printed) {
        logger().log(end_level(record.phase),
                     fmt::format("{} END {} [{}]", get_label(), display_name, record.phase));
    }
    record.finished = true;
    if (!node.main_logs_key) {
        return;
    }
    const std::string_view key = *node.main_logs_key;
    m_scratch.assign(display_name);
    m_scratch += '\0';
    m_scratch += key;
    if (!m_log_files_named.contains(m_scratch)) {
        m_log_files_named.insert(m_scratch);
        if (std::optional<std::string_view> pod = pod_of_key(key)) {
            logger().debug(fmt::format("{} LOG FILE FOR {}: {}/{}-main.txt", get_label(),
                                       display_name, m_pod_log_dir, *pod));
        }
    }
}

}  // namespace vorl
