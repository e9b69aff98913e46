/*
 * Follows one session of the activity at the service, workflow by workflow. get_next_workflow
 * polls the session until it lists a workflow id not yet seen, or reports that the session has
 * ended. The seen ids stay in the workflows member, so a workflow already followed is never handed
 * out again. watch_next_wf takes each new workflow in turn: it updates the site variables for the
 * workflow's stage and snapshots the activity record into the sessions directory. It then executes
 * the stage before asking for the next workflow.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "activity/activity.h"
#include "activity/stage_execution.h"
#include "backend/api_interface.h"
#include "config/config.h"
#include "config/errors.h"
#include "config/test_settings.h"
#include "logging/install_logger.h"
#include "runner/cmd_interface.h"
#include "support/atomic_file.h"
#include "support/interrupt.h"
#include "yaml/yaml.h"

namespace vorl {

namespace {

logging::Logger& log() {
    return logging::get_install_logger("activity");
}

// At the default one-second interval, 600 polls are the ten minutes the error message names, and
// the waiting warning's count of polls equals seconds.
constexpr int GIVE_UP_POLLS = 600;
constexpr int WARN_EVERY_POLLS = 15;

// A state that says the session still runs; empty or null means the service
// has not decided yet, anything else that it has ended.
bool is_running_state(const Value& state) {
    // A quoted state compares equal only to a string Value, so a non-string state is never
    // running.
    return state == "in_progress" || state == "transitioning";
}

bool is_undecided_state(const Value& state) {
    return state.is_null() || (state.is_string() && state.get_ref<const std::string&>().empty());
}

std::string workflow_stage(const Value& workflow) {
    const Value* labels = nullptr;
    if (workflow.is_object()) {
        auto metadata = workflow.find("metadata");
        if (metadata != workflow.end() && metadata->is_object()) {
            auto found = metadata->find("labels");
            if (found != metadata->end() && found->is_object()) {
                labels = &*found;
            }
        }
    }
    if (labels == nullptr) {
        return {};
    }
    return value_text(labels->value("stage", Value()));
}

}  // namespace

std::chrono::milliseconds Activity::session_poll_interval() {
    // A test setting may shorten the interval; the default is one second.
    return test_settings::session_poll_interval().value_or(std::chrono::seconds(1));
}

Activity::NextWorkflow Activity::get_next_workflow(const std::string& session) {
    int polls = 0;
    while (true) {
        Value answer;
        try {
            answer = response_json(api().get_activity_session(m_name, session), "the session");
        } catch (const std::exception& error) {
            log().error(fmt::format("Unable to get session {}: {}", session, error.what()));
            // Any failure to read the session ends the program with exit code 1.
            throw ExitRequest{1};
        }
        if (answer.is_array()) {
            if (answer.size() > 1) {
                log().warning("multiple sessions found.  Taking the first one...");
            }
            // Of a list answer, only the first element is used; an empty list becomes an empty
            // object, which reads as undecided.
            answer = answer.empty() ? Value::object() : Value(answer.front());
        }
        const Value state = answer.is_object() ? answer.value("current_state", Value()) : Value();
        if (!is_undecided_state(state) && !is_running_state(state)) {
            log().debug(fmt::format("Session {} is not in progress.  Status: {}", session,
                                    value_text(state)));
            return {std::nullopt, state};
        }

        std::optional<std::string> found;
        // Workflows are read only once the service has decided the session is running.
        if (!is_undecided_state(state) && answer.contains("workflows")) {
            const Value& listed = answer["workflows"];
            // A malformed list is ignored for this poll.
            if (listed.is_array()) {
                for (const Value& item : listed) {
                    if (!item.is_object() || !item.contains("id")) {
                        continue;
                    }
                    const std::string id = value_text(item["id"]);
                    if (id.empty() ||
                        std::find(workflows.begin(), workflows.end(), id) != workflows.end()) {
                        continue;
                    }
                    // Several new ones at once (after re-attaching in a new
                    // process): all count as seen, only the newest is followed.
                    workflows.push_back(id);
                    found = id;
                }
            }
        }
        if (found) {
            return {found, state};
        }

        ++polls;
        // The give-up check comes first, so poll 600, which is also a multiple of 15, ends the
        // program without a warning.
        if (polls % GIVE_UP_POLLS == 0) {
            log().error(
                "Giving up after 10 minutes.  Check to ensure the ARGO backend is functional "
                "then try again.");
            throw ExitRequest{1};
        }
        if (polls % WARN_EVERY_POLLS == 0) {
            log().warning(
                fmt::format("Still waiting for workflow startup after {} seconds.", polls));
        }
        interrupt::wait_or_interrupt(session_poll_interval());
    }
}

void Activity::watch_next_wf(const std::string& session) {
    while (true) {
        NextWorkflow next = get_next_workflow(session);
        if (!next.workflow) {
            log().debug(fmt::format("No more workflows found for session {}.", session));
            // A session that ended in state debug ends the program with exit code 1; any other
            // ended state returns normally.
            if (next.state == "debug") {
                throw ExitRequest{1};
            }
            return;
        }
        const std::string& workflow = *next.workflow;
        log().debug(fmt::format("Next workflow {}", workflow));
        std::optional<Value> object = get_workflow(workflow);
        if (!object) {
            // An unreadable workflow ends the following quietly, with no error.
            return;
        }
        const std::string stage = workflow_stage(*object);
        if (site_config) {
            site_config->update_dict_stack(stage);
        }

        std::error_code error;
        // Errors are ignored here, so an existing sessions directory is fine.
        std::filesystem::create_directory(m_sessions_dir, error);
        Value record = read_activity_record();
        if (!record.is_object()) {
            record = Value::object();
        }
        record["sessionid"] = session;
        // The snapshot is named <workflow>-<stage>.yaml and holds the activity record with the
        // session id added.
        write_file_atomically(m_sessions_dir / fmt::format("{}-{}.yaml", workflow, stage),
                              yaml::dump(record));

        check_media(record, stage);
        exec_stage(m_config, *this, workflow, session, stage);
    }
}

Value Activity::read_activity_record() {
    RunOutput output = m_config.connection().sudo(fmt::format(
        "kubectl get configmaps -n argo  {} -o jsonpath='{{.data.vorl_activity}}'", m_name));
    // Empty output outside a dry run fails to parse, so it raises the invalid-JSON Error below.
    if (output.stdout_text.empty() && m_config.connection().dryrun) {
        // The read is one of the commands a dry run only logs, so there is no
        // record to snapshot and nothing to follow the session with.
        log().error(fmt::format(
            "Dry run: the activity record (config map {} in namespace argo) is not read, so "
            "the session cannot be followed further.",
            m_name));
        throw ExitRequest{1};
    }
    try {
        return Value::parse(output.stdout_text);
    } catch (const std::exception& error) {
        throw Error(fmt::format(
            "The activity record of {} (config map {} in namespace argo, key vorl_activity) is "
            "not valid JSON: {}",
            m_name, m_name, error.what()));
    }
}

}  // namespace vorl
