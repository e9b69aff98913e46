/*
 * Reads one Argo workflow object through kubectl and reduces it to what following an activity
 * needs: its phase label, finish time and stage label. read_workflow and try_read_workflow run the
 * same `kubectl get ... -o yaml` and parse its stdout. The first gives nothing when the command
 * fails but lets parse errors through; the second turns every failure into a WorkflowRead with a
 * one-line cause and a not-found flag. WorkflowReadRetry takes those reads one at a time in
 * record, keeps when the current run of failures and of not-found answers began, warns once, and
 * throws WorkflowLost when a run outlasts its limit.
 */
#include "activity/workflow_reader.h"

#include <fmt/format.h>

#include "config/test_settings.h"
#include "logging/install_logger.h"
#include "runner/cmd_interface.h"
#include "yaml/yaml.h"

namespace vorl {

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("activity");
}

// The last non-empty line of `text`, or nothing.
std::string last_line(std::string_view text) {
    // Trailing spaces, tabs and line ends are cut first, so a final newline does not produce an
    // empty last line; text that is all whitespace gives an empty string.
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) {
        return {};
    }
    text = text.substr(0, end + 1);
    // Example: for "warn\nError from server (NotFound): x\n" the cut text ends at 'x', and rfind
    // finds the newline after "warn", so the result is the error line; with no newline at all the
    // whole trimmed text is returned.
    const std::size_t start = text.rfind('\n');
    return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

}  // namespace

std::optional<Value> read_workflow(CmdInterface& runner, const std::string& workflow) {
    RunOutput output;
    try {
        // Any exception from running the command counts as a failed read here, not only a nonzero
        // exit.
        output = runner.run(fmt::format("kubectl -n argo get Workflow/{} -o yaml", workflow));
    } catch (const std::exception& error) {
        logger().debug(fmt::format("Unable to get workflow {}: {}", workflow, error.what()));
        return std::nullopt;
    }
    yaml::LoadOptions options;
    options.file_name = fmt::format("Workflow/{}", workflow);
    // The file name only labels the parse; an error from yaml::load is not caught here and reaches
    // the caller.
    return yaml::load(output.stdout_text, options);
}

WorkflowStatus workflow_status_of(const std::optional<Value>& workflow) {
    // The default WorkflowStatus is what a missing or non-object workflow yields.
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
    // The phase is stored before `status` is looked at, so an object without a status section
    // still reports its phase.
    status.phase = phase->get<std::string>();
    auto wf_status = object.find("status");
    if (wf_status == object.end() || !wf_status->is_object()) {
        return status;
    }
    auto finished = wf_status->find("finishedAt");
    // An empty finishedAt string counts as not finished, leaving finished_at at its default.
    if (finished != wf_status->end() && finished->is_string() &&
        !finished->get_ref<const std::string&>().empty()) {
        status.finished_at = finished->get<std::string>();
    }
    return status;
}

WorkflowStatus read_workflow_status(CmdInterface& runner, const std::string& workflow) {
    try {
        // The catch also covers the parse error that read_workflow lets through, which is what
        // keeps this from throwing.
        return workflow_status_of(read_workflow(runner, workflow));
    } catch (const std::exception&) {
        return WorkflowStatus{};
    }
}

std::string workflow_stage_label(const Value& workflow) {
    if (!workflow.is_object()) {
        return {};
    }
    auto metadata = workflow.find("metadata");
    if (metadata == workflow.end() || !metadata->is_object()) {
        return {};
    }
    auto labels = metadata->find("labels");
    if (labels == metadata->end() || !labels->is_object()) {
        return {};
    }
    auto stage = labels->find("stage");
    if (stage == labels->end() || stage->is_null()) {
        return {};
    }
    // A string label comes back without quotes; any other value, such as the number 3, comes back
    // as its dumped text "3".
    return stage->is_string() ? stage->get<std::string>() : stage->dump();
}

