#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "activity/history.h"
#include "config/errors.h"
#include "support/value.h"

// Reading one Argo workflow object from the cluster with kubectl.
namespace vorl {

class CmdInterface;

// The workflow object of `workflow` in namespace argo, parsed as plain YAML
// data; nothing when kubectl fails in any way (after a debug line "Unable to
// get workflow {workflow}: {error}"). Output that is not YAML throws
// yaml::ParseError. Runs in a dry run too: it only reads.
std::optional<Value> read_workflow(CmdInterface& runner, const std::string& workflow);

// The phase label and `status.finishedAt` of the workflow; whatever could be
// read before the first missing piece, `Unknown` and no finish time at
// worst. Never throws.
WorkflowStatus read_workflow_status(CmdInterface& runner, const std::string& workflow);

// The same reduction on an object already read (nothing: Unknown).
WorkflowStatus workflow_status_of(const std::optional<Value>& workflow);

// The workflow's label `stage`, as text; empty when it has none.
std::string workflow_stage_label(const Value& workflow);

// One read of a workflow object, and why it gave nothing when it did.
struct WorkflowRead {
    std::optional<Value> object;
    // The API server answered that no such workflow exists.
    bool not_found = false;
    // What kubectl (or the YAML reader) said, in one line.
    std::string cause;
};

// Reads the object as read_workflow does (with its debug line on failure),
// but never throws: output that is not YAML is a failed read too.
WorkflowRead try_read_workflow(CmdInterface& runner, const std::string& workflow);

// A workflow that following had to let go of: not found, or unreadable, for
// longer than WorkflowReadRetry waits. The message names the workflow, the
// cause and what to do next.
class WorkflowLost : public Error {
public:
    using Error::Error;
};

// Patience with a workflow object that cannot be read. A read can fail for a
// while in ordinary events (an API server restarting, a network hiccup), so
// the reads go on at their own pace and this only keeps time: a warning with
// the cause once failures have lasted `warn_after`, and WorkflowLost once the
// API server has answered "not found" for `not_found` in a row, or reads have
// failed for `failing`.
class WorkflowReadRetry {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::chrono::seconds warn_after{60};
        std::chrono::seconds not_found{5 * 60};
        std::chrono::seconds failing{15 * 60};
        // The values above, or the shorter ones a test sets.
        static Limits from_settings();
    };

    // `activity` names the activity in the advice of the error.
    WorkflowReadRetry(std::string workflow, std::string activity,
                      Limits limits = Limits::from_settings(),
                      std::function<Clock::time_point()> now = &Clock::now);

    // Takes in one read: a success ends a spell of failures; a failure may
    // warn, or end the patience with WorkflowLost.
    void record(const WorkflowRead& read);

private:
    std::string m_workflow;
    std::string m_activity;
    Limits m_limits;
    std::function<Clock::time_point()> m_now;
    std::optional<Clock::time_point> m_failing_since;
    std::optional<Clock::time_point> m_not_found_since;
    bool m_warned = false;
};

// "5 minutes", "90 seconds", "1 second": a limit as the messages say it.
std::string spoken_duration(std::chrono::seconds duration);

}  // namespace vorl
