#include "activity/workflow_reader.h"

#include <fmt/format.h>

#include "logging/install_logger.h"
#include "runner/cmd_interface.h"
#include "yaml/yaml.h"

namespace vorl {

std::optional<Value> read_workflow(CmdInterface& runner, const std::string& workflow) {
    RunOutput output;
    try {
        output = runner.run(fmt::format("kubectl -n argo get Workflow/{} -o yaml", workflow));
    } catch (const std::exception& error) {
        logging::get_install_logger("activity")
            .debug(fmt::format("Unable to get workflow {}: {}", workflow, error.what()));
        return std::nullopt;
    }
    yaml::LoadOptions options;
    options.file_name = fmt::format("Workflow/{}", workflow);
    return yaml::load(output.stdout_text, options);
}

WorkflowStatus workflow_status_of(const std::optional<Value>& workflow) {
    WorkflowStatus status;
    if (!workflow || !workflow->is_object()) {
        return status;
    }
    // Each step needs the one before; the first missing piece ends the
    // reading and what was found so far stands.
    const Value& object = *workflow;
    auto metadata = object.find("metadata");
    if (metadata == object.end() || !metadata->is_object()) {
        return status;
    }
    auto labels = metadata->find("labels");
    if (labels == metadata->end() || !labels->is_object()) {
        return status;
    }
    auto phase = labels->find("workflows.argoproj.io/phase");
    if (phase == labels->end() || !phase->is_string()) {
        return status;
    }
    status.phase = phase->get<std::string>();
    auto wf_status = object.find("status");
    if (wf_status == object.end() || !wf_status->is_object()) {
        return status;
    }
    auto finished = wf_status->find("finishedAt");
    if (finished != wf_status->end() && finished->is_string() &&
        !finished->get_ref<const std::string&>().empty()) {
        status.finished_at = finished->get<std::string>();
    }
    return status;
}

WorkflowStatus read_workflow_status(CmdInterface& runner, const std::string& workflow) {
    try {
        return workflow_status_of(read_workflow(runner, workflow));
    } catch (const std::exception&) {
        return WorkflowStatus{};
    }
}

}  // namespace vorl
