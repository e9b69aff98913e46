/*
 * Builds the data for the timeline of one activity from its state history and the kept step
 * summaries. build_timeline walks the time-sorted history three times: once for stage bars, once
 * for session bands, and once for the run of states and the free-standing markers. Each bar starts
 * at its stage entry and ends at the workflow's kept finish time or, failing that, at a later
 * history entry or at now. The bar is then widened to cover its workflow's start and its steps.
 * local_wall_seconds turns the kept timestamps into local wall-clock seconds.
 */
#include "activity/timeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <optional>
#include <set>

#include "support/datetime.h"

namespace vorl {

namespace {

// Null and absent members both give empty text, so callers only need to test for "".
std::string text_of(const Value& entry, const char* name) {
    auto it = entry.find(name);
    if (it == entry.end() || it->is_null()) {
        return {};
    }
    return display_text(*it);
}

// A member that is text, or the empty text: a kept summary may hold null
// where Argo had no time yet, and an edited one anything at all.
std::string text_at(const Value& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Statuses of annotation entries; an entry with one of these is never a stage entry, even when it
// carries a workflow id.
bool annotation_status(std::string_view status) {
    return status == "resume" || status == "restart" || status == "abort";
}

// A stage entry has a workflow id and no annotation status, and is either in progress or carries a
// "Run <stage>" comment, as exec_stage writes.
bool is_stage_entry(const Value& entry) {
    const std::string workflow = text_of(entry, "workflow_id");
    if (workflow.empty() || annotation_status(text_of(entry, "status"))) {
        return false;
    }
    return text_of(entry, "state") == "in_progress" ||
           text_of(entry, "comment").starts_with("Run ");
}

// For example, "Error" is failed, an empty or "Pending" status is still running, and any status
// not listed, such as "Omitted", is unknown.
std::string outcome_of(const std::string& status) {
    if (status == "Succeeded") {
        return "succeeded";
    }
    if (status == "Failed" || status == "Error") {
        return "failed";
    }
    if (status.empty() || status == "Running" || status == "Pending" || status == "n/a") {
        return "running";
    }
    return "unknown";
}

}  // namespace

// A text without an offset is taken as local wall time already. With an offset, the offset is
// subtracted to get the instant, and tm_gmtoff adds the local offset back. For example,
// "10:00:00Z" read in a UTC+2 zone gives the wall seconds of 12:00.
std::optional<std::int64_t> local_wall_seconds(const std::string& text) {
    std::optional<datetime::DateTime> parsed = datetime::parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    if (!parsed->utc_offset) {
        return datetime::wall_seconds(*parsed);
    }
    const std::time_t epoch =
        static_cast<std::time_t>(datetime::wall_seconds(*parsed) - *parsed->utc_offset);
    std::tm local{};
    // If the local conversion fails, the text's own wall time is used unshifted.
    if (localtime_r(&epoch, &local) == nullptr) {
        return datetime::wall_seconds(*parsed);
    }
    return static_cast<std::int64_t>(epoch) + local.tm_gmtoff;
}

Timeline build_timeline(const std::string& activity, const History& history,
                        const std::map<std::string, Value>& summaries, std::int64_t now) {
    Timeline timeline;
    timeline.activity = activity;
    const std::vector<const History::Entry*> entries = history.sorted();
    // An empty history gives a timeline that starts and ends at `now`, with no bars, sessions or
    // states.
    if (entries.empty()) {
        timeline.start = timeline.end = now;
        return timeline;
    }
    std::vector<std::int64_t> at;
    at.reserve(entries.size());
    for (const History::Entry* entry : entries) {
        // at[i] holds the seconds of entry i's key, so the loops below index entries and times
        // together.
        at.push_back(get_seconds(entry->first));
    }
    timeline.start = at.front();
    timeline.end = at.back();

    std::vector<std::size_t> stage_entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i]->second.is_object() && is_stage_entry(entries[i]->second)) {
            stage_entries.push_back(i);
        }
    }

    std::map<std::string, std::size_t> session_index;
    // Finds a session through session_index by id, creating it on first use with start and end at
    // `when`. The returned reference into timeline.sessions stays valid only until another new
    // session is pushed.
    auto session_of = [&](const std::string& id, std::int64_t when) -> TimelineSession& {
        auto found = session_index.find(id);
        if (found == session_index.end()) {
            found = session_index.emplace(id, timeline.sessions.size()).first;
            TimelineSession session;
            session.id = id;
            session.start = session.end = when;
            timeline.sessions.push_back(std::move(session));
        }
        return timeline.sessions[found->second];
    };

    for (std::size_t n = 0; n < stage_entries.size(); ++n) {
        const std::size_t i = stage_entries[n];
        const Value& entry = entries[i]->second;
        TimelineBar bar;
        bar.key = entries[i]->first;
        bar.workflow = text_of(entry, "workflow_id");
        bar.session = text_of(entry, "session");
        bar.status = text_of(entry, "status");
        bar.start = at[i];
        const std::string comment = text_of(entry, "comment");
        auto summary = summaries.find(bar.workflow);
        const Value* kept = summary == summaries.end() ? nullptr : &summary->second;
        // The stage name comes first from a "Run <stage>" comment ("Run deploy" gives "deploy"),
        // then from the kept summary's stage, and otherwise is "workflow".
        if (comment.starts_with("Run ")) {
            bar.stage = comment.substr(4);
        } else if (kept != nullptr && kept->value("stage", Value()).is_string()) {
            bar.stage = text_at(*kept, "stage");
        } else {
            bar.stage = "workflow";
        }

        // The status the history holds, unless it is not final and the
        // workflow's kept phase says how it ended.
        std::string status = bar.status;
        const bool final_status =
            std::find(ACTIVITY_FINAL_STATUS.begin(), ACTIVITY_FINAL_STATUS.end(), status) !=
            ACTIVITY_FINAL_STATUS.end();
        // For example, a history status of "Running" with a kept phase of "Succeeded" gives a
        // succeeded bar; a final history status is never overridden.
        if (kept != nullptr && !final_status && kept->value("phase", Value()).is_string()) {
            status = text_at(*kept, "phase");
        }
        bar.outcome = outcome_of(status);
        const std::size_t next_stage =
            n + 1 < stage_entries.size() ? stage_entries[n + 1] : entries.size();
        // A stage that did not succeed becomes aborted when an entry with status "abort" follows
        // it before the next stage entry.
        if (bar.outcome != "succeeded") {
            for (std::size_t j = i + 1; j < next_stage; ++j) {
                if (text_of(entries[j]->second, "status") == "abort") {
                    bar.outcome = "aborted";
                    break;
                }
            }
        }

        std::optional<std::int64_t> end;
        if (kept != nullptr) {
            end = local_wall_seconds(text_at(*kept, "finished_at"));
        }
        if (!end) {
            // A workflow that ended did so before the next entry was
            // written; one still running (or aborted) lasts until the
            // activity's state changes.
            const bool ended = bar.outcome == "succeeded" || bar.outcome == "failed";
            // A succeeded or failed bar ends at the next entry of any kind, while any other bar
            // ends only at the next entry that sets a state.
            for (std::size_t j = i + 1; j < entries.size(); ++j) {
                if (ended || !text_of(entries[j]->second, "state").empty()) {
                    end = at[j];
                    break;
                }
            }
        }
        if (!end) {
            // With no later entry, a running bar reaches now (never before its start), and any
            // other bar has zero length.
            end = bar.outcome == "running" ? std::max(now, bar.start) : bar.start;
        }
        bar.end = std::max(*end, bar.start);

        if (kept != nullptr && kept->contains("steps") && (*kept)["steps"].is_array()) {
            for (const Value& step : (*kept)["steps"]) {
                if (!step.is_object()) {
                    continue;
                }
                std::optional<std::int64_t> start = local_wall_seconds(text_at(step, "started_at"));
                if (!start) {
                    continue;
                }
                std::optional<std::int64_t> finish =
                    local_wall_seconds(text_at(step, "finished_at"));
                TimelineStep item;
                item.name = text_at(step, "name");
                if (item.name.empty()) {
                    item.name = "step";
                }
                item.phase = text_at(step, "phase");
                item.start = *start;
                // A step with no readable finish lasts to the bar's end, and a step finishing
                // later than the bar stretches the bar.
                item.end = std::max(finish.value_or(bar.end), *start);
                bar.end = std::max(bar.end, item.end);
                bar.steps.push_back(std::move(item));
            }
        }
        // The stage entry is written when the monitor takes the workflow up,
        // which may be after Argo started it: the bar covers the whole run.
        if (kept != nullptr) {
            // The bar's start moves back to the earliest of the stage entry, the workflow's kept
            // start and its steps' starts.
            if (std::optional<std::int64_t> started =
                    local_wall_seconds(text_at(*kept, "started_at"))) {
                bar.start = std::min(bar.start, *started);
            }
        }
        for (const TimelineStep& step : bar.steps) {
            bar.start = std::min(bar.start, step.start);
        }
        // The timeline's bounds grow to take in every bar, including kept times that lie outside
        // the history.
        timeline.start = std::min(timeline.start, bar.start);
        timeline.end = std::max(timeline.end, bar.end);
        // A stage entry recorded by hand may lack a session: its bar still
        // needs a band.
        TimelineSession& session =
            session_of(bar.session.empty() ? std::string("(none)") : bar.session, bar.start);
        session.start = std::min(session.start, bar.start);
        session.end = std::max(session.end, bar.end);
        // Sessions hold indices into timeline.bars, so the index is taken just before the bar is
        // pushed, and bars are never reordered.
        session.bars.push_back(timeline.bars.size());
        timeline.bars.push_back(std::move(bar));
    }

    // Every entry with a session widens its band, not only stage entries; the first non-empty
    // command seen becomes the band's command.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Value& entry = entries[i]->second;
        const std::string session = text_of(entry, "session");
        if (!session.empty()) {
            TimelineSession& band = session_of(session, at[i]);
            band.start = std::min(band.start, at[i]);
            band.end = std::max(band.end, at[i]);
            if (band.command.empty()) {
                band.command = text_of(entry, "command");
            }
        }
    }
    // The sort is stable, so sessions starting in the same second keep their first-seen order;
    // session_index is not used after this point.
    std::stable_sort(
        timeline.sessions.begin(), timeline.sessions.end(),
        [](const TimelineSession& a, const TimelineSession& b) { return a.start < b.start; });

    // Each state entry closes the previous state at its own time; the last state stays open until
    // the timeline's end.
    std::optional<std::size_t> open_state;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Value& entry = entries[i]->second;
        const std::string state = text_of(entry, "state");
        if (!state.empty()) {
            if (open_state) {
                timeline.states[*open_state].end = at[i];
            }
            open_state = timeline.states.size();
            timeline.states.push_back({entries[i]->first, state, at[i], at[i]});
        }
        // Non-stage entries that carry a comment or an annotation status become markers.
        if (!is_stage_entry(entry)) {
            const std::string comment = text_of(entry, "comment");
            const std::string status = text_of(entry, "status");
            if (!comment.empty() || annotation_status(status)) {
                timeline.markers.push_back({entries[i]->first, state, status, comment,
                                            text_of(entry, "workflow_id"), at[i]});
            }
        }
    }
    if (open_state) {
        timeline.states[*open_state].end = timeline.end;
    }
    return timeline;
}

}  // namespace vorl
