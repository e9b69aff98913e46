#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "activity/activity.h"
#include "activity/stage_execution.h"
#include "activity/workflow_reader.h"
#include "backend/api_interface.h"
#include "config/config.h"
#include "logging/install_logger.h"
#include "stages/stage_hist.h"
#include "stages/stages.h"
#include "support/datetime.h"
#include "yaml/yaml.h"

namespace vorl {

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("activity");
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// input_parameters.stages of a service answer, or nullptr.
const Value* answer_stages(const Value& answer) {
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
    throw ExitRequest{1};
}

void Activity::restart() {
    logger().info(fmt::format("Attempting to restart activity {}", m_name));
    if (!api().activity_exists(m_name)) {
        logger().error(fmt::format("Activity {} does not exist.", m_name));
        return;
    }
    apply_site_inputs();
    const Value& args = m_config.args();
    Value payload = Value::object();
    payload["input_parameters"] = Value::object();
    payload["comment"] = comment_text(args);
    payload["activity_name"] = args.value("activity", Value());
    payload["force"] = args.value("force", Value(false));
    Value answer;
    std::string session;
    try {
        answer = response_json(api().post_restart(m_name, payload), "the restart request");
        session = answer.is_object() ? value_text(answer.value("name", Value())) : "";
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
    make_site_config();

    // The newest entry that names a workflow.
    const History::Entry* last = nullptr;
    const std::vector<const History::Entry*> entries = m_history.sorted();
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
        logger().error(fmt::format("Unable to get activity {} from backend.", m_name));
        logger().debug(error.what());
        return;
    }

    const bool running =
        last != nullptr && last->second.value("state", Value()) == Value("in_progress") && [&] {
            const std::string status = lower(value_text(last->second.value("status", Value())));
            return status != "succeeded" && status != "failed";
        }();
    const std::string last_workflow =
        last != nullptr ? last->second["workflow_id"].get<std::string>() : std::string();
    if (running) {
        try {
            reattach(last_workflow, activity);
        } catch (const WorkflowLost& lost) {
            give_up_following(lost);
        }
        return;
    }

    // A session still running at the service (this process was disconnected
    // from it, or killed) is joined where it stands: asking the service to
    // resume it would only be refused. Only the newest session can run.
    if (std::optional<std::string> session = running_session()) {
        logger().info(
            fmt::format("Activity {} has a running session {}: following it.", m_name, *session));
        if (!last_workflow.empty()) {
            book_unfollowed_stage(last_workflow);
        }
        join_session(*session, last_workflow);
        watch_next_wf(*session);
        return;
    }

    // A run stopped after its process-media session, before it submitted the
    // session of the remaining stages: there is no failed session to resume,
    // so the remaining stages are submitted as that run would have.
    const std::vector<std::string> service_stages = [&] {
        const Value* stages = answer_stages(activity);
        return stages != nullptr ? stage_list(*stages) : std::vector<std::string>{};
    }();
    const bool media_session_failed =
        (activity.is_object() && activity.value("activity_state", Value()) == "debug") ||
        (last != nullptr &&
         lower(value_text(last->second.value("status", Value()))) != "succeeded");
    if (service_stages == std::vector<std::string>{"process-media"} && !media_session_failed) {
        const std::vector<std::string> planned = planned_stages();
        if (planned.size() > 1 && planned.front() == "process-media" && m_config.stages) {
            const std::vector<std::string> remaining(planned.begin() + 1, planned.end());
            std::string names;
            for (const std::string& stage : remaining) {
                names += (names.empty() ? "" : ", ") + stage;
            }
            logger().info(fmt::format(
                "The stages after process-media were never submitted; submitting {}.", names));
            m_config.stages->set_stages(remaining);
            run_stages(true);
            return;
        }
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
        if (activity.is_object() && activity.value("activity_state", Value()) == "wait_for_admin") {
            logger().warning(fmt::format(
                "{} cannot be resumed because it is either Completed or Aborted.", m_name));
        } else {
            logger().error(fmt::format("Unable to resume activity: {}", error.what()));
        }
        return;
    }
    // The service resumes the session that failed: the workflows it listed
    // before were followed when they ran.
    join_session(session, last_workflow);
    watch_next_wf(session);
}

std::optional<std::string> Activity::running_session() {
    try {
        const Value sessions =
            response_json(api().get_activity_sessions(m_name), "the activity's sessions");
        if (!sessions.is_array() || sessions.empty() || !sessions.back().is_object()) {
            return std::nullopt;
        }
        const std::string name = value_text(sessions.back().value("name", Value()));
        if (name.empty()) {
            return std::nullopt;
        }
        Value session = response_json(api().get_activity_session(m_name, name), "the session");
        if (session.is_array() && !session.empty()) {
            session = Value(session.front());
        }
        const Value state = session.is_object() ? session.value("current_state", Value()) : Value();
        if (state == "in_progress" || state == "transitioning") {
            return name;
        }
    } catch (const std::exception& error) {
        // Then the service is asked to resume, and its answer tells.
        logger().debug(
            fmt::format("Unable to tell whether a session of {} runs: {}", m_name, error.what()));
    }
    return std::nullopt;
}

std::vector<std::string> Activity::planned_stages() const {
    const std::filesystem::path stages_file =
        std::filesystem::path(value_text(m_config.args().value("state_dir", Value()))) /
        fmt::format("{}_stages.yaml", m_name);
    if (!std::filesystem::exists(stages_file)) {
        return {};
    }
    return stage_list(yaml::load_file(stages_file));
}

void Activity::book_unfollowed_stage(const std::string& workflow) {
    if (!m_config.stages) {
        return;
    }
    const std::optional<Value> object = get_workflow(workflow);
    if (!object || !object->is_object()) {
        return;
    }
    const WorkflowStatus status = workflow_status_of(object);
    const std::string stage = workflow_stage_label(*object);
    if (status.phase != "Succeeded" || stage.empty()) {
        return;
    }
    // The workflow's own start and finish, as no process timed it.
    std::string duration = "Unknown";
    const Value* wf_status = object->contains("status") ? &object->at("status") : nullptr;
    if (wf_status != nullptr && wf_status->is_object() && status.finished_at) {
        const std::optional<datetime::DateTime> started =
            datetime::parse(value_text(wf_status->value("startedAt", Value())));
        const std::optional<datetime::DateTime> finished = datetime::parse(*status.finished_at);
        if (started && finished) {
            duration = datetime::format_duration(datetime::wall_seconds(*finished) -
                                                 datetime::wall_seconds(*started));
        }
    }
    m_config.stages->stage_hist().update(stage, true, true, duration);
}

void Activity::reattach(const std::string& last_workflow, const Value& activity) {
    const Value* service_stages = answer_stages(activity);
    if (service_stages == nullptr) {
        return;
    }
    // What the interrupted run had left to do, as its activity stages file
    // says; process-media, if it led, ran in a session of its own.
    std::vector<std::string> remaining = planned_stages();
    if (!remaining.empty() && remaining.front() == "process-media") {
        remaining.erase(remaining.begin());
    }

    const std::vector<std::string> stages = stage_list(*service_stages);
    if (!stages.empty() && stages.front() == "process-media") {
        {
            StageOnStatusLine on_status_line(m_config, stage_of(get_workflow(last_workflow)));
            monitor_workflow(last_workflow);
        }
        book_unfollowed_stage(last_workflow);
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
    book_unfollowed_stage(last_workflow);
    join_session(session, last_workflow);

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
