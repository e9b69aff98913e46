#include "activity/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "config/errors.h"
#include "support/datetime.h"

namespace vorl {

namespace {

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

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Moves members into an ordered object without the per-insert duplicate
// check that makes building large objects quadratic; the caller guarantees
// unique keys.
void append_unique(Value& object, std::string key, Value value) {
    object.get_ref<Value::object_t&>().Value::object_t::Container::emplace_back(std::move(key),
                                                                               std::move(value));
}

}  // namespace

Value activity_new_state() {
    Value entry = Value::object();
    for (std::string_view field : ACTIVITY_STATE_FIELDS) {
        append_unique(entry, std::string(field), nullptr);
    }
    return entry;
}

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

std::string get_time() { return datetime::format_state_timestamp(datetime::now_local()); }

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

std::int64_t get_duration(const std::string& start, const std::string& end) {
    auto seconds = [](const std::string& text) {
        std::optional<datetime::DateTime> parsed = datetime::parse(text);
        if (!parsed) {
            throw Error(fmt::format("Unable to parse date string: {}", text));
        }
        return datetime::wall_seconds(*parsed);
    };
    return seconds(end) - seconds(start);
}

std::string History::start() const {
    return m_states.empty() ? get_time() : m_states.begin()->first;
}

const std::pair<const std::string, Value>* History::last() const {
    return m_states.empty() ? nullptr : &*m_states.rbegin();
}

std::pair<std::string, Value> History::prepare(const Value& request, const std::string& command,
                                               const Value& args) const {
    std::string key;
    const Value* timestamp = member(request, "timestamp");
    const bool has_timestamp = timestamp != nullptr && !timestamp->is_null() &&
                               !(timestamp->is_string() && timestamp->get<std::string>().empty());
    if (has_timestamp) {
        try {
            key = get_time(*timestamp);
        } catch (const Error& error) {
            throw StateError(error.what());
        }
        const Value* create = member(request, "create");
        const bool create_new = create != nullptr && create->is_boolean() && create->get<bool>();
        if (!m_states.contains(key) && !create_new) {
            throw StateError(fmt::format(
                "No state exists at {}.  If you wish to create a new state back in time, use "
                "--create",
                key));
        }
    } else {
        key = get_time();
    }

    auto existing = m_states.find(key);
    Value entry = existing != m_states.end() ? existing->second : activity_new_state();
    static constexpr std::array<std::string_view, 8> REQUEST_KEYS{
        "timestamp", "workflow_id", "session", "state", "status", "comment", "create", "command"};
    for (std::string_view field : REQUEST_KEYS) {
        if (const Value* given = member(request, field)) {
            entry[std::string(field)] = *given;
        }
    }

    const Value status = entry.value("status", Value());
    if (!status.is_null() && !contains(ACTIVITY_VALID_STATUS, status)) {
        throw StateError(fmt::format("Invalid status: {}", display_text(status)));
    }
    const Value state = entry.value("state", Value());
    if (!state.is_null() && !contains(ACTIVITY_VALID_STATES, state)) {
        throw StateError(fmt::format("Invalid state: {}", display_text(state)));
    }

    entry["command"] = command;
    entry["args"] = args;
    return {std::move(key), std::move(entry)};
}

void History::store(std::string key, Value entry) { m_states[std::move(key)] = std::move(entry); }

void History::load_states(const Value& states, const WorkflowStatusLookup& lookup) {
    m_states.clear();
    if (states.is_null() || states.empty()) {
        return;
    }
    if (!states.is_object()) {
        throw Error(fmt::format("the states of the activity are not a mapping but {}",
                                states.type_name()));
    }

    // Raw keys in text order, so that two spellings of one time resolve the
    // same way every time (the later spelling wins).
    std::vector<const Value::object_t::value_type*> members;
    members.reserve(states.size());
    for (const auto& member_pair : states.get_ref<const Value::object_t&>()) {
        members.push_back(&member_pair);
    }
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });

    for (const auto* raw : members) {
        const std::string& raw_key = raw->first;
        const Value& raw_entry = raw->second;
        std::string key;
        try {
            key = get_time(Value(raw_key));
        } catch (const Error& error) {
            throw Error(fmt::format("state key '{}' is not a date and time ({})", raw_key,
                                    error.what()));
        }
        if (!raw_entry.is_object()) {
            throw Error(fmt::format("the state entry at '{}' is not a mapping but {}", raw_key,
                                    raw_entry.type_name()));
        }

        const Value* workflow = member(raw_entry, "workflow_id");
        if (const Value* old_name = member(raw_entry, "sessionid")) {
            workflow = old_name;
        }

        Value entry = Value::object();
        for (std::string_view field : ACTIVITY_STATE_FIELDS) {
            const Value* value = field == "workflow_id" ? workflow : member(raw_entry, field);
            if (value == nullptr) {
                continue;
            }
            if (field == "status" && !contains(ACTIVITY_FINAL_STATUS, *value) &&
                non_empty_text(workflow)) {
                append_unique(entry, std::string(field),
                              Value(lookup(workflow->get<std::string>()).phase));
                continue;
            }
            append_unique(entry, std::string(field), *value);
        }
        m_states.insert_or_assign(std::move(key), std::move(entry));
    }
}

Value History::document(const std::string& name) const {
    Value states = Value::object();
    states.get_ref<Value::object_t&>().reserve(m_states.size());
    for (const auto& [key, entry] : m_states) {
        append_unique(states, key, entry);
    }
    Value body = Value::object();
    append_unique(body, "start", start());
    append_unique(body, "states", std::move(states));
    Value doc = Value::object();
    append_unique(doc, name, std::move(body));
    return doc;
}

}  // namespace vorl
