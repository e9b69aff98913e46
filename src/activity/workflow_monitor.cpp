/*
 * Turns successive polls of one workflow object into log lines and pod-follower starts. run
 * fetches the object through the hooks and hands it to handle, then waits, until handle returns
 * the completed phase; when a fetch throws anything but WorkflowLost, the last good object is
 * handled again. handle reads the completion and phase labels, decodes the node map, points the
 * index at it and walks the nodes, giving each node its numbered StepRecord in handle_node.
 * handle_node starts followers once per pod and prints BEG and END once per step. For running pod
 * steps, watch_running prints message changes and stall notices.
 */
#include "activity/workflow_monitor.h"

#include <fmt/format.h>

#include "activity/workflow_nodes.h"
#include "activity/workflow_reader.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"

namespace vorl {

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("activity");
}

// Null when the map is not an object or lacks the key, so lookups can be chained without a check
// at each level.
const Value* member(const Value& map, std::string_view key) {
    if (!map.is_object()) {
        return nullptr;
    }
    auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
}

// Follows metadata.labels.<name> and gives null at the first missing level or when the label is
// not a string; the pointer points into `object`.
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
    // Any other phase, an empty one included, logs at info.
    return logging::INFO;
}

// The second-to-last `/`-separated part of a key: the pod that wrote it.
std::optional<std::string_view> pod_of_key(std::string_view key) {
    // For "a/pod-1/main.log" the head is "a/pod-1" and its last part "pod-1"; "pod-1/x" yields
    // "pod-1"; a key with no slash yields nothing.
    std::size_t last = key.rfind('/');
    if (last == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view head = key.substr(0, last);
    std::size_t before = head.rfind('/');
    return before == std::string_view::npos ? head : head.substr(before + 1);
}

// A message from the cluster as one line of plain text: control characters
// (line breaks, escape sequences that would drive the terminal) become blanks.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // Only bytes below 0x20 and DEL are replaced; bytes of multibyte UTF-8 are all 0x80 or
        // above, so such characters pass through whole.
        if (byte < 0x20 || byte == 0x7f) {
            c = ' ';
        }
    }
    return out;
}

}  // namespace

template <typename GetLabel>
void WorkflowMonitor::watch_running(const WorkflowNode& node, StepRecord& record,
                                    std::string_view display_name, bool phase_changed,
                                    GetLabel& get_label) {
    // The step shows a sign of life when its phase changed, its message changed or its followers
    // wrote a new line since the last poll.
    bool changed = phase_changed;
    // An empty or repeated message prints nothing; only a new non-empty one is logged, as a
    // warning.
    if (node.message && !node.message->empty() && record.message != *node.message) {
        record.message = std::string(*node.message);
        changed = true;
        logger().warning(
            fmt::format("{} MESSAGE {}: {}", get_label(), display_name, printable(*node.message)));
    }
    if (node.type != "Pod") {
        return;  // steps of steps: their pods speak for them
    }
    // last_line is read through an atomic load; seen_line holds the value of the previous poll, so
    // any difference means a new line.
    if (record.watch) {
        const FollowerWatch::Clock::rep line = record.watch->last_line.load();
        if (line != record.seen_line) {
            record.seen_line = line;
            changed = true;
        }
    }
    const auto now = m_hooks.now ? m_hooks.now() : std::chrono::steady_clock::now();
    // The default time point means quiet time has not started, so the first watched poll starts
    // it; any sign of life restarts it and clears the notice count.
    if (changed || record.quiet_since == std::chrono::steady_clock::time_point{}) {
        record.quiet_since = now;
        record.notices = 0;
        return;
    }
    const auto quiet = now - record.quiet_since;
    // The threshold grows by one interval per notice given: with 10 and 30 minutes, notices come
    // after 10, 40 and 70 minutes of quiet.
    if (quiet < m_stall_first + record.notices * m_stall_every) {
        return;
    }
    ++record.notices;
    // A step without a watch is reported as connected.
    const bool reconnecting = record.watch && record.watch->reconnecting.load() > 0;
    logger().info(fmt::format(
        "{} QUIET {}: no log line, message or phase change for {} (phase {}); its log streams "
        "are {}",
        get_label(), display_name,
        format_duration(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()),
        record.phase.empty() ? "unknown" : record.phase,
        reconnecting ? "reconnecting" : "connected"));
}

WorkflowMonitor::WorkflowMonitor(std::string workflow, std::string pod_log_dir, Hooks hooks)
    : m_workflow(std::move(workflow)),
      m_pod_log_dir(std::move(pod_log_dir)),
      m_hooks(std::move(hooks)) {}