WorkflowRead try_read_workflow(CmdInterface& runner, const std::string& workflow) {
    WorkflowRead read;
    RunOutput output;
    try {
        output = runner.run(fmt::format("kubectl -n argo get Workflow/{} -o yaml", workflow));
    } catch (const RunException& error) {
        logger().debug(fmt::format("Unable to get workflow {}: {}", workflow, error.what()));
        // kubectl says why on its last line: "Error from server (NotFound): ...".
        read.cause = last_line(error.stderr_text);
        // not_found is judged on stderr's last line before the fallback below, so the exception's
        // own message never sets it.
        read.not_found = read.cause.find("(NotFound)") != std::string::npos;
        if (read.cause.empty()) {
            read.cause = error.what();
        }
        return read;
    } catch (const std::exception& error) {
        logger().debug(fmt::format("Unable to get workflow {}: {}", workflow, error.what()));
        read.cause = error.what();
        return read;
    }
    try {
        yaml::LoadOptions options;
        options.file_name = fmt::format("Workflow/{}", workflow);
        // Output that does not parse leaves object empty and not_found false, so record counts it
        // as an ordinary failure.
        read.object = yaml::load(output.stdout_text, options);
    } catch (const std::exception& error) {
        logger().debug(fmt::format("Unable to get workflow {}: {}", workflow, error.what()));
        read.cause = error.what();
    }
    return read;
}

std::string spoken_duration(std::chrono::seconds duration) {
    const long seconds = static_cast<long>(duration.count());
    // Minutes are used only for a whole number of them: 300 gives "5 minutes", 60 gives "1
    // minute", 90 gives "90 seconds", 0 gives "0 seconds".
    if (seconds >= 60 && seconds % 60 == 0) {
        const long minutes = seconds / 60;
        return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
    }
    return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

WorkflowReadRetry::Limits WorkflowReadRetry::Limits::from_settings() {
    Limits limits;
    // Each limit is replaced only when its test setting has a value; otherwise the default from
    // Limits stays.
    limits.warn_after = test_settings::workflow_read_warn().value_or(limits.warn_after);
    limits.not_found = test_settings::workflow_not_found_limit().value_or(limits.not_found);
    limits.failing = test_settings::workflow_read_limit().value_or(limits.failing);
    return limits;
}

WorkflowReadRetry::WorkflowReadRetry(std::string workflow, std::string activity, Limits limits,
                                     std::function<Clock::time_point()> now)
    : m_workflow(std::move(workflow)),
      m_activity(std::move(activity)),
      m_limits(limits),
      m_now(std::move(now)) {}

void WorkflowReadRetry::record(const WorkflowRead& read) {
    // One successful read ends both runs and allows the warning again for a later run of failures.
    if (read.object) {
        m_failing_since.reset();
        m_not_found_since.reset();
        m_warned = false;
        return;
    }
    const Clock::time_point now = m_now();
    if (!m_failing_since) {
        // The failing run starts at the first failure and is kept through every failure after it,
        // not-found or not.
        m_failing_since = now;
    }
    if (!read.not_found) {
        // Any other kind of failure breaks the not-found run, so only not-found answers in a row
        // count toward that limit.
        m_not_found_since.reset();
    } else if (!m_not_found_since) {
        m_not_found_since = now;
    }
    // Checked before the failing limit, so when both have passed the message says "not found".
    // With the defaults, not-found answers from the start throw at 300 s, well before the 900 s
    // failing limit.
    if (m_not_found_since && now - *m_not_found_since >= m_limits.not_found) {
        throw WorkflowLost(fmt::format(
            "Workflow {} has not been found for {} ({}). It was deleted, or the cluster lost "
            "it, so vorl stops following activity {} here. See what the cluster has with "
            "'kubectl -n argo get workflows', then follow the activity again with "
            "'vorl -a {} resume'.",
            m_workflow, spoken_duration(m_limits.not_found), read.cause, m_activity, m_activity));
    }
    if (now - *m_failing_since >= m_limits.failing) {
        throw WorkflowLost(fmt::format(
            "Workflow {} could not be read for {} ({}), so vorl stops following activity {} "
            "here. Check that kubectl reaches the cluster ('kubectl -n argo get "
            "Workflow/{}'), then follow the activity again with 'vorl -a {} resume'.",
            m_workflow, spoken_duration(m_limits.failing), read.cause, m_activity, m_workflow,
            m_activity));
    }
    // At most one warning per run of failures; it is reached only when neither limit has thrown,
    // and the >= comparisons make a read exactly at a limit count.
    if (!m_warned && now - *m_failing_since >= m_limits.warn_after) {
        m_warned = true;
        logger().warning(fmt::format("Workflow {} could not be read for {} ({}). Still trying.",
                                     m_workflow, spoken_duration(m_limits.warn_after), read.cause));
    }
}

}  // namespace vorl
