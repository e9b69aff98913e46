/*
 * Keeps an activity's states as one object with `start` and `states`, keyed by normalised
 * timestamp text. The first m_sorted members of states are in ascending key order; lookups
 * binary-search that prefix and scan the unsorted tail. record places a request at a key, merges
 * the request's fields into the existing or a fresh entry, validates them and stores it.
 * load_states normalises a file's keys, refreshes non-final statuses through a lookup, drops
 * duplicate times and marks everything sorted. document and with_document wrap the body under the
 * activity name, with start set to the earliest key.
 */
#include "activity/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "config/errors.h"
#include "support/datetime.h"

namespace vorl {

namespace {

// True only for a string equal to one of the list's entries; any non-string, null included, is not
// in the list.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, const Value& value) {
    if (!value.is_string()) {
        return false;
    }
    const std::string& text = value.get_ref<const std::string&>();
    return std::find(list.begin(), list.end(), text) != list.end();
}

bool non_empty_text(const Value* value) {
    return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The member at key, or null when the value is not an object or lacks the key; the pointer points
// into object.
const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The entry at `key` among `all`, whose first `sorted` entries are in
// ascending key order, or all.end().
template <class Members>
auto locate(Members& all, std::size_t sorted, const std::string& key) -> decltype(all.begin()) {
    // Binary search covers only the sorted prefix; entries appended after it are in no order and
    // are scanned one by one.
    const auto sorted_end = all.begin() + static_cast<std::ptrdiff_t>(sorted);
    auto it = std::lower_bound(
        all.begin(), sorted_end, key,
        [](const History::Entry& entry, const std::string& k) { return entry.first < k; });
    if (it != sorted_end && it->first == key) {
        return it;
    }
    return std::find_if(sorted_end, all.end(),
                        [&key](const History::Entry& entry) { return entry.first == key; });
}

}  // namespace

// One second after key, in the state format; chrono calendar arithmetic carries through minute,
// hour, day, month and year, e.g. 23:59:59 on 31 Dec gives 00:00:00 on 1 Jan of the next year.
// Unparseable text throws Error.
std::string next_state_timestamp(const std::string& key) {
    std::optional<datetime::DateTime> parsed = datetime::parse(key);
    if (!parsed) {
        throw Error(fmt::format("Unable to parse date string: {}", key));
    }
    using namespace std::chrono;
    const sys_seconds at =
        sys_days(year_month_day(year(parsed->year), month(static_cast<unsigned>(parsed->month)),
                                day(static_cast<unsigned>(parsed->day)))) +
        hours(parsed->hour) + minutes(parsed->minute) + seconds(parsed->second) + seconds(1);
    // Splitting off the day by floor leaves a remainder under 24 hours, so the clock fields stay
    // in range.
    const sys_days date = floor<days>(at);
    const year_month_day ymd(date);
    const hh_mm_ss<seconds> clock(at - date);
    datetime::DateTime next;
    next.year = static_cast<int>(ymd.year());
    next.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    next.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    next.hour = static_cast<int>(clock.hours().count());
    next.minute = static_cast<int>(clock.minutes().count());
    next.second = static_cast<int>(clock.seconds().count());
    return datetime::format_state_timestamp(next);
}

// Every field of ACTIVITY_STATE_FIELDS is present, each null.
Value activity_new_state() {
    Value entry = Value::object();
    for (std::string_view field : ACTIVITY_STATE_FIELDS) {
        entry[std::string(field)] = nullptr;
    }
    return entry;
}

// Null, strings and booleans print as None, the bare text, True or False; anything else as its
// dump, e.g. the number 3 gives "3".
std::string display_text(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "None";
        case Value::value_t::string:
            return value.get<std::string>();
        case Value::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        default:
            return value.dump();
    }
}

std::string get_time() {
    return datetime::format_state_timestamp(datetime::now_local());
}

