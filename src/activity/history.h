#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The state timestamp one second after `key` (a state timestamp).
std::string next_state_timestamp(const std::string& key);

// end - start in seconds of two date-time texts (zones ignored). Throws like
// get_time.
std::int64_t get_duration(const std::string& start, const std::string& end);
// The same count for one text: seconds of its wall time since 1970-01-01.
std::int64_t get_seconds(const std::string& text);

// The phase and finish time of a workflow, as the workflow object reader
// gives them; loading uses it to refresh statuses.
struct WorkflowStatus {
    std::string phase = "Unknown";
    std::optional<std::string> finished_at;
};
using WorkflowStatusLookup = std::function<WorkflowStatus(const std::string& workflow_id)>;

// The entries live in one Value mapping from state timestamp to entry: after
// a load in ascending key order, later additions at the end. Text order of
// the keys is time order. Holding them in the mapping the file is written
// from keeps large histories cheap: writing needs no copy of it.
class History {
public:
    using States = Value;
    using Entry = std::pair<const std::string, Value>;

    History();

    // The mapping, in the history's order (see above).
    const States& states() const { return m_body["states"]; }
    bool empty() const { return states().empty(); }
    std::size_t size() const { return states().size(); }
    void clear();

    // The entries in ascending key order.
    std::vector<const Entry*> sorted() const;

    // The entry at `key`, or nullptr.
    const Value* find(const std::string& key) const;

    // The first state timestamp, or now when there is none.
    std::string start() const;

    // The last entry (greatest key), or nullptr.
    const Entry* last() const;

    // Builds the entry that recording `request` would store, without storing
    // it: the key (from the request's timestamp, else now), the existing entry
    // there or a fresh one amended with the request's fields, checked, with
    // `command` and `args` set. Throws StateError with the message the user
    // sees; the history is untouched either way.
    //
    // Only a request that names its entry's time without `create` amends
    // whatever entry is there. A request for a new entry (no timestamp, or
    // `create`) whose second is taken by another command's entry, or by
    // another event of this one (a closing entry, an entry that had to move),
    // takes the next free second instead: the key format keeps one entry a
    // second, and none may lose what it recorded. Requests of this command
    // without a timestamp still amend the entry it made in that second.
    std::pair<std::string, Value> prepare(const Value& request, const std::string& command,
                                          const Value& args) const;

    // Stores an entry prepared above (amending or adding).
    void store(std::string key, Value entry);

    // prepare and store in one, remembering the entries this command made
    // in the second it asked for; returns the key. `new_entry`: the request
    // starts an entry of its own (a stage's), which never amends another
    // entry of this command, even one made in the same second.
    std::string record(const Value& request, const std::string& command, const Value& args,
                       bool new_entry = false);

    // Takes over which entries `other` made in this process, for a history
    // read again from the file.
    void adopt_own(const History& other) { m_own = other.m_own; }

    // Replaces the history with the `states` mapping of a loaded activity
    // file: keys normalised through get_time, `sessionid` read as
    // `workflow_id`, only the seven fields kept, statuses that are not final
    // refreshed through `lookup` for entries with a workflow id. Throws Error
    // naming the key for a key that is not a date or an entry that is not a
    // mapping.
    void load_states(Value states, const WorkflowStatusLookup& lookup);

    // The activity file's document: {name: {start: ..., states: {...}}}.
    Value document(const std::string& name) const;

    // Calls `use` with the same document built around the history itself,
    // without copying it (the history is out of place during the call).
    void with_document(const std::string& name, const std::function<void(const Value&)>& use);

private:
    // The states mapping as the ordered container it is, for positional
    // access through its iterators.
    Value::object_t& members() { return m_body["states"].get_ref<Value::object_t&>(); }
    const Value::object_t& members() const {
        return m_body["states"].get_ref<const Value::object_t&>();
    }
    Value* find_entry(const std::string& key);
    // The key for `request` and whether it is a second this command asked
    // for without a timestamp and now holds an entry of its own there.
    std::pair<std::string, bool> place(const Value& request, bool new_entry = false) const;
    std::pair<std::string, Value> prepare_at(const Value& request, std::string key,
                                             const std::string& command, const Value& args) const;

    // {start, states}; `start` is filled in when the document is made.
    Value m_body;
    // The first m_sorted entries are in ascending key order (a load's).
    std::size_t m_sorted = 0;
    // Keys of the entries this process made without a timestamp, in the
    // second it asked for: the only ones its own later requests amend.
    std::set<std::string> m_own;
};

}  // namespace vorl
