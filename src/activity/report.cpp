/*
 * Turns an activity history into a text report. render_activity_report reads each entry's key into
 * seconds once, then builds one table row per entry whose duration is the gap to the next entry's
 * key. When the session changes it adds a separator and a session header row. Along the way
 * SessionTimes tracks time per session and state_times sums durations per state. The framed
 * table's first line then sets the width of the boxed title, and a summary of sessions, stages and
 * states follows.
 */
#include "activity/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "support/datetime.h"
#include "support/table.h"
#include "support/textwrap.h"

namespace vorl {

namespace {

// The line width handed to textwrap, counting the "command: " prefix.
constexpr std::size_t COMMAND_WIDTH = 45;
// State names in the summary are right-aligned to this width.
constexpr std::size_t STATE_NAME_WIDTH = 13;  // the length of "waiting_admin"

// A missing field is shown as the display text of a null Value, so it looks the same as a field
// that is present but null.
std::string field(const Value& entry, const char* name) {
    auto it = entry.find(name);
    return it == entry.end() ? display_text(Value()) : display_text(*it);
}

// A row built by moving its cells in (a braced list would copy them).
table::Row make_row(std::string a, std::string b, std::string c, std::string d, std::string e,
                    std::string f) {
    table::Row row;
    row.reserve(6);
    for (std::string* cell : {&a, &b, &c, &d, &e, &f}) {
        row.push_back(std::move(*cell));
    }
    return row;
}

// Measures display width rather than bytes, so wide characters align as shown. A text already at
// or beyond `width` comes back unchanged.
std::string pad_left(const std::string& text, std::size_t width) {
    const std::size_t length = table::display_width(text);
    return length >= width ? text : std::string(width - length, ' ') + text;
}

// Sessions in the order of their first block, each with the time of its
// latest block.
class SessionTimes {
public:
    // A session seen for the first time is appended, keeping first-seen order. A session that
    // returns later keeps its place, but its time is overwritten with `seconds`, not added to.
    void begin(const std::string& session, std::int64_t seconds) {
        auto it = m_index.find(session);
        if (it == m_index.end()) {
            m_index.emplace(session, m_times.size());
            m_times.emplace_back(session, seconds);
        } else {
            m_times[it->second].second = seconds;
        }
    }
    // at() throws for a session never begun. The caller only calls this once current_session has
    // gone through begin().
    void set(const std::string& session, std::int64_t seconds) {
        m_times[m_index.at(session)].second = seconds;
    }
    const std::vector<std::pair<std::string, std::int64_t>>& times() const { return m_times; }

private:
    std::map<std::string, std::size_t> m_index;
    std::vector<std::pair<std::string, std::int64_t>> m_times;
};

}  // namespace

std::string wrap_session_command(const std::string& command) {
    textwrap::Options options;
    options.width = static_cast<int>(COMMAND_WIDTH);
    options.break_long_words = false;
    options.break_on_hyphens = false;
    std::vector<std::string> lines = textwrap::wrap("command: " + command, options);
    std::string cell;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            cell += " \\ \n";
        }
        cell += lines[i];
    }
    return cell;
}

