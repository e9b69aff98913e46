#include "activity/activity.h"

#include <fmt/format.h>

#include <map>

#include "activity/activity_file.h"
#include "activity/workflow_reader.h"
#include "backend/api_interface.h"
#include "config/config.h"
#include "config/definitions.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "logging/pod_logs.h"
#include "support/file_lock.h"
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
    if (m_filename.empty()) {
        return;
    }

    std::optional<ActivityFileContent> content;
    try {
        content = read_activity_file();
    } catch (const CorruptActivityFile&) {
        // Handled below, under the lock.
    }
    if (!content) {
        // Missing or corrupt: made afresh under the lock, after looking
        // again (another process may have made or mended it meanwhile).
        std::optional<FileLock> lock;
        if (!m_dryrun) {
            lock.emplace(m_filename.parent_path() / std::string(STATE_LOCK_FILENAME));
        }
        try {
            content = read_activity_file();
        } catch (const CorruptActivityFile& corrupt) {
            const std::filesystem::path backup = back_up_activity_file(m_filename);
            logger().debug(fmt::format(
                "Activity file {} seems corrupt.\nBacking it up to {} and creating a new one.",
                m_filename.string(), backup.string()));
            logger().debug(corrupt.what());
            m_history.clear();
        }
        if (!content) {
            write_locked();
        }
    }
    if (content) {
        // Checked before anything is refreshed or recorded, so that
        // another activity's file is neither read from the cluster for
        // nor written to.
        if (content->name != m_name) {
            throw ActivityError(fmt::format("{} contains the activity {}, but {} was specified.",
                                            m_filename.string(), content->name, m_name));
        }
        refresh_and_close(std::move(content->states));
    }
}

std::optional<ActivityFileContent> Activity::read_activity_file() {
    // The stamp is taken before the read: should the file change between the
    // two, the next change sees a newer stamp and reads it again.
    const std::optional<FileStamp> stamp = file_stamp(m_filename);
    if (!stamp) {
        return std::nullopt;
    }
    ActivityFileContent content = parse_activity_file(read_bytes(m_filename), m_filename.string());
    m_stamp = stamp;
    return content;
}

bool Activity::reload_if_changed() {
    const std::optional<FileStamp> now = file_stamp(m_filename);
    if (!now || now == m_stamp) {
        return false;
    }
    // Written by another process since this one read or wrote it: its
    // entries count. Statuses this process knows are taken as they are, so
    // that only entries new to it are looked up in the cluster.
    std::map<std::string, std::string> known;
    for (const History::Entry* entry : m_history.sorted()) {
        const Value& fields = entry->second;
        const Value workflow = fields.value("workflow_id", Value());
        const Value status = fields.value("status", Value());
        if (workflow.is_string() && status.is_string()) {
            known[workflow.get<std::string>()] = status.get<std::string>();
        }
    }
    const WorkflowStatusLookup lookup = [this, &known](const std::string& workflow) {
        auto found = known.find(workflow);
        if (found != known.end()) {
            WorkflowStatus status;
            status.phase = found->second;
            return status;
        }
        return get_workflow_status(workflow);
    };
    try {
        std::optional<ActivityFileContent> content = read_activity_file();
        if (!content) {
            return false;
        }
        if (content->name != m_name) {
            throw ActivityError(
                fmt::format("{} now contains the activity {}", m_filename.string(), content->name));
        }
        History loaded;
        loaded.load_states(std::move(content->states), lookup);
        loaded.adopt_own(m_history);
        m_history = std::move(loaded);
        return true;
    } catch (const Error& error) {
        // Changed by hand into something unusable: keep it as a back-up and
        // go on with what this process knows.
        const std::filesystem::path backup = back_up_activity_file(m_filename);
        logger().warning(
            fmt::format("Activity file {} was changed into something unusable ({}); "
                        "kept as {}, rewritten from this process's history.",
                        m_filename.string(), error.what(), backup.string()));
        m_stamp = now;
        return false;
    }
}

void Activity::change_file(const std::function<void()>& change) {
    if (m_dryrun || m_filename.empty()) {
        change();
        return;
    }
    FileLock lock(m_filename.parent_path() / std::string(STATE_LOCK_FILENAME));
    reload_if_changed();
    change();
    write_locked();
}

void Activity::write_locked() {
    if (m_dryrun || m_filename.empty()) {
        return;
    }
    write_activity_file(m_filename, yaml());
    m_stamp = file_stamp(m_filename);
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
    return record_state(request, false);
}

std::string Activity::new_state(const Value& request) {
    return record_state(request, true);
}

std::string Activity::record_state(const Value& request, bool new_entry) {
    std::string key;
    change_file([&] {
        key = m_history.record(request, program_command_line(), state_args(m_config.args()),
                               new_entry);
    });
    return key;
}

void Activity::write_activity_dict() {
    change_file([] {});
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
