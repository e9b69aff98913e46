/*
 * Builds, stores and reads back the small per-workflow record of pod steps. step_summary turns an
 * Argo workflow object into the record through its decoded node map. write_step_summary stores the
 * record as YAML under the state directory, at the path step_summary_path derives from the
 * workflow id. read_step_summaries loads every such file back, keyed by file stem. The file name
 * and the workflow_id inside must agree: the writer derives the name from the id, and the reader
 * rejects a file whose id differs from its stem.
 */
#include "activity/step_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "activity/node_map.h"
#include "support/atomic_file.h"
#include "support/read_file.h"
#include "yaml/yaml.h"

namespace vorl {

namespace {

// Returns a pointer into `map`, or null when `map` is not an object or lacks `key`, so callers can
// chain lookups on odd input without throwing.
const Value* member(const Value& map, const char* key) {
    if (!map.is_object()) {
        return nullptr;
    }
    auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
}

// Both an absent text and an empty one become null, so the record never holds empty strings from
// the node.
Value text_or_null(const std::optional<std::string_view>& text) {
    return text && !text->empty() ? Value(std::string(*text)) : Value();
}

// Only a non-empty string member is copied; a number, a mapping, "" or a null `map` all give null.
Value text_member(const Value* map, const char* key) {
    const Value* value = map == nullptr ? nullptr : member(*map, key);
    return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()
               ? *value
               : Value();
}

// Kubernetes object names: lowercase letters, digits, '-' and '.', not
// starting with a dot, so the id is always one plain file name.
bool plain_object_name(const std::string& name) {
    // For example, "install-7xk2q" passes, while "../x" (because of the slash), "Stage1"
    // (uppercase) and ".x" fail; 253 characters is the Kubernetes limit for such names.
    return !name.empty() && name.size() <= 253 && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
           });
}

}  // namespace

bool workflow_completed(const Value& object) {
    const Value* metadata = member(object, "metadata");
    const Value* labels = metadata == nullptr ? nullptr : member(*metadata, "labels");
    // The label must be exactly the text "true"; missing metadata, labels or label, or any other
    // value, gives false.
    return text_member(labels, "workflows.argoproj.io/completed") == Value("true");
}

std::optional<Value> step_summary(const std::string& workflow, const Value& object) {
    DecodedNodes decoded = workflow_node_map(object);
    // A workflow without a readable node map gives no summary at all, rather than one with an
    // empty step list.
    if (!decoded.nodes) {
        return std::nullopt;
    }
    // Of an id that stands twice the last member counts, as for the monitor.
    std::unordered_map<std::string_view, const WorkflowNode*> by_id;
    std::vector<std::string_view> order;
    for (const auto& [id, node] : *decoded.nodes) {
        // Nodes of any type other than "Pod", and pods whose start time is missing or empty, are
        // not steps.
        if (!node || node->type != "Pod" || !node->started_at || node->started_at->empty()) {
            continue;
        }
        // The first sighting of an id fixes its place in `order`; a later duplicate only replaces
        // the node pointer. So ids a, b, a keep the order a, b, with a's second node.
        if (by_id.emplace(id, &*node).second) {
            order.push_back(id);
        } else {
            by_id[id] = &*node;
        }
    }
    std::vector<const WorkflowNode*> steps;
    steps.reserve(order.size());
    for (std::string_view id : order) {
        steps.push_back(by_id[id]);
    }
    // Argo's times are all UTC in one notation, so their text sorts in time.
    std::stable_sort(steps.begin(), steps.end(), [](const WorkflowNode* a, const WorkflowNode* b) {
        return *a->started_at < *b->started_at;
    });
    // Truncation comes after sorting, so the earliest-starting steps are the ones kept.
    if (steps.size() > MAX_SUMMARY_STEPS) {
        steps.resize(MAX_SUMMARY_STEPS);
    }

    const Value* metadata = member(object, "metadata");
    const Value* labels = metadata == nullptr ? nullptr : member(*metadata, "labels");
    const Value* status = member(object, "status");
    Value summary = Value::object();
    summary["workflow_id"] = workflow;
    summary["stage"] = text_member(labels, "stage");
    Value phase = text_member(labels, "workflows.argoproj.io/phase");
    // The phase label is preferred; without it, the status's phase is used, and with neither, the
    // phase is null.
    summary["phase"] = phase.is_null() ? text_member(status, "phase") : phase;
    summary["started_at"] = text_member(status, "startedAt");
    summary["finished_at"] = text_member(status, "finishedAt");
    Value list = Value::array();
    for (const WorkflowNode* node : steps) {
        Value step = Value::object();
        // The display name is used when the node has one, and the node name otherwise.
        step["name"] = text_or_null(node->display_name ? node->display_name : node->name);
        step["started_at"] = text_or_null(node->started_at);
        step["finished_at"] = text_or_null(node->finished_at);
        step["phase"] = text_or_null(node->phase);
        list.push_back(std::move(step));
    }
    summary["steps"] = std::move(list);
    return summary;
}

