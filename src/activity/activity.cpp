#include "activity/activity.h"

#include <fmt/format.h>

#include "activity/activity_file.h"
#include "activity/workflow_reader.h"
#include "backend/api_interface.h"
#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "logging/pod_logs.h"
#include "support/read_file.h"

namespace vorl {

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("activity");
}

std::string read_bytes(const std::filesystem::path& file) {
    std::string reason;
    std::optional<std::string> text = read_file(file, &reason);
    if (!text) {
        throw ActivityError(fmt::format("Unable to read {}: {}", file.string(), reason));
    }
    return std::move(*text);
}

}  // namespace

Activity::Activity(std::filesystem::path filename, std::string name, bool dryrun, Config& config)
    : m_config(config), m_name(std::move(name)), m_filename(std::move(filename)), m_dryrun(dryrun) {
    m_sessions_dir =
        std::filesystem::path(value_text(config.args().value("state_dir", Value()))) / "sessions";

    if (!m_filename.empty() && std::filesystem::exists(m_filename)) {
        std::optional<ActivityFileContent> content;
        try {
            content = parse_activity_file(read_bytes(m_filename), m_filename.string());
        } catch (const CorruptActivityFile& corrupt) {
            const std::filesystem::path backup = back_up_activity_file(m_filename);
            logger().debug(fmt::format(
                "Activity file {} seems corrupt.\nBacking it up to {} and creating a new one.",
                m_filename.string(), backup.string()));
            logger().debug(corrupt.what());
            m_history.clear();
            write_activity_dict();
        }
        if (content) {
            // Checked before anything is refreshed or recorded, so that
            // another activity's file is neither read from the cluster for
            // nor written to.
            if (content->name != m_name) {
                throw ActivityError(
                    fmt::format("{} contains the activity {}, but {} was specified.",
                                m_filename.string(), content->name, m_name));
            }
            refresh_and_close(std::move(content->states));
        }
    } else {
        write_activity_dict();
    }
}

Activity::~Activity() {
    // Followers use the pod log follower, which goes before them.
    collect_procs();
}

void Activity::load_activity_dict(const std::filesystem::path& filename) {
    if (filename.empty() || !std::filesystem::exists(filename)) {
        return;
    }
    ActivityFileContent content = parse_activity_file(read_bytes(filename), filename.string());
    m_filename = filename;
    m_name = content.name;
    refresh_and_close(std::move(content.states));
}

void Activity::refresh_and_close(Value states) {
    try {
        m_history.load_states(std::move(states), [this](const std::string& workflow) {
            return get_workflow_status(workflow);
        });
    } catch (const StateError&) {
        throw;
    } catch (const ActivityError&) {
        throw;
    } catch (const Error& error) {
        throw ActivityError(fmt::format("{}: {}", m_filename.string(), error.what()));
    }

    // A run that was stopped while its last stage ran leaves that stage's
    // entry last; once the workflow has finished, close the history at the
    // workflow's finish time.
    const auto* last = m_history.last();
    if (last == nullptr) {
        return;
    }
    auto workflow = last->second.find("workflow_id");
    if (workflow == last->second.end() || !workflow->is_string() ||
        workflow->get_ref<const std::string&>().empty()) {
        return;
    }
    const WorkflowStatus status = get_workflow_status(workflow->get<std::string>());
    const char* closing_state = status.phase == "Succeeded" ? "waiting_admin"
                                : status.phase == "Failed"  ? "debug"
                                                            : nullptr;
    if (closing_state != nullptr) {
        Value request = Value::object();
        request["timestamp"] = status.finished_at ? Value(*status.finished_at) : Value();
        request["state"] = closing_state;
        request["create"] = true;
        state(request);
    }
}

std::string Activity::state(const Value& request) {
    auto [key, entry] =
        m_history.prepare(request, program_command_line(), state_args(m_config.args()));
    m_history.store(key, std::move(entry));
    write_activity_dict();
    return key;
}

void Activity::write_activity_dict() {
    if (m_dryrun || m_filename.empty()) {
        return;
    }
    write_activity_file(m_filename, yaml());
}

Value Activity::get_dict() const {
    return m_history.document(m_name);
}

std::string Activity::yaml() {
    return render_activity_file(m_history, m_name);
}

std::optional<Value> Activity::get_workflow(const std::string& workflow) {
    return read_workflow(m_config.connection(), workflow);
}

WorkflowStatus Activity::get_workflow_status(const std::string& workflow) {
    return read_workflow_status(m_config.connection(), workflow);
}

}  // namespace vorl
