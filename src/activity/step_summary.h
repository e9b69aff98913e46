#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/value.h"

// The small record the monitor keeps of a workflow once it has ended, so that
// reports can show the steps of each stage long after Argo has dropped the
// workflow object: `<state_dir>/steps/<workflow id>.yaml`, a mapping of
//   workflow_id, stage, phase, started_at, finished_at (the workflow's),
//   steps: a list of {name, started_at, finished_at, phase}, one per pod step
//          in order of start (times as Argo writes them, UTC with a `Z`).
namespace vorl {

inline constexpr const char* STEP_SUMMARY_DIR = "steps";

// A workflow keeps at most this many steps: the record stays small even for
// a workflow with thousands of pods.
inline constexpr std::size_t MAX_SUMMARY_STEPS = 2000;

// The summary of a workflow object (nothing when it has no readable node
// map): its pod steps and the workflow's own phase and times.
std::optional<Value> step_summary(const std::string& workflow, const Value& object);

// True when Argo has marked the workflow completed (its label
// workflows.argoproj.io/completed is "true").
bool workflow_completed(const Value& object);

// <state_dir>/steps/<workflow id>.yaml. The id is a Kubernetes object name;
// anything else (a path separator, a leading dot) gives nothing.
std::optional<std::filesystem::path> step_summary_path(const std::filesystem::path& state_dir,
                                                       const std::string& workflow);

// Writes the summary atomically, creating the directory. Throws on failure.
void write_step_summary(const std::filesystem::path& state_dir, const Value& summary);

// Every readable summary of the state directory by workflow id. A file that
// is not a summary is passed over and named in `problems`.
std::map<std::string, Value> read_step_summaries(const std::filesystem::path& state_dir,
                                                 std::vector<std::string>* problems = nullptr);

}  // namespace vorl
