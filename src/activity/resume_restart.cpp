/*
 * Restarts or resumes an existing activity at the activity service and then follows the session
 * the service answers with. Both paths apply the recorded site inputs before reading any
 * arguments, and they build the site configuration before following. resume inspects the newest
 * history entry that names a workflow: if that workflow was still in progress, resume re-attaches
 * to it instead of sending a resume request. reattach monitors the interrupted workflow, then
 * either submits the remaining stages or follows the matching session, dropping one stage after
 * each failed attempt. A dry run whose request names no session ends the program through
 * dry_run_stop.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "activity/activity.h"
#include "activity/stage_execution.h"
#include "backend/api_interface.h"
#include "config/config.h"
#include "logging/install_logger.h"
#include "stages/stages.h"
#include "yaml/yaml.h"

namespace vorl {

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("activity");
}

// Each byte is converted through unsigned char, because std::tolower is undefined for negative
// char values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// input_parameters.stages of a service answer, or nullptr.
const Value* answer_stages(const Value& answer) {
    // Gives nullptr when the answer is not an object, or when input_parameters is missing or not
    // an object, or when it has no stages member. The type of stages is left for stage_list to
    // judge.
    if (!answer.is_object()) {
        return nullptr;
    }
    auto params = answer.find("input_parameters");
    if (params == answer.end() || !params->is_object()) {
        return nullptr;
    }
    auto stages = params->find("stages");
    return stages == params->end() ? nullptr : &*stages;
}

std::vector<std::string> stage_list(const Value& stages) {
    std::vector<std::string> out;
    // A stages value that is not an array gives an empty list rather than an error.
    if (stages.is_array()) {
        for (const Value& stage : stages) {
            out.push_back(value_text(stage));
        }
    }
    return out;
}

// The stage a workflow runs, from its `stage` label, for the status line of a
// re-attached workflow.
std::string stage_of(const std::optional<Value>& workflow) {
    const Value::json_pointer where("/metadata/labels/stage");
    // Each missing step, a non-object workflow, or a non-string label gives "unknown" for the
    // status line.
    if (workflow && workflow->is_object() && workflow->contains(where) &&
        workflow->at(where).is_string()) {
        return workflow->at(where).get<std::string>();
    }
    return "unknown";
}

}  // namespace

void Activity::dry_run_stop(std::string_view request) {
    logger().error(fmt::format(
        "Dry run: the {} request for activity {} was not sent, so there is no session to follow.",
        request, m_name));
    // Always ends the program with exit code 1. Callers use it only when a dry run left the answer
    // without a session name.
    throw ExitRequest{1};
}

void Activity::restart() {
    logger().info(fmt::format("Attempting to restart activity {}", m_name));
    // A missing activity is only logged; the method returns normally and nothing is sent.
    if (!api().activity_exists(m_name)) {
        logger().error(fmt::format("Activity {} does not exist.", m_name));
        return;
    }
    // Must run before args are read, because it may fill args from the inputs recorded for the
    // earlier run.
    apply_site_inputs();
    const Value& args = m_config.args();
    Value payload = Value::object();
    payload["input_parameters"] = Value::object();
    payload["comment"] = comment_text(args);
    payload["activity_name"] = args.value("activity", Value());
    // force defaults to false when the argument is absent.
    payload["force"] = args.value("force", Value(false));
    Value answer;
    std::string session;
    try {
        answer = response_json(api().post_restart(m_name, payload), "the restart request");
        session = answer.is_object() ? value_text(answer.value("name", Value())) : "";
        // The dry-run case is checked first, so a dry run ends with its own explanation instead of
        // the generic no-session error.
        if (session.empty() && m_dryrun) {
            dry_run_stop("restart");
        }
        if (session.empty()) {
            throw Error("the activity service's answer names no session");
        }
    } catch (const std::exception& error) {
        logger().error(fmt::format("Unable to restart activity {}: {}", m_name, error.what()));
        throw;
    }
    // When the service answers with a stage list and a stage selection exists, that list replaces
    // the local selection before the session is followed.
    if (const Value* stages = answer_stages(answer); stages != nullptr && m_config.stages) {
        m_config.stages->set_stages(stage_list(*stages));
    }
    make_site_config();
    watch_next_wf(session);
}

void Activity::resume() {
    logger().info(fmt::format("Attempting to resume activity {}", m_name));
    if (!api().activity_exists(m_name)) {
        logger().error(fmt::format("Activity {} does not exist.", m_name));
        return;
    }
    apply_site_inputs();
    // The site configuration is built up front, so both the re-attach path and the resume path
    // have site variables when stages execute.
    make_site_config();

    // The newest entry that names a workflow.
    const History::Entry* last = nullptr;
    const std::vector<const History::Entry*> entries = m_history.sorted();
    // The scan runs newest first and stops at the first entry whose workflow_id is a non-empty
    // string.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const Value workflow = (*it)->second.value("workflow_id", Value());
        if (workflow.is_string() && !workflow.get_ref<const std::string&>().empty()) {
            last = *it;
            break;
        }
    }

    Value activity;
    try {
        activity = response_json(api().get_activity(m_name), "the activity");
    } catch (const std::exception& error) {
        // If the activity cannot be fetched, the method returns without resuming anything; the
        // details go to the debug log only.
        logger().error(fmt::format("Unable to get activity {} from backend.", m_name));
        logger().debug(error.what());
        return;
    }

    // The workflow counts as running only if its entry is in_progress and its lower-cased status
    // is neither succeeded nor failed. Example: "Running" re-attaches, while "Succeeded" leads to
    // a resume request.
    const bool running =
        last != nullptr && last->second.value("state", Value()) == Value("in_progress") && [&] {
            const std::string status = lower(value_text(last->second.value("status", Value())));
            return status != "succeeded" && status != "failed";
        }();
    if (running) {
        reattach(last->second["workflow_id"].get<std::string>(), activity);
        return;
    }

    Value payload = Value::object();
    payload["input_parameters"] = Value::object();
    payload["activity_name"] = m_name;
    payload["comment"] = comment_text(m_config.args());
    std::string session;
    try {
        Value answer = response_json(api().post_resume(m_name, payload), "the resume request");
        session = answer.is_object() ? value_text(answer.value("name", Value())) : "";
        if (session.empty() && m_dryrun) {
            dry_run_stop("resume");
        }
        if (session.empty()) {
            throw Error("the activity service's answer names no session");
        }
    } catch (const std::exception& error) {
        // When the resume request fails, an activity waiting for the administrator gets a warning
        // instead of an error. Either way the method returns without following anything.
        if (activity.is_object() && activity.value("activity_state", Value()) == "wait_for_admin") {
            logger().warning(fmt::format(
                "{} cannot be resumed because it is either Completed or Aborted.", m_name));
        } else {
            logger().error(fmt::format("Unable to resume activity: {}", error.what()));
        }
        return;
    }
    watch_next_wf(session);
}

void Activity::reattach(const std::string& last_workflow, const Value& activity) {
    const Value* service_stages = answer_stages(activity);
    // An activity without input_parameters.stages is not re-attached; the method returns quietly.
    if (service_stages == nullptr) {
        return;
    }
    // What the interrupted run had left to do, as its activity stages file
    // says; process-media, if it led, ran in a session of its own.
    std::vector<std::string> remaining;
    // This is the file that a fresh run_stages writes, holding the stage list the run was started
    // with.
    const std::filesystem::path stages_file =
        std::filesystem::path(value_text(m_config.args().value("state_dir", Value()))) /
        fmt::format("{}_stages.yaml", m_name);
    if (std::filesystem::exists(stages_file)) {
        remaining = stage_list(yaml::load_file(stages_file));
    }
    if (!remaining.empty() && remaining.front() == "process-media") {
        remaining.erase(remaining.begin());
    }

    const std::vector<std::string> stages = stage_list(*service_stages);
    // When the service's list starts with process-media, the interrupted workflow is the media
    // one. It is watched to its end, and then the remaining stages are submitted with resume true,
    // so the stages file is not rewritten.
    if (!stages.empty() && stages.front() == "process-media") {
        {
            // The inner block limits the status-line object's lifetime to the monitor call.
            StageOnStatusLine on_status_line(m_config, stage_of(get_workflow(last_workflow)));
            monitor_workflow(last_workflow);
        }
        if (!remaining.empty()) {
            m_config.stages->set_stages(remaining);
            run_stages(true);
        }
        return;
    }

    // The session to follow: the one whose name the workflow id carries.
    std::string session = last_workflow;
    const Value sessions =
        response_json(api().get_activity_sessions(m_name), "the activity's sessions");
    if (sessions.is_array()) {
        for (const Value& candidate : sessions) {
            const std::string name =
                candidate.is_object() ? value_text(candidate.value("name", Value())) : "";
            // A session matches when it has stages and its name occurs inside the workflow id; the
            // last match in the list wins.
            if (answer_stages(candidate) != nullptr && !name.empty() &&
                last_workflow.find(name) != std::string::npos) {
                session = name;
            }
        }
    }
    {
        StageOnStatusLine on_status_line(m_config, stage_of(get_workflow(last_workflow)));
        monitor_workflow(last_workflow);
    }

    // Whatever ends following the session counts as a failed attempt, also
    // what would end the program elsewhere; the next attempt starts a stage
    // later. Only leaving through the interrupt menu ends it for good.
    while (true) {
        try {
            watch_next_wf(session);
            return;
        } catch (const ExitRequest&) {
            if (leaving) {
                throw;
            }
        } catch (const std::exception& error) {
            logger().debug(fmt::format("Following session {} failed: {}", session, error.what()));
        }
        if (remaining.size() > 1) {
            remaining.erase(remaining.begin());
            m_config.stages->set_stages(remaining);
            continue;
        }
        logger().warning("Giving up on executing stages.");
        return;
    }
}

}  // namespace vorl
