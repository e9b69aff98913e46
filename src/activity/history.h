#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/value.h"

// The activity's state history without any I/O: the entries keyed by state
// timestamp, the rules for recording an entry, the normalisation of a loaded
// activity file and its written form. `Activity` wraps it with the file, the
// cluster and the run configuration.
namespace vorl {

// The fields of a fresh state entry, in this order, each null.
inline constexpr std::array<std::string_view, 7> ACTIVITY_STATE_FIELDS{
    "state", "session", "workflow_id", "status", "comment", "command", "args"};

inline constexpr std::array<std::string_view, 5> ACTIVITY_VALID_STATES{
    "in_progress", "waiting_admin", "paused", "debug", "blocked"};

inline constexpr std::array<std::string_view, 7> ACTIVITY_VALID_STATUS{
    "Succeeded", "Failed", "Running", "n/a", "restart", "resume", "abort"};

// Statuses that a load never refreshes from the workflow.
inline constexpr std::array<std::string_view, 5> ACTIVITY_FINAL_STATUS{
    "Succeeded", "Failed", "restart", "resume", "abort"};

// The template of a fresh state entry: the seven fields, each null.
Value activity_new_state();

// A value as the program shows it in messages and tables: text as it is,
// null as "None", booleans as "True"/"False", numbers in decimal.
std::string display_text(const Value& value);

// State timestamp (%Y-%m-%dt%H:%M:%S) of a date-time text; the current local
// time for null or an empty text. Throws Error "Unable to parse date string:
// {text}" for text no notation matches.
std::string get_time(const Value& value);
std::string get_time();

// end - start in seconds of two date-time texts (zones ignored). Throws like
// get_time.
std::int64_t get_duration(const std::string& start, const std::string& end);

// The phase and finish time of a workflow, as the workflow object reader
// gives them; loading uses it to refresh statuses.
struct WorkflowStatus {
    std::string phase = "Unknown";
    std::optional<std::string> finished_at;
};
using WorkflowStatusLookup = std::function<WorkflowStatus(const std::string& workflow_id)>;

class History {
public:
    // Entries by state timestamp; text order of the keys is time order.
    using States = std::map<std::string, Value>;

    const States& states() const { return m_states; }
    bool empty() const { return m_states.empty(); }
    std::size_t size() const { return m_states.size(); }
    void clear() { m_states.clear(); }

    // The first state timestamp, or now when there is none.
    std::string start() const;

    // The last entry (greatest key), or nullptr.
    const std::pair<const std::string, Value>* last() const;

    // Builds the entry that recording `request` would store, without storing
    // it: the key (from the request's timestamp, else now), the existing entry
    // there or a fresh one amended with the request's fields, checked, with
    // `command` and `args` set. Throws StateError with the message the user
    // sees; the history is untouched either way.
    std::pair<std::string, Value> prepare(const Value& request, const std::string& command,
                                          const Value& args) const;

    // Stores an entry prepared above (amending or adding).
    void store(std::string key, Value entry);

    // Replaces the history with the `states` mapping of a loaded activity
    // file: keys normalised through get_time, `sessionid` read as
    // `workflow_id`, only the seven fields kept, statuses that are not final
    // refreshed through `lookup` for entries with a workflow id. Throws Error
    // naming the key for a key that is not a date or an entry that is not a
    // mapping.
    void load_states(const Value& states, const WorkflowStatusLookup& lookup);

    // The activity file's document: {name: {start: ..., states: {...}}}.
    // Keys of the states mapping are in time order; the writer sorts the rest.
    Value document(const std::string& name) const;

private:
    States m_states;
};

}  // namespace vorl