std::optional<std::filesystem::path> step_summary_path(const std::filesystem::path& state_dir,
                                                       const std::string& workflow) {
    // An id that is not a plain object name gives no path, so write_step_summary refuses it and
    // nothing is written outside the steps directory.
    if (!plain_object_name(workflow)) {
        return std::nullopt;
    }
    return state_dir / STEP_SUMMARY_DIR / (workflow + ".yaml");
}

void write_step_summary(const std::filesystem::path& state_dir, const Value& summary) {
    const Value id = summary.value("workflow_id", Value());
    // A missing or non-text id becomes the empty text, which step_summary_path rejects, so the
    // throw below covers that case too.
    const std::string workflow = id.is_string() ? id.get<std::string>() : std::string();
    std::optional<std::filesystem::path> path = step_summary_path(state_dir, workflow);
    if (!path) {
        throw Error(fmt::format("Not a workflow name to keep steps under: {}", workflow));
    }
    std::error_code error;
    // Creating an existing directory is not an error; only a real failure is reported.
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) {
        throw Error(
            fmt::format("Unable to create {}: {}", path->parent_path().string(), error.message()));
    }
    yaml::DumpOptions options;
    // Keys are not sorted, so the dump keeps the mapping's own key order.
    options.sort_keys = false;
    write_file_atomically(*path, yaml::dump(summary, options));
}

std::map<std::string, Value> read_step_summaries(const std::filesystem::path& state_dir,
                                                 std::vector<std::string>* problems) {
    std::map<std::string, Value> summaries;
    const std::filesystem::path directory = state_dir / STEP_SUMMARY_DIR;
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    // A missing or unreadable steps directory means there are no summaries yet; it is not reported
    // as a problem.
    if (error) {
        return summaries;
    }
    for (const std::filesystem::directory_entry& file : it) {
        const std::filesystem::path path = file.path();
        // Only .yaml files are read, and names starting with a dot are passed over, since
        // step_summary_path never produces them.
        if (path.extension() != ".yaml" || path.filename().string().front() == '.') {
            continue;
        }
        try {
            std::optional<std::string> content = read_file(path);
            if (!content) {
                throw Error("unreadable");
            }
            yaml::LoadOptions options;
            options.file_name = path.string();
            Value summary = yaml::load(*content, options);
            const Value* steps = member(summary, "steps");
            // A file is taken only when it has a steps list and its workflow_id equals its stem,
            // so steps/wf-1.yaml must hold workflow_id wf-1. A YAML error also lands in the catch
            // below.
            if (steps == nullptr || !steps->is_array() ||
                summary.value("workflow_id", Value()) != Value(path.stem().string())) {
                throw Error("not a step summary");
            }
            summaries.emplace(path.stem().string(), std::move(summary));
        } catch (const std::exception& problem) {
            // Problems are collected only when the caller passes a list; otherwise bad files are
            // skipped without notice.
            if (problems != nullptr) {
                problems->push_back(fmt::format("{}: {}", path.string(), problem.what()));
            }
        }
    }
    return summaries;
}

}  // namespace vorl