// Null or an empty string means now; any other value is printed, parsed and formatted again, so
// two spellings of one time give the same key. Unparseable text throws Error.
std::string get_time(const Value& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
        return get_time();
    }
    std::string text = display_text(value);
    std::optional<datetime::DateTime> parsed = datetime::parse(text);
    if (!parsed) {
        throw Error(fmt::format("Unable to parse date string: {}", text));
    }
    return datetime::format_state_timestamp(*parsed);
}

std::int64_t get_seconds(const std::string& text) {
    std::optional<datetime::DateTime> parsed = datetime::parse(text);
    if (!parsed) {
        throw Error(fmt::format("Unable to parse date string: {}", text));
    }
    return datetime::wall_seconds(*parsed);
}

// Seconds from start to end, negative when end is earlier.
std::int64_t get_duration(const std::string& start, const std::string& end) {
    return get_seconds(end) - get_seconds(start);
}

History::History() {
    clear();
}

// An empty states object is trivially sorted, so the prefix starts at zero.
void History::clear() {
    m_body = Value::object();
    m_body["start"] = nullptr;
    m_body["states"] = Value::object();
    m_sorted = 0;
}

// Pointers to the states in key order; the sort runs only when some entries lie past the sorted
// prefix.
std::vector<const History::Entry*> History::sorted() const {
    const Value::object_t& all = members();
    std::vector<const Entry*> out;
    out.reserve(all.size());
    for (const Entry& entry : all) {
        out.push_back(&entry);
    }
    if (m_sorted < all.size()) {
        std::sort(out.begin(), out.end(),
                  [](const Entry* a, const Entry* b) { return a->first < b->first; });
    }
    return out;
}

const Value* History::find(const std::string& key) const {
    const Value::object_t& all = members();
    auto it = locate(all, m_sorted, key);
    return it == all.end() ? nullptr : &it->second;
}

Value* History::find_entry(const std::string& key) {
    Value::object_t& all = members();
    auto it = locate(all, m_sorted, key);
    return it == all.end() ? nullptr : &it->second;
}

// The greatest key: the last of the sorted prefix, unless a larger key sits in the tail; null on
// an empty history.
const History::Entry* History::last() const {
    const Value::object_t& all = members();
    const auto sorted_end = all.begin() + static_cast<std::ptrdiff_t>(m_sorted);
    const Entry* best = m_sorted > 0 ? &*(sorted_end - 1) : nullptr;
    for (auto it = sorted_end; it != all.end(); ++it) {
        if (best == nullptr || it->first > best->first) {
            best = &*it;
        }
    }
    return best;
}

// The smallest key, or the current time when there are no states; the prefix's first entry is its
// minimum, so only the tail needs a scan.
std::string History::start() const {
    const Value::object_t& all = members();
    if (all.empty()) {
        return get_time();
    }
    const auto sorted_end = all.begin() + static_cast<std::ptrdiff_t>(m_sorted);
    const Entry* first = m_sorted > 0 ? &*all.begin() : nullptr;
    for (auto it = sorted_end; it != all.end(); ++it) {
        if (first == nullptr || it->first < first->first) {
            first = &*it;
        }
    }
    return first->first;
}

// Chooses the key a request writes to and whether this process owns it. A timestamp is normalised
// (unparseable throws StateError) and must name an existing state unless create is true; without
// create that state is updated. No timestamp means now. Any new key is moved forward a second at a
// time past existing ones.
std::pair<std::string, bool> History::place(const Value& request, bool new_entry) const {
    std::string key;
    const Value* timestamp = member(request, "timestamp");
    const bool has_timestamp = timestamp != nullptr && !timestamp->is_null() &&
                               !(timestamp->is_string() && timestamp->get<std::string>().empty());
    const Value* create = member(request, "create");
    const bool create_new = create != nullptr && create->is_boolean() && create->get<bool>();
    if (has_timestamp) {
        try {
            key = get_time(*timestamp);
        } catch (const Error& error) {
            throw StateError(error.what());
        }
        if (find(key) == nullptr && !create_new) {
            throw StateError(fmt::format(
                "No state exists at {}.  If you wish to create a new state back in time, use "
                "--create",
                key));
        }
        if (!create_new) {
            return {std::move(key), false};
        }
    } else {
        key = get_time();
        // Records from this process within one second, when not asked for a new entry, land on the
        // entry it already made then.
        if (!new_entry && m_own.contains(key)) {
            return {std::move(key), true};
        }
    }
    // A new entry: never on top of one it did not make.
    const bool asked_for = find(key) == nullptr;
    // E.g. with states at 10:00:00 and 10:00:01, a new entry asked for at 10:00:00 goes to
    // 10:00:02.
    while (find(key) != nullptr) {
        key = next_state_timestamp(key);
    }
    // Owned only when the key at now was free; a moved key or a back-dated created one is not
    // owned.
    return {std::move(key), asked_for && !has_timestamp};
}

