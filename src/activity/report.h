#pragma once

#include <string>
#include <utility>
#include <vector>

#include "activity/history.h"
#include "support/value.h"

// The activity report: the history as a bordered table grouped by session
// under a boxed title, then a summary of the time spent per session, stage
// and state.
namespace vorl {

struct ReportInput {
    std::string name;
    // False when the activity service does not know the activity (or cannot
    // be asked); the title then says " [local only]".
    bool known_to_service = true;
    // Every catalogue stage in order with its recorded duration (null when
    // none was recorded).
    std::vector<std::pair<std::string, Value>> stage_durations;
};

// The whole report without a final line feed.
std::string render_activity_report(const History& history, const ReportInput& input);

// "command: {command}" wrapped into lines of at most 45 characters, every
// line but the last ending in " \ ".
std::string wrap_session_command(const std::string& command);

}  // namespace vorl
