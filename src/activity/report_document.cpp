// The activity report as a document for scripts. It follows the rules of the
// text report (report.cpp): the same rows, session blocks, and times per
// session, stage and state; the unit tests hold the two to the same figures.
#include <fmt/format.h>

#include <map>
#include <optional>

#include "activity/report.h"
#include "support/datetime.h"

namespace vorl {

namespace {

// Looks up a member of an entry by name and gives a null Value when it is absent, so every later
// check treats a missing member and an explicit null alike.
Value field(const Value& entry, const char* name) {
    auto it = entry.find(name);
    return it == entry.end() ? Value() : *it;
}

}  // namespace

// Stores the raw seconds under name_seconds for arithmetic and the formatted text under name for
// display, so scripts get both forms of one figure.
void add_duration(Value& into, const std::string& name, std::int64_t seconds) {
    into[name + "_seconds"] = seconds;
    into[name] = datetime::format_duration(seconds);
}

// An integer yields its seconds and a freshly formatted text. A string is parsed: name_seconds is
// the parsed value or null when parsing fails, while name keeps the string as given. A null input
// yields null for both. Any other type yields null seconds and its display text.
void add_duration(Value& into, const std::string& name, const Value& text) {
    std::optional<std::int64_t> seconds;
    if (text.is_number_integer()) {
        seconds = text.get<std::int64_t>();
    } else if (text.is_string()) {
        seconds = datetime::parse_duration(text.get_ref<const std::string&>());
    }
    into[name + "_seconds"] = seconds ? Value(*seconds) : Value();
    into[name] = text.is_null()                 ? Value()
                 : seconds && !text.is_string() ? Value(datetime::format_duration(*seconds))
                                                : Value(display_text(text));
}

// A key that does not parse as a time is passed through unchanged, so such a row still shows its
// raw timestamp.
std::string iso_time(const std::string& text) {
    std::optional<datetime::DateTime> parsed = datetime::parse(text);
    return parsed ? datetime::format_iso8601(*parsed) : text;
}

Value activity_report_document(const History& history, const ReportInput& input) {
    const std::vector<const History::Entry*> states = history.sorted();
    Value document = Value::object();
    document["activity"] = input.name;
    document["known_to_service"] = input.known_to_service;

    std::vector<std::int64_t> seconds;
    seconds.reserve(states.size());
    for (const History::Entry* state : states) {
        seconds.push_back(get_seconds(state->first));
    }

    Value entries = Value::array();
    // Sessions in the order of their first block, each with the time of its
    // latest block; entries without a session extend the current one.
    std::vector<std::pair<std::string, std::int64_t>> sessions;
    std::map<std::string, std::size_t> session_index;
    std::map<std::string, std::int64_t> state_times;
    std::optional<std::string> current_session;
    std::int64_t session_start = 0;
    for (std::size_t index = 0; index < states.size(); ++index) {
        const std::string& key = states[index]->first;
        const Value& entry = states[index]->second;
        // An entry lasts until the next entry's timestamp, and the last entry gets 0. Example:
        // timestamps 100, 160 and 400 give durations 60, 240 and 0.
        const std::int64_t duration =
            index + 1 == states.size() ? 0 : seconds[index + 1] - seconds[index];
        const Value session = field(entry, "session");
        // Only a session name different from the current one starts a new block; an entry
        // repeating the current name takes the else branch and extends the block.
        if (!session.is_null() && display_text(session) != current_session) {
            current_session = display_text(session);
            session_start = seconds[index];
            auto found = session_index.find(*current_session);
            if (found == session_index.end()) {
                session_index.emplace(*current_session, sessions.size());
                sessions.emplace_back(*current_session, duration);
            } else {
                // A session seen again restarts its time at this entry's duration, so the summary
                // shows only its latest block.
                sessions[found->second].second = duration;
            }
        } else if (current_session) {
            // The time is the span from the block's first timestamp to this entry's timestamp.
            // Example: a block starting at 100 with a sessionless entry at 160 gives 60.
            sessions[session_index.at(*current_session)].second = seconds[index] - session_start;
        }
        // Durations are summed per state text, so repeated states accumulate across all sessions.
        state_times[display_text(field(entry, "state"))] += duration;

        Value row = Value::object();
        row["timestamp"] = iso_time(key);
        row["session"] = session.is_null() ? Value() : Value(display_text(session));
        for (const char* name : {"state", "workflow_id", "status", "comment", "command"}) {
            const Value value = field(entry, name);
            row[name] = value.is_null() ? Value() : Value(display_text(value));
        }
        add_duration(row, "duration", duration);
        entries.push_back(std::move(row));
    }
    document["entries"] = std::move(entries);

    // With no history the summary is null rather than an empty object, since start, end and total
    // need at least one entry.
    if (states.empty()) {
        document["summary"] = Value();
        return document;
    }
    Value summary = Value::object();
    summary["start_time"] = iso_time(states.front()->first);
    summary["end_time"] = iso_time(states.back()->first);
    Value session_times = Value::array();
    for (const auto& [session, time] : sessions) {
        Value item = Value::object();
        item["session"] = session;
        add_duration(item, "duration", time);
        session_times.push_back(std::move(item));
    }
    summary["sessions"] = std::move(session_times);
    Value stage_durations = Value::array();
    for (const auto& [stage, duration] : input.stage_durations) {
        // Entries the check treats as empty, such as null or false, are left out of the stage
        // list.
        const bool empty = duration.is_null() || (duration.is_string() && duration.empty()) ||
                           (duration.is_boolean() && !duration.get<bool>());
        if (!empty) {
            Value item = Value::object();
            item["stage"] = stage;
            add_duration(item, "duration", duration);
            stage_durations.push_back(std::move(item));
        }
    }
    summary["stage_durations"] = std::move(stage_durations);
    Value state_list = Value::array();
    // States are listed in the order of ACTIVITY_VALID_STATES; a state text not in that list is
    // summed but never listed.
    for (std::string_view state : ACTIVITY_VALID_STATES) {
        auto found = state_times.find(std::string(state));
        if (found != state_times.end()) {
            Value item = Value::object();
            item["state"] = found->first;
            add_duration(item, "duration", found->second);
            state_list.push_back(std::move(item));
        }
    }
    summary["states"] = std::move(state_list);
    // The total spans the first to the last timestamp. Unpaused time subtracts the paused total:
    // for example, 400 minus 100 gives 300. It is present only if some entry was paused.
    const std::int64_t total = seconds.back() - seconds.front();
    add_duration(summary, "total_time", total);
    auto paused = state_times.find("paused");
    if (paused != state_times.end()) {
        add_duration(summary, "unpaused_time", total - paused->second);
    }
    document["summary"] = std::move(summary);
    return document;
}

}  // namespace vorl
