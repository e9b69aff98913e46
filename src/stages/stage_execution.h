#pragma once

#include <string>

#include "support/value.h"

// Executing one stage of a session: the activity service has started the
// stage's Argo workflow; exec_stage announces it, records it in the state
// history, follows the workflow to its end and books the outcome.
namespace vorl {

class Config;

// What executing a stage needs from the activity it belongs to. The stage
// engine lies below the activity, so it sees the activity only through this;
// Activity implements it.
class StageActivity {
public:
    virtual ~StageActivity() = default;

    // Records a state entry and returns its state timestamp (StateError when
    // the request is refused).
    virtual std::string state(const Value& request) = 0;

    // Follows the workflow until it has completed and returns its phase.
    virtual std::string monitor_workflow(const std::string& workflow) = 0;

    // The session's `current_state` at the activity service; throws when it
    // cannot be had.
    virtual Value session_current_state(const std::string& sessionid) = 0;
};

// The comment of an argument map as one text: a list of words joined by
// single blanks, a text as it is, empty when none was given.
std::string comment_text(const Value& args);

// While it lives, the status line follows `stage` (its number in the run,
// its usual duration); it goes away with it, however the stage ends.
class StageOnStatusLine {
public:
    StageOnStatusLine(Config& config, const std::string& stage);
    ~StageOnStatusLine();
    StageOnStatusLine(const StageOnStatusLine&) = delete;
    StageOnStatusLine& operator=(const StageOnStatusLine&) = delete;
};

// Executes `stage`, whose Argo workflow `workflow` runs in session
// `sessionid`, for the run configuration's activity. Returns after a success
// and after a failure while the service still runs the session (with a
// warning); after a failure once the session has ended, records the stage
// as "Paused", prints the install summary and ends the program with status 1
// (ExitRequest).
void exec_stage(Config& config, const std::string& workflow, const std::string& sessionid,
                const std::string& stage);

// The same with the activity given.
void exec_stage(Config& config, StageActivity& activity, const std::string& workflow,
                const std::string& sessionid, const std::string& stage);

}  // namespace vorl
