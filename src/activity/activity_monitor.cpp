#include <fmt/format.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>

#include "activity/activity.h"
#include "activity/step_summary.h"
#include "activity/workflow_monitor.h"
#include "activity/workflow_nodes.h"
#include "activity/workflow_reader.h"
#include "backend/api_interface.h"
#include "config/config.h"
#include "config/errors.h"
#include "config/test_settings.h"
#include "logging/pod_logs.h"
#include "logging/progress_status.h"
#include "support/interrupt.h"

namespace vorl {

std::string Activity::monitor_workflow(const std::string& workflow) {
    // A monitoring starts with a fresh signal and no followers; any left
    // from an earlier one that was not collected are stopped first.
    collect_procs();
    st_event = std::stop_source();
    st_finished = std::stop_source();

    const std::string pod_log_dir = (m_config.logdir() / "argo_logs").string();
    WorkflowMonitor::Hooks hooks;
    // A read that fails is retried at the pace of the polls, until the
    // failures outlast what WorkflowReadRetry allows. The poll that finds the
    // workflow completed also yields its step summary: no further read of
    // the object once it has ended.
    WorkflowReadRetry retry(workflow, m_name);
    std::optional<Value> steps;
    hooks.fetch = [this, &workflow, &retry, &steps] {
        WorkflowRead read = try_read_workflow(m_config.connection(), workflow);
        retry.record(read);
        if (read.object && workflow_completed(*read.object)) {
            steps = step_summary(workflow, *read.object);
        }
        return std::move(read.object);
    };
    // Per pod, what its followers show of its log, for the stall notices.
    std::map<std::string, std::shared_ptr<FollowerWatch>, std::less<>> watches;
    hooks.follow_pod = [this, &watches](const std::string& pod, const std::string& step_label) {
        static constexpr std::array<const char*, 3> CONTAINERS{"init", "wait", "main"};
        auto watch = std::make_shared<FollowerWatch>();
        watches[pod] = watch;
        for (const char* container : CONTAINERS) {
            running_procs.push_back(podlogs().add_follower(
                pod, container, step_label, st_event.get_token(), st_finished.get_token(), watch));
        }
    };
    hooks.watch = [&watches](const std::string& pod) -> std::shared_ptr<const FollowerWatch> {
        auto found = watches.find(pod);
        return found == watches.end() ? nullptr : found->second;
    };
    hooks.wait = [] {
        progress_status().tick();
        interrupt::wait_or_interrupt(std::chrono::seconds(1));
    };
    hooks.progress = [](int finished, int running, int total) {
        progress_status().set_steps({finished, running, total});
    };
    WorkflowMonitor monitor(workflow, pod_log_dir, std::move(hooks));
    monitor.set_stall_times(test_settings::stall_first().value_or(WorkflowMonitor::STALL_FIRST),
                            test_settings::stall_every().value_or(WorkflowMonitor::STALL_EVERY));
    std::string phase;
    try {
        phase = monitor.run();
    } catch (...) {
        // Nothing of a follower outlives its monitoring, however it ends.
        collect_procs();
        throw;
    }
    // The workflow has ended, so have its containers: each follower reads
    // what is left of its log before it is collected, so the last lines of a
    // step are not lost to the end of the monitoring.
    st_finished.request_stop();
    for (PodLogs::FollowerHandle& worker : running_procs) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    collect_procs();
    keep_step_summary(workflow, steps);
    return phase;
}

void Activity::collect_procs() {
    st_event.request_stop();
    for (PodLogs::FollowerHandle& worker : running_procs) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    running_procs.clear();
    // Nothing is followed now: no thread of the followers outlives them.
    if (m_podlogs) {
        m_podlogs->wait_idle();
    }
}

std::vector<std::string> Activity::sort_phases(const std::string& workflow, const Value& nodes) {
    return vorl::sort_phases(workflow, nodes);
}

std::string Activity::generate_user_readable(std::string_view stage, std::string_view name,
                                             std::string_view display_name) {
    return vorl::generate_user_readable(stage, name, display_name);
}

Value Activity::session_current_state(const std::string& sessionid) {
    Value session = response_json(api().get_activity_session(m_name, sessionid), "the session");
    // The service may answer with a list of sessions; the first one counts.
    if (session.is_array() && !session.empty()) {
        session = Value(session.front());
    }
    if (!session.is_object() || !session.contains("current_state")) {
        throw Error(fmt::format("The activity service's answer for session {} has no current_state",
                                sessionid));
    }
    return session["current_state"];
}

}  // namespace vorl
