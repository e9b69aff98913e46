#pragma once

#include <optional>
#include <string>

#include "activity/history.h"
#include "support/value.h"

// Reading one Argo workflow object from the cluster with kubectl.
namespace vorl {

class CmdInterface;

// The workflow object of `workflow` in namespace argo, parsed as plain YAML
// data; nothing when kubectl fails in any way (after a debug line "Unable to
// get workflow {workflow}: {error}"). Output that is not YAML throws
// yaml::ParseError. Runs in a dry run too: it only reads.
std::optional<Value> read_workflow(CmdInterface& runner, const std::string& workflow);

// The phase label and `status.finishedAt` of the workflow; whatever could be
// read before the first missing piece, `Unknown` and no finish time at
// worst. Never throws.
WorkflowStatus read_workflow_status(CmdInterface& runner, const std::string& workflow);

// The same reduction on an object already read (nothing: Unknown).
WorkflowStatus workflow_status_of(const std::optional<Value>& workflow);

}  // namespace vorl
