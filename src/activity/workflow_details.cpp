/*
 * Lists the workflows of an activity and describes them from their session files and the history.
 * workflow_map scans a sessions directory for files named "<id>-<stage>.yaml", keeps those
 * matching optional name prefixes and sorts them by file name. workflow_records pairs each file's
 * script_stdout, if any, with the last history entry for that workflow id, and shows only the args
 * that differ from their defaults. Activity::workflow_info prints those records as YAML, or only
 * the ids when no workflows were asked for. workflow_document returns the same as plain data, or
 * ids with their stages.
 */
#include "activity/workflow_details.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "activity/activity.h"
#include "activity/activity_file.h"
#include "config/config.h"
#include "config/definitions.h"
#include "logging/install_logger.h"
#include "support/read_file.h"
#include "yaml/literal.h"
#include "yaml/yaml.h"

namespace vorl {

namespace {

// The workflow id of a session file name, or nothing for a file that is no
// session file. Of the stages the name could end with, the longest counts.
std::optional<std::string> workflow_of(std::string_view file_name) {
    // The longest matching stage ending wins, so one stage's name ending another's cannot cut the
    // id short. With stages "a" and "b-a", "w1-b-a.yaml" gives "w1", not "w1-b". The size check
    // refuses an empty id.
    std::optional<std::string> id;
    std::size_t matched = 0;
    for (const StageInfo& stage : STAGE_DICT) {
        const std::string ending = fmt::format("-{}.yaml", stage.name);
        if (file_name.size() > ending.size() && file_name.ends_with(ending) &&
            ending.size() > matched) {
            matched = ending.size();
            id = std::string(file_name.substr(0, file_name.size() - ending.size()));
        }
    }
    return id;
}

// A falsy test: null, false, zero, an empty string, an empty array and an empty object count as
// empty; any other type does not.
bool is_empty_value(const Value& value) {
    if (value.is_null()) {
        return true;
    }
    if (value.is_boolean()) {
        return !value.get<bool>();
    }
    if (value.is_number_float()) {
        return value.get<double>() == 0.0;
    }
    if (value.is_number()) {
        return value == 0;
    }
    if (value.is_string()) {
        return value.get_ref<const std::string&>().empty();
    }
    if (value.is_array() || value.is_object()) {
        return value.empty();
    }
    return false;
}

void walk_for_script_stdout(const Value& node, std::optional<Value>& found, int depth) {
    // The walk stops past depth 1000 and treats tagged scalars as leaves. Each match overwrites
    // found, so the last one met in the walk's order is kept.
    if (!node.is_object() || depth > 1000 || yaml::as_tagged_scalar(node)) {
        return;
    }
    for (const auto& [key, value] : node.items()) {
        if (value.is_object() && !yaml::as_tagged_scalar(value)) {
            walk_for_script_stdout(value, found, depth + 1);
        } else if (key == "script_stdout") {
            found = value;
        }
    }
}

}  // namespace

WorkflowMap workflow_map(const std::filesystem::path& sessions_dir,
                         const std::vector<std::string>& prefixes) {
    WorkflowMap map;
    for (const std::filesystem::directory_entry& file :
         std::filesystem::directory_iterator(sessions_dir)) {
        const std::string name = file.path().filename().string();
        std::optional<std::string> id = workflow_of(name);
        if (!id) {
            continue;
        }
        // Prefixes are matched against the file name, not the id. With no prefixes every session
        // file is kept.
        const bool chosen = prefixes.empty() ||
                            std::any_of(prefixes.begin(), prefixes.end(),
                                        [&](const std::string& p) { return name.starts_with(p); });
        if (chosen) {
            // A workflow with files for two stages gets an entry for each.
            map.emplace_back(std::move(*id), file.path());
        }
    }
    // The directory's own order is whatever the file system keeps; by name
    // the listing is the same every time.
    std::sort(map.begin(), map.end(), [](const auto& a, const auto& b) {
        return a.second.filename() < b.second.filename();
    });
    return map;
}

Value shown_args(const Value& args, bool debug) {
    Value shown = Value::object();
    if (!args.is_object()) {
        return shown;
    }
    const Value defaults = arg_defaults();
    for (const auto& [key, value] : args.items()) {
        if (key == "func") {
            const std::string handler = func_handler_name(value);
            // func is shown in debug mode, or when its handler name is known and differs from the
            // default's.
            if (debug || (!handler.empty() && handler != defaults["func"].get<std::string>())) {
                // Shown the way the activity file keeps it.
                shown[key] = value.is_string() ? state_args(Value{{"func", value}})["func"] : value;
            }
            continue;
        }
        if (!debug) {
            auto hidden = defaults.find(key);
            // A key with no default is hidden only when its value is empty.
            if ((hidden != defaults.end() && *hidden == value) || is_empty_value(value)) {
                continue;
            }
        }
        shown[key] = value;
    }
    return shown;
}

std::optional<Value> find_script_stdout(const Value& session) {
    std::optional<Value> found;
    walk_for_script_stdout(session, found, 0);
    return found;
}

Value script_output_value(const Value& script_stdout) {
    if (!script_stdout.is_string()) {
        return script_stdout;
    }
    std::optional<Value> parsed = literal::parse(script_stdout.get_ref<const std::string&>());
    // Text that literal::parse accepts becomes the parsed value. Otherwise the string itself is
    // kept.
    return parsed ? std::move(*parsed) : script_stdout;
}

Value workflow_record(const Value& entry, bool debug, const std::optional<Value>& script_stdout) {
    Value record = Value::object();
    // Only these fields are copied, and only when present. args is always set, and script_stdout
    // only when it is not empty.
    static constexpr std::array<std::string_view, 5> COPIED{"workflow_id", "session", "command",
                                                            "media_dir", "status"};
    for (std::string_view field : COPIED) {
        auto it = entry.find(field);
        if (it != entry.end()) {
            record[std::string(field)] = *it;
        }
    }
    record["args"] = shown_args(entry.value("args", Value()), debug);
    if (script_stdout && !is_empty_value(*script_stdout)) {
        record["script_stdout"] = script_output_value(*script_stdout);
    }
    return record;
}

WorkflowMap Activity::get_wf_dict(const std::vector<std::string>& workflow_args) const {
    return workflow_map(m_sessions_dir, workflow_args);
}

namespace {

std::vector<std::string> chosen_workflow_ids(const Value& args) {
    std::vector<std::string> ids;
    // "workflows" may be a list or a single string. Anything else gives no ids, which means every
    // workflow is listed.
    const Value chosen = args.value("workflows", Value::array());
    if (chosen.is_array()) {
        for (const Value& id : chosen) {
            ids.push_back(value_text(id));
        }
    } else if (chosen.is_string()) {
        ids.push_back(chosen.get<std::string>());
    }
    return ids;
}

void warn_when_nothing_matched(const std::vector<std::string>& ids, const WorkflowMap& map,
                               std::size_t records) {
    logging::Logger& log = logging::get_install_logger("activity");
    // An empty map means no session file matched. A non-empty map with no records means no history
    // entry carried those ids.
    if (map.empty()) {
        std::string joined;
        for (const std::string& id : ids) {
            joined += joined.empty() ? id : ", " + id;
        }
        log.warning(fmt::format(
            "Could not find a sessions for workflows: {}.  Was the right workflow entered?",
            joined));
    } else if (records == 0) {
        log.warning(
            "Could not parse the activity dict.  Was it generated in a previous incompatible "
            "release?");
    }
}

// A tagged `func` as the handler name it refers to: documents for scripts
// carry plain data only.
Value plain_data(const Value& value) {
    if (std::optional<yaml::TaggedScalar> tagged = yaml::as_tagged_scalar(value)) {
        // A tagged scalar becomes its tag after the last dot, so "a.b.handler" gives "handler".
        const std::size_t dot = tagged->tag.rfind('.');
        return dot == std::string::npos ? tagged->tag : tagged->tag.substr(dot + 1);
    }
    if (value.is_object()) {
        Value out = Value::object();
        for (const auto& [key, member] : value.items()) {
            out[key] = plain_data(member);
        }
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (const Value& member : value) {
            out.push_back(plain_data(member));
        }
        return out;
    }
    return value;
}

}  // namespace

std::vector<Value> workflow_records(const History& history, const WorkflowMap& map, bool debug) {
    std::vector<Value> records;
    for (const auto& [id, file] : map) {
        // A file that cannot be read throws and ends the whole listing. An empty file is not
        // parsed and simply has no script_stdout.
        std::optional<std::string> content = read_file(file);
        if (!content) {
            throw Error(fmt::format("Unable to read {}", file.string()));
        }
        yaml::LoadOptions load_options;
        load_options.file_name = file.string();
        std::optional<Value> script_stdout;
        if (!content->empty()) {
            script_stdout = find_script_stdout(yaml::load(*content, load_options));
        }
        const Value* last = nullptr;
        // Entries are taken in the order items() gives them, later ones replacing earlier ones. A
        // workflow with no history entry gets no record.
        for (const auto& [key, entry] : history.states().items()) {
            if (entry.is_object() && entry.value("workflow_id", Value()) == Value(id)) {
                last = &entry;
            }
        }
        if (last != nullptr) {
            records.push_back(workflow_record(*last, debug, script_stdout));
        }
    }
    return records;
}

std::string Activity::workflow_info() {
    const std::vector<std::string> ids = chosen_workflow_ids(m_config.args());
    const bool debug = has_value(m_config.args().value("debug", Value()));

    const WorkflowMap map = get_wf_dict(ids);
    std::string text;
    // With no workflows chosen, only the ids are listed, one per line. No records are built and no
    // warning is given.
    if (ids.empty()) {
        for (const auto& [id, file] : map) {
            if (!text.empty()) {
                text += '\n';
            }
            text += id;
        }
        return text;
    }

    yaml::DumpOptions options;
    // Keys keep their insertion order, so each record prints in the order of COPIED, then args and
    // script_stdout.
    options.sort_keys = false;
    const std::vector<Value> records = workflow_records(m_history, map, debug);
    for (const Value& record : records) {
        if (!text.empty()) {
            text += '\n';
        }
        text += yaml::dump(record, options);
    }
    warn_when_nothing_matched(ids, map, records.size());
    return text;
}

Value Activity::workflow_document() {
    const std::vector<std::string> ids = chosen_workflow_ids(m_config.args());
    const bool debug = has_value(m_config.args().value("debug", Value()));
    const WorkflowMap map = get_wf_dict(ids);
    Value workflows = Value::array();
    if (ids.empty()) {
        for (const auto& [id, file] : map) {
            // The file is named <workflow id>-<stage>.yaml.
            const std::string stem = file.stem().string();
            Value item = Value::object();
            item["workflow_id"] = id;
            // The stage is the stem after "<id>-", so "w1-build.yaml" gives "build". A stem too
            // short for that gives an empty stage.
            item["stage"] = stem.size() > id.size() + 1 ? stem.substr(id.size() + 1) : "";
            workflows.push_back(std::move(item));
        }
    } else {
        const std::vector<Value> records = workflow_records(m_history, map, debug);
        for (const Value& record : records) {
            workflows.push_back(plain_data(record));
        }
        warn_when_nothing_matched(ids, map, records.size());
    }
    Value document = Value::object();
    document["workflows"] = std::move(workflows);
    return document;
}

}  // namespace vorl
