#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "activity/workflow_nodes.h"
#include "logging/follower_watch.h"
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
        // After each poll that read a node map: the printed steps met so
        // far, how many have finished and how many run. May be empty.
        std::function<void(int finished, int running, int total)> progress;
        // What the followers of a pod started through follow_pod show of
        // its log (may be empty or give null: no stall notices then).
        std::function<std::shared_ptr<const FollowerWatch>(const std::string& pod)> watch;
        // The clock of the stall notices; the steady clock when empty.
        std::function<std::chrono::steady_clock::time_point()> now;
    };

    // A running pod step with no log line, no message change and no phase
    // change for STALL_FIRST gets a line saying so, and again after each
    // further STALL_EVERY.
    static constexpr std::chrono::seconds STALL_FIRST{10 * 60};
    static constexpr std::chrono::seconds STALL_EVERY{30 * 60};
    void set_stall_times(std::chrono::seconds first, std::chrono::seconds every) {
        m_stall_first = first;
        m_stall_every = every;
    }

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
        bool printed = false;  // a step of its own, not the root or a step group
        std::string phase;
        // The last message printed (Argo's reason why the step waits).
        std::optional<std::string> message;
        // Its pod's followers, the last line time seen of them, since when
        // the step has shown no sign of life and how many notices said so.
        std::shared_ptr<const FollowerWatch> watch;
        FollowerWatch::Clock::rep seen_line = 0;
        std::chrono::steady_clock::time_point quiet_since{};
        int notices = 0;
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
    // The step message and the stall notice of a running step.
    template <typename GetLabel>
    void watch_running(const WorkflowNode& node, StepRecord& record, std::string_view display_name,
                       bool phase_changed, GetLabel& get_label);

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
    std::chrono::seconds m_stall_first = STALL_FIRST;
    std::chrono::seconds m_stall_every = STALL_EVERY;
    std::string m_scratch;  // the pod name or log file pair at hand
};

}  // namespace vorl
