#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "support/value.h"

// The workflow monitor's walk over one workflow: what it prints for each
// poll of the workflow object and which pods it hands to log followers.
// Activity::monitor_workflow wires it to kubectl, the followers and the
// one-second wait; tests drive it with objects of their own.
namespace vorl {

struct WorkflowNode;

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
    struct StepRecord {
        std::string started_at;
        std::string finished_at;
        std::string phase;
        std::string main_logs_key;
    };

    void handle_node(const std::string& id, const WorkflowNode& node, const std::string& stage);

    std::string m_workflow;
    std::string m_pod_log_dir;
    Hooks m_hooks;
    std::unordered_map<std::string, StepRecord> m_steps;
    std::unordered_set<std::string> m_followed_pods;
    std::set<std::pair<std::string, std::string>> m_log_files_named;
    std::string m_last_problem;
};

}  // namespace vorl