// The entry record would store, without storing it or claiming ownership; place runs with its
// default for new_entry.
std::pair<std::string, Value> History::prepare(const Value& request, const std::string& command,
                                               const Value& args) const {
    return prepare_at(request, place(request).first, command, args);
}

std::string History::record(const Value& request, const std::string& command, const Value& args,
                            bool new_entry) {
    auto [key, own] = place(request, new_entry);
    auto [at, entry] = prepare_at(request, std::move(key), command, args);
    if (own) {
        m_own.insert(at);
    }
    store(at, std::move(entry));
    return at;
}

// Starts from a copy of the entry at key or a fresh one and overlays only the REQUEST_KEYS the
// request carries; fields it lacks keep their old values. An invalid status or state throws
// StateError before anything is stored.
std::pair<std::string, Value> History::prepare_at(const Value& request, std::string key,
                                                  const std::string& command,
                                                  const Value& args) const {
    const Value* existing = find(key);
    Value entry = existing != nullptr ? *existing : activity_new_state();
    static constexpr std::array<std::string_view, 8> REQUEST_KEYS{
        "timestamp", "workflow_id", "session", "state", "status", "comment", "create", "command"};
    for (std::string_view field : REQUEST_KEYS) {
        if (const Value* given = member(request, field)) {
            entry[std::string(field)] = *given;
        }
    }

    // A null status or state passes; a non-string one never matches the lists.
    const Value status = entry.value("status", Value());
    if (!status.is_null() && !contains(ACTIVITY_VALID_STATUS, status)) {
        throw StateError(fmt::format("Invalid status: {}", display_text(status)));
    }
    const Value state = entry.value("state", Value());
    if (!state.is_null() && !contains(ACTIVITY_VALID_STATES, state)) {
        throw StateError(fmt::format("Invalid state: {}", display_text(state)));
    }

    // command and args come from the call, overriding any `command` the request carried.
    entry["command"] = command;
    entry["args"] = args;
    return {std::move(key), std::move(entry)};
}

// An existing key is overwritten in place; a new key is appended.
void History::store(std::string key, Value entry) {
    if (Value* existing = find_entry(key)) {
        *existing = std::move(entry);
        return;
    }
    Value::object_t& all = members();
    // The prefix grows only when it covered every entry and the new key sorts after the last one;
    // an earlier key stays in the unsorted tail.
    const bool still_sorted = m_sorted == all.size() && (all.empty() || all.back().first < key);
    std::vector<std::pair<std::string, Value>> added;
    added.emplace_back(std::move(key), std::move(entry));
    append_new_members(m_body["states"], std::move(added));
    if (still_sorted) {
        m_sorted = all.size();
    }
}

