#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "activity/history.h"
#include "support/value.h"

// The activity's timeline as one self-contained HTML page: a time axis over
// the whole activity, a band per session with a bar per stage workflow
// (coloured by outcome, the steps kept by the monitor as a Gantt under it),
// the activity's states as a strip and the annotations as markers. Inline SVG
// and CSS only: no script, nothing fetched, so the file can be mailed or
// archived and opened anywhere.
namespace vorl {

// Times are seconds of local wall-clock time, as the history's keys count.
struct TimelineStep {
    std::string name;
    std::string phase;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

struct TimelineBar {
    std::string key;  // the stage entry's state timestamp
    std::string stage;
    std::string workflow;
    std::string session;
    std::string status;   // as the history holds it
    std::string outcome;  // succeeded, failed, aborted, running or unknown
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<TimelineStep> steps;
};

struct TimelineSession {
    std::string id;
    std::string command;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<std::size_t> bars;  // indexes into Timeline::bars
};

struct TimelineState {
    std::string key;
    std::string state;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

struct TimelineMarker {
    std::string key;
    std::string state;
    std::string status;
    std::string comment;
    std::string workflow;
    std::int64_t at = 0;
};

struct Timeline {
    std::string activity;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<TimelineSession> sessions;
    std::vector<TimelineBar> bars;
    std::vector<TimelineState> states;
    std::vector<TimelineMarker> markers;
};

// The timeline of a history. Stage entries (a workflow id, state in_progress
// or a comment "Run {stage}", not an annotation status) become bars; a bar
// ends when its step summary says the workflow finished, else at the next
// entry that sets a state, else (still running) at `now`. `summaries` are the
// step summaries by workflow id (step_summary.h).
Timeline build_timeline(const std::string& activity, const History& history,
                        const std::map<std::string, Value>& summaries, std::int64_t now);

// The page. `generated` is shown as the time the page was made.
std::string render_timeline_page(const Timeline& timeline, const std::string& generated);

// Local wall-clock seconds of an Argo time (UTC with `Z`, or any zone);
// nothing when it is no date.
std::optional<std::int64_t> local_wall_seconds(const std::string& text);

}  // namespace vorl
