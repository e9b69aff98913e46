#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/value.h"

// What the `workflow` subcommand shows: the workflows followed for an
// activity, found through their session files
// (<state_dir>/sessions/<workflow id>-<stage>.yaml), and for chosen ones the
// record the history keeps of them with the script output of their session
// file. Activity::get_wf_dict and Activity::workflow_info wire these to the
// activity's files.
namespace vorl {

// Workflow id to session file, ordered by file name.
using WorkflowMap = std::vector<std::pair<std::string, std::filesystem::path>>;

// The session files of `sessions_dir` whose names end in "-<stage>.yaml" for
// a catalogue stage; with prefixes, only those whose names begin with one of
// them. Throws std::filesystem::filesystem_error when the directory cannot
// be listed.
WorkflowMap workflow_map(const std::filesystem::path& sessions_dir,
                         const std::vector<std::string>& prefixes);

// The argument map of a state entry as the record shows it: everything with
// `debug`; otherwise without the hidden defaults and empty values. A shown
// `func` is in its tagged form.
Value shown_args(const Value& args, bool debug);

// The value of the last `script_stdout` key met walking the nested mappings
// of a session file depth-first (lists are not entered); nothing when there
// is none.
std::optional<Value> find_script_stdout(const Value& session);

// A script output as the record shows it: a text that is a literal is the
// value it writes, any other text stays the text it is; other values as read.
Value script_output_value(const Value& script_stdout);

class History;

// The records of the workflows of `map` that have history entries, each from
// its last entry, in map order. Throws when a session file cannot be read.
std::vector<Value> workflow_records(const History& history, const WorkflowMap& map, bool debug);

// The record of one workflow from its last history entry.
Value workflow_record(const Value& entry, bool debug, const std::optional<Value>& script_stdout);

}  // namespace vorl