std::string WorkflowMonitor::run() {
    logger().debug(fmt::format("Monitoring workflow {}", m_workflow));
    std::optional<Value> object;
    // The loop ends only when handle returns a phase or an exception escapes: WorkflowLost, one
    // not derived from std::exception, or one from handle or wait.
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
    // A poll that has no object yet, such as a first fetch that failed, has nothing to do.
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
    // Without a string stage label, steps are labelled by the default rule of
    // generate_user_readable, since "unknown" matches no named stage.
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
        // Stored on every failing poll, so the same problem stays silent until a readable map
        // clears it.
        m_last_problem = decoded.problem;
        return result;
    }
    m_last_problem.clear();
    // The completion test comes first and the nodes are still handled, so the
    // end lines of the last steps come before the monitor returns.
    m_index.point_at(*decoded.nodes);
    // One record per numbered id; step.number picks it, so a step's record carries over from poll
    // to poll.
    m_steps.resize(m_index.size());
    for (const WalkStep& step : walk_nodes(m_workflow, m_index)) {
        // Children that have no node in the map are passed over.
        if (step.node != nullptr) {
            handle_node(*step.node, m_steps[step.number], stage);
        }
    }
    if (m_hooks.progress) {
        // Only printed steps are counted, so the root and step groups stay out of all three
        // numbers.
        int finished = 0;
        int running = 0;
        int total = 0;
        for (const StepRecord& record : m_steps) {
            if (record.printed) {
                ++total;
                finished += record.finished ? 1 : 0;
                running += record.started && !record.finished ? 1 : 0;
            }
        }
        m_hooks.progress(finished, running, total);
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

    std::shared_ptr<const FollowerWatch> watch;
    // The lookup goes through the transparent hash, so a pod already followed costs no new string;
    // each pod is followed once for the whole monitoring.
    if (node.type == "Pod" && write_pod_name(node, m_scratch) &&
        !m_followed_pods.contains(m_scratch)) {
        const std::string& pod = *m_followed_pods.insert(m_scratch).first;
        m_hooks.follow_pod(pod, get_label());
        // The watch is asked for only at a pod's first sighting and is kept in the record below
        // for later polls.
        if (m_hooks.watch) {
            watch = m_hooks.watch(pod);
        }
    }

    // A node without a display name still has its pod followed, but its record is left untouched.
    if (!node.display_name) {
        return;
    }
    // The root (display name equal to the workflow) and step groups get no BEG or END lines and no
    // stall watch, yet their records still track start, phase and finish.
    const bool printed = display_name != m_workflow && node.type != "StepGroup";
    record.printed = printed;
    if (watch) {
        record.watch = std::move(watch);
    }

    if (node.started_at && !node.started_at->empty() && !record.started) {
        if (printed) {
            logger().info(fmt::format("{} BEG {}", get_label(), display_name));
        }
        record.started = true;
    }
    // Compared before the record takes the new phase, so watch_running learns whether this poll
    // changed it.
    const bool phase_changed = node.phase && *node.phase != record.phase;
    if (node.phase) {
        record.phase = *node.phase;
    }
    // Until a finish time appears, only printed steps that have started are watched for messages
    // and stalls.
    if (!node.finished_at || node.finished_at->empty()) {
        if (printed && record.started) {
            watch_running(node, record, display_name, phase_changed, get_label);
        }
        return;
    }
    // END uses the phase just stored and is printed once; later polls of a finished step print
    // nothing.
    if (!record.finished && printed) {
        logger().log(end_level(record.phase),
                     fmt::format("{} END {} [{}]", get_label(), display_name, record.phase));
    }
    record.finished = true;
    // The log file line needs the main logs key; a finished node without one stops here.
    if (!node.main_logs_key) {
        return;
    }
    const std::string_view key = *node.main_logs_key;
    // The display name and key pair is remembered so that its log file line prints at most once.
    m_scratch.assign(display_name);
    m_scratch += '\0';
    m_scratch += key;
    if (!m_log_files_named.contains(m_scratch)) {
        m_log_files_named.insert(m_scratch);
        // A key with no slash gives no line, though the pair is still remembered.
        if (std::optional<std::string_view> pod = pod_of_key(key)) {
            logger().debug(fmt::format("{} LOG FILE FOR {}: {}/{}-main.txt", get_label(),
                                       display_name, m_pod_log_dir, *pod));
        }
    }
}

}  // namespace vorl