std::string render_activity_report(const History& history, const ReportInput& input) {
    const std::vector<const History::Entry*> states = history.sorted();
    std::vector<table::Row> rows;
    // The extra room covers the session header and separator rows.
    rows.reserve(states.size() + 16);
    SessionTimes sessions;
    std::map<std::string, std::int64_t> state_times;  // "None" for entries without a state
    std::optional<std::string> current_session;

    // Each key parsed once; durations are differences of these.
    std::vector<std::int64_t> seconds;
    seconds.reserve(states.size());
    for (const History::Entry* state : states) {
        seconds.push_back(get_seconds(state->first));
    }
    std::int64_t session_start = 0;
    const table::Row separator =
        make_row(std::string(19, '-'), "-----", "-----", "-----", "-----", "-----");

    for (std::size_t index = 0; index < states.size(); ++index) {
        const std::string& key = states[index]->first;
        const Value& entry = states[index]->second;
        const std::int64_t duration =
            index + 1 == states.size() ? 0 : seconds[index + 1] - seconds[index];

        auto session = entry.find("session");
        // A null session counts as none, so the row stays in the block at hand and extends its
        // time.
        const bool has_session = session != entry.end() && !session->is_null();
        std::string session_text = has_session ? display_text(*session) : std::string();
        // Only a change of session text opens a new block. Consecutive entries of the same session
        // stay under one header.
        if (has_session && session_text != current_session) {
            current_session = std::move(session_text);
            session_start = seconds[index];
            sessions.begin(*current_session, duration);
            // No separator goes before the first block.
            if (index != 0) {
                rows.push_back(separator);
            }
            rows.push_back(make_row("session: " + *current_session, "",
                                    wrap_session_command(field(entry, "command")), "", "", ""));
        } else if (current_session) {
            sessions.set(*current_session, seconds[index] - session_start);
        }

        rows.push_back(make_row(key, field(entry, "state"), field(entry, "workflow_id"),
                                field(entry, "status"), datetime::format_duration(duration),
                                field(entry, "comment")));
        // Durations are summed by the displayed state text, so entries without a state share one
        // bucket.
        state_times[field(entry, "state")] += duration;
    }

    std::string table = table::render_framed(
        {"Start / Session", "Category", "Command / Argo Workflow", "Status", "Duration", "Comment"},
        rows);
    // The title box is sized to match the table's top border.
    const std::size_t width = table::display_width(table.substr(0, table.find('\n')));

    std::string name = input.name + (input.known_to_service ? "" : " [local only]");
    // 14 is the width of "| Activity: " plus " |". Padding the name to width minus 14 makes the
    // title line as wide as the table. A longer name is not cut and overruns.
    const std::size_t space = width >= 14 ? width - 14 : 0;
    if (table::display_width(name) < space) {
        name.append(space - table::display_width(name), ' ');
    }
    std::vector<std::string> lines;
    lines.push_back("+" + std::string(width - 2, '-') + "+");
    lines.push_back("| Activity: " + name + " |");
    lines.push_back(std::move(table));

    if (!states.empty()) {
        const std::string& first = states.front()->first;
        const std::string& last = states.back()->first;
        lines.push_back("Summary:");
        lines.push_back("  Start time: " + first);
        lines.push_back("  End time:   " + last);
        lines.push_back("");
        lines.push_back("  Time spent in sessions:");
        for (const auto& [session, seconds] : sessions.times()) {
            lines.push_back(fmt::format("    {}: {}", session, datetime::format_duration(seconds)));
        }
        lines.push_back("");

        std::vector<std::pair<std::string, std::string>> stages;
        std::size_t stage_width = 0;
        for (const auto& [stage, duration] : input.stage_durations) {
            // Null, empty-text and false durations mean nothing was recorded, so those stages are
            // left out of the summary.
            const bool empty = duration.is_null() || (duration.is_string() && duration.empty()) ||
                               (duration.is_boolean() && !duration.get<bool>());
            if (!empty) {
                stages.emplace_back(stage, display_text(duration));
                stage_width = std::max(stage_width, stage.size());
            }
        }
        if (!stages.empty()) {
            lines.push_back("  Stage Durations:");
            for (const auto& [stage, duration] : stages) {
                lines.push_back(fmt::format("    {}: {}", pad_left(stage, stage_width), duration));
            }
        }
        lines.push_back("");

        lines.push_back("  Time spent in states:");
        // Only states in ACTIVITY_VALID_STATES are printed, in that list's order. Other state
        // texts, such as the bucket for entries without a state, are counted but not shown.
        for (std::string_view state : ACTIVITY_VALID_STATES) {
            auto found = state_times.find(std::string(state));
            if (found != state_times.end()) {
                lines.push_back(fmt::format("{}: {}", pad_left(found->first, STATE_NAME_WIDTH),
                                            datetime::format_duration(found->second)));
            }
        }
        lines.push_back("");
        // The total runs from the first key to the last, which is also the sum of the row
        // durations because the last row counts 0.
        const std::int64_t total = seconds.back() - seconds.front();
        lines.push_back("  Total time: " + datetime::format_duration(total));
        // Unpaused time is shown only when some entry had the state "paused".
        auto paused = state_times.find("paused");
        if (paused != state_times.end()) {
            lines.push_back("  Unpaused time: " +
                            datetime::format_duration(total - paused->second));
        }
    }

    // The size is computed first so the joined report is allocated once. The lines are joined with
    // no final line feed.
    std::size_t total = 0;
    for (const std::string& line : lines) {
        total += line.size() + 1;
    }
    std::string out;
    out.reserve(total);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += lines[i];
    }
    return out;
}

}  // namespace vorl
