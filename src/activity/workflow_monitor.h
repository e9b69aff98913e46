#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "activity/workflow_nodes.h"
#include "support/value.h"

// The workflow monitor's walk over one workflow: what it prints for each
// poll of the workflow object and which pods it hands to log followers.
// Activity::monitor_workflow wires it to kubectl, the followers and the
// one-second wait; tests drive it with objects of their own.
namespace vorl {

class WorkflowMonitor {
public:
    struct Hooks {
        // The workflow object, or nothing when it cannot be read; may throw.
        std::function<std::optional<Value>()> fetch;
        // Starts the `init`, `wait` and `main` followers of a pod.
        std::function<void(const std::string& pod, const std::string& step_label)> follow_pod;
        // The pause between two polls.
        std::function<void()> wait;
    };

    // `pod_log_dir` is the text of <log_dir>/<timestamp>/argo_logs, as the
    // log file lines name it.
    WorkflowMonitor(std::string workflow, std::string pod_log_dir, Hooks hooks);

    // Polls until the workflow has completed and returns its phase label.
    std::string run();

    // One poll's handling of an object (nothing: nothing to handle). Returns
    // the phase when the object says the workflow completed.
    std::optional<std::string> handle(const std::optional<Value>& object);

private:
    // What a poll needs of the earlier ones for a step: whether it has
    // started and finished (its start and finish time were non-empty) and
    // its last phase.
    struct StepRecord {
        bool started = false;
        bool finished = false;
        std::string phase;
    };

    // Hashes text of any kind, so that the sets below are looked up with the
    // views of the node map and nothing is copied for a step already seen.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

    void handle_node(const WorkflowNode& node, StepRecord& record, const std::string& stage);

    std::string m_workflow;
    std::string m_pod_log_dir;
    Hooks m_hooks;
    // The node ids met in this monitoring and, by their numbers, the steps.
    NodeIndex m_index;
    std::vector<StepRecord> m_steps;
    TextSet m_followed_pods;
    // Display name and key, a NUL between them.
    TextSet m_log_files_named;
    std::string m_last_problem;
    std::string m_scratch;  // the pod name or log file pair at hand
};

}  // namespace vorl
