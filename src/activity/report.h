#pragma once

#include <cstdint>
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

// The same report as one document for scripts (`activity -o json|yaml`):
// the activity, its entries with their durations and the summary figures.
// Times are ISO 8601 with their zone; every duration is given in seconds
// (`..._seconds`) with its H:MM:SS text beside it; fields hold the values
// the table shows, null where it shows None. Key order is the document's.
Value activity_report_document(const History& history, const ReportInput& input);

// The fields a duration is shown with: {"<name>_seconds": n, "<name>": text}
// added to `into`; a text that is no duration gives null seconds.
void add_duration(Value& into, const std::string& name, std::int64_t seconds);
void add_duration(Value& into, const std::string& name, const Value& text);

// A state timestamp (or any date-time text) as ISO 8601 with its zone; the
// text itself when it is no date.
std::string iso_time(const std::string& text);

// "command: {command}" wrapped into lines of at most 45 characters, every
// line but the last ending in " \ ".
std::string wrap_session_command(const std::string& command);

}  // namespace vorl
