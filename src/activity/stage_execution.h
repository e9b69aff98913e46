#pragma once

#include <string>

#include "support/value.h"

// Executing one stage of a session: the activity service has started the
// stage's Argo workflow; exec_stage announces it, records it in the state
// history, follows the workflow to its end and books the outcome.
namespace vorl {

class Activity;
class Config;

// The comment of an argument map as one text: a list of words joined by
// single blanks, a text as it is, empty when none was given.
std::string comment_text(const Value& args);

// Executes `stage`, whose Argo workflow `workflow` runs in session
// `sessionid`, for the run configuration's activity. Returns after a success
// and after a failure while the service still runs the session (with a
// warning); after a failure once the session has ended, records the stage
// as "Paused", prints the install summary and ends the program with status 1
// (ExitRequest).
void exec_stage(Config& config, const std::string& workflow, const std::string& sessionid,
                const std::string& stage);

// The same for `activity`, one of the run configuration's activities.
void exec_stage(Config& config, Activity& activity, const std::string& workflow,
                const std::string& sessionid, const std::string& stage);

}  // namespace vorl
