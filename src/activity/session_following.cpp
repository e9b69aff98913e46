#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "activity/activity.h"
#include "activity/stage_execution.h"
#include "activity/workflow_reader.h"
#include "backend/api_interface.h"
#include "backend/retry.h"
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

constexpr int GIVE_UP_POLLS = 600;
constexpr int WARN_EVERY_POLLS = 15;

// A state that says the session still runs; empty or null means the service
// has not decided yet, anything else that it has ended.
bool is_running_state(const Value& state) {
    return state == "in_progress" || state == "transitioning";
}

bool is_undecided_state(const Value& state) {
    return state.is_null() || (state.is_string() && state.get_ref<const std::string&>().empty());
}

}  // namespace

std::chrono::milliseconds Activity::session_poll_interval() {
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
            throw ExitRequest{1};
        }
        if (answer.is_array()) {
            if (answer.size() > 1) {
                log().warning("multiple sessions found.  Taking the first one...");
            }
            answer = answer.empty() ? Value::object() : Value(answer.front());
        }
        const Value state = answer.is_object() ? answer.value("current_state", Value()) : Value();
        const bool ended = !is_undecided_state(state) && !is_running_state(state);

        // What the session lists, in the service's order; a malformed list
        // is ignored for this poll.
        std::vector<std::string> listed;
        if (!is_undecided_state(state) && answer.contains("workflows") &&
            answer["workflows"].is_array()) {
            for (const Value& item : answer["workflows"]) {
                if (item.is_object() && item.contains("id")) {
                    std::string id = value_text(item["id"]);
                    if (!id.empty()) {
                        listed.push_back(std::move(id));
                    }
                }
            }
        }
        if (m_joining && m_joining->session == session && !listed.empty()) {
            skip_earlier_workflows(listed, m_joining->earlier_workflow);
            m_joining.reset();
        }
        // Every workflow is followed, the oldest first: one that started and
        // ended between two polls, or while following was held up, still
        // gets its lines and its records. So do those of a session that has
        // ended meanwhile.
        for (const std::string& id : listed) {
            if (std::find(workflows.begin(), workflows.end(), id) == workflows.end()) {
                workflows.push_back(id);
                return {id, state};
            }
        }
        if (ended) {
            log().debug(fmt::format("Session {} is not in progress.  Status: {}", session,
                                    value_text(state)));
            return {std::nullopt, state};
        }

        ++polls;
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
            if (next.state == "debug") {
                throw ExitRequest{1};
            }
            return;
        }
        const std::string& workflow = *next.workflow;
        log().debug(fmt::format("Next workflow {}", workflow));
        Value object;
        try {
            object = wait_for_workflow(workflow);
        } catch (const WorkflowLost& lost) {
            give_up_following(lost);
        }
        const std::string stage = workflow_stage_label(object);
        if (site_config) {
            site_config->update_dict_stack(stage);
        }

        std::error_code error;
        std::filesystem::create_directory(m_sessions_dir, error);
        Value record = read_activity_record();
        if (!record.is_object()) {
            record = Value::object();
        }
        record["sessionid"] = session;
        write_file_atomically(m_sessions_dir / fmt::format("{}-{}.yaml", workflow, stage),
                              yaml::dump(record));
        // Each session file is written once: its own next write never comes
        // to clear what a killed writer left, so the directory is swept.
        remove_stale_temporary_files_in(m_sessions_dir);

        check_media(record, stage);
        exec_stage(m_config, *this, workflow, session, stage);
    }
}

void Activity::join_session(const std::string& session, const std::string& earlier_workflow) {
    m_joining = Joining{session, earlier_workflow};
}

void Activity::skip_earlier_workflows(const std::vector<std::string>& listed,
                                      const std::string& earlier_workflow) {
    auto last = std::find(listed.begin(), listed.end(), earlier_workflow);
    // Without the earlier process's last workflow in the list, its newest
    // one is taken for the one it was following.
    auto end = last != listed.end() ? last + 1 : listed.end() - 1;
    for (auto it = listed.begin(); it != end; ++it) {
        if (std::find(workflows.begin(), workflows.end(), *it) == workflows.end()) {
            log().debug(fmt::format("Workflow {} was followed by an earlier process.", *it));
            workflows.push_back(*it);
        }
    }
}

Value Activity::wait_for_workflow(const std::string& workflow) {
    WorkflowReadRetry retry(workflow, m_name);
    while (true) {
        WorkflowRead read = try_read_workflow(m_config.connection(), workflow);
        if (read.object) {
            return std::move(*read.object);
        }
        retry.record(read);
        interrupt::wait_or_interrupt(std::chrono::seconds(1));
    }
}

void Activity::give_up_following(const WorkflowLost& lost) {
    leaving = true;
    log().error(lost.what());
    throw ExitRequest{1};
}

Value Activity::read_activity_record() {
    auto read = [&] {
        return m_config.connection().sudo(fmt::format(
            "kubectl get configmaps -n argo  {} -o jsonpath='{{.data.vorl_activity}}'", m_name));
    };
    RunOutput output =
        m_retrier
            ? m_retrier->run(fmt::format("the read of config map {} in namespace argo", m_name),
                             RetryKind::read, read)
            : read();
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