void History::load_states(Value states, const WorkflowStatusLookup& lookup) {
    clear();
    // Null or empty states leave a cleared history.
    if (states.is_null() || states.empty()) {
        return;
    }
    if (!states.is_object()) {
        throw Error(
            fmt::format("the states of the activity are not a mapping but {}", states.type_name()));
    }

    // Raw keys in text order, so that two spellings of one time resolve the
    // same way every time: the later spelling wins.
    Value::object_t& raw = states.get_ref<Value::object_t&>();
    std::vector<Entry*> visit;
    visit.reserve(raw.size());
    for (Entry& member_pair : raw) {
        visit.push_back(&member_pair);
    }
    std::sort(visit.begin(), visit.end(),
              [](const Entry* a, const Entry* b) { return a->first < b->first; });

    std::vector<std::pair<std::string, Value>> loaded;
    loaded.reserve(visit.size());
    for (Entry* item : visit) {
        const std::string& raw_key = item->first;
        Value& raw_entry = item->second;
        std::string key;
        try {
            key = get_time(Value(raw_key));
        } catch (const Error& error) {
            throw Error(
                fmt::format("state key '{}' is not a date and time ({})", raw_key, error.what()));
        }
        if (!raw_entry.is_object()) {
            throw Error(fmt::format("the state entry at '{}' is not a mapping but {}", raw_key,
                                    raw_entry.type_name()));
        }

        // sessionid is checked second, so when both are present it wins; the chosen value is
        // stored under workflow_id.
        Value* workflow = nullptr;
        for (const char* name : {"workflow_id", "sessionid"}) {
            auto found = raw_entry.find(name);
            if (found != raw_entry.end()) {
                workflow = &*found;
            }
        }

        const std::string workflow_id =
            non_empty_text(workflow) ? workflow->get<std::string>() : std::string();
        std::vector<std::pair<std::string, Value>> fields;
        fields.reserve(ACTIVITY_STATE_FIELDS.size());
        // Only fields named in ACTIVITY_STATE_FIELDS are kept, in that list's order; other raw
        // fields are dropped and absent ones stay absent.
        for (std::string_view field : ACTIVITY_STATE_FIELDS) {
            Value* value = nullptr;
            if (field == "workflow_id") {
                value = workflow;
            } else {
                auto found = raw_entry.find(field);
                value = found == raw_entry.end() ? nullptr : &*found;
            }
            if (value == nullptr) {
                continue;
            }
            // A non-final status is replaced by the phase the lookup reports for the workflow;
            // final statuses, and entries without a workflow id, keep theirs.
            if (field == "status" && !contains(ACTIVITY_FINAL_STATUS, *value) &&
                !workflow_id.empty()) {
                fields.emplace_back(std::string(field), Value(lookup(workflow_id).phase));
                continue;
            }
            // states is this call's own copy, so its values are moved, not copied.
            fields.emplace_back(std::string(field), std::move(*value));
        }
        Value entry = Value::object();
        append_new_members(entry, std::move(fields));
        loaded.emplace_back(std::move(key), std::move(entry));
    }

    // Stable, so entries with the same normalised key keep text order and the last of each run is
    // the later spelling.
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // A later spelling of the same time wins over the earlier ones.
    auto unique_end = loaded.begin();
    // Keeps only the last of each run of equal keys; e.g. keys A, A, B keep the second A and B.
    for (auto it = loaded.begin(); it != loaded.end(); ++it) {
        if (it + 1 != loaded.end() && (it + 1)->first == it->first) {
            continue;
        }
        if (unique_end != it) {
            *unique_end = std::move(*it);
        }
        ++unique_end;
    }
    loaded.erase(unique_end, loaded.end());
    // Room for the entries this process adds.
    append_new_members(m_body["states"], std::move(loaded), 64);
    // The loaded keys are sorted and unique, so the whole list is the sorted prefix.
    m_sorted = members().size();
}

// A copy of the body under the activity name with start filled in; the history is unchanged.
Value History::document(const std::string& name) const {
    Value body = m_body;
    body["start"] = start();
    Value doc = Value::object();
    doc[name] = std::move(body);
    return doc;
}

// Lends the body to use without copying it: it is moved into a one-key document and moved back
// when Restore is destroyed, also if use throws. start is written into the history itself, and the
// document given to use lives only for the call.
void History::with_document(const std::string& name, const std::function<void(const Value&)>& use) {
    m_body["start"] = start();
    Value doc = Value::object();
    doc[name] = std::move(m_body);
    // Put the history back whatever `use` does.
    struct Restore {
        Value& doc;
        Value& body;
        // doc has a single member, so its first is the body.
        ~Restore() { body = std::move(doc.begin().value()); }
    } restore{doc, m_body};
    use(doc);
}

}  // namespace vorl
