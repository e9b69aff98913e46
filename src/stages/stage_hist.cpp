#include "stages/stage_hist.h"

#include <fmt/format.h>

#include "config/definitions.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "support/atomic_file.h"
#include "support/read_file.h"
#include "yaml/yaml.h"

namespace vorl {

StageHist::StageHist(const std::filesystem::path& state_dir,
                     const std::vector<std::string>& all_stages)
    : m_path(state_dir / std::string(STAGE_HIST_FILENAME)),
      m_lock_path(state_dir / std::string(STATE_LOCK_FILENAME)) {
    std::error_code error;
    if (std::filesystem::exists(m_path, error)) {
        load_status();
        return;
    }
    FileLock lock(m_lock_path);
    // Another process may have made it meanwhile.
    if (std::filesystem::exists(m_path, error)) {
        load_status();
        return;
    }
    for (const std::string& stage : all_stages) {
        m_status[stage] = Value{{"ran", false}, {"succeeded", false}, {"duration", nullptr}};
    }
    write_file_atomically(m_path, yaml_text());
    m_stamp = file_stamp(m_path);
}

bool StageHist::read_file_into_memory(bool throw_on_error, bool keep_pending) {
    // The stamp is taken before the read: should the file change between the
    // two, the next change sees a newer stamp and reads it again.
    const std::optional<FileStamp> stamp = file_stamp(m_path);
    std::string reason;
    std::optional<std::string> text = read_file(m_path, &reason);
    if (!text) {
        if (throw_on_error) {
            throw Error(
                fmt::format("Unable to read stage history {}: {}", m_path.string(), reason));
        }
        return false;
    }
    Value file;
    try {
        file = yaml::load(*text);
    } catch (const std::exception& error) {
        if (throw_on_error) {
            throw Error(
                fmt::format("Unable to read stage history {}: {}", m_path.string(), error.what()));
        }
        return false;
    }
    // A history we cannot make sense of is reported rather than replaced:
    // rewriting it would lose what the earlier runs recorded.
    if (!file.is_object() || !file.contains("status") || !file["status"].is_object() ||
        !file.contains("summary") || !(file["summary"].is_object() || file["summary"].is_null())) {
        if (throw_on_error) {
            throw Error(fmt::format("Stage history {} is not a mapping with 'status' and 'summary'",
                                    m_path.string()));
        }
        return false;
    }
    Value summary = file["summary"].is_null() ? Value::object() : std::move(file["summary"]);
    if (keep_pending) {
        for (const std::string& key : m_pending_summary) {
            summary[key] = m_summary[key];
        }
    } else {
        m_pending_summary.clear();
    }
    m_status = std::move(file["status"]);
    m_summary = std::move(summary);
    m_stamp = stamp;
    return true;
}

void StageHist::load_status() {
    read_file_into_memory(true, false);
}

std::string StageHist::yaml_text() const {
    Value file = Value::object();
    file["status"] = m_status;
    file["summary"] = m_summary;
    yaml::DumpOptions options;
    options.indent = 2;
    options.sort_keys = false;
    return yaml::dump(file, options);
}

void StageHist::change_file(const std::function<void()>& change) {
    FileLock lock(m_lock_path);
    const std::optional<FileStamp> now = file_stamp(m_path);
    if (now && now != m_stamp) {
        // Written by another process since: its entries count. A file that
        // has become unreadable is replaced by what this process knows,
        // after keeping it as a numbered copy (stage_hist.yaml.0, ...) so
        // that nothing of what it held is lost.
        if (!read_file_into_memory(false, true)) {
            const std::filesystem::path copy = keep_numbered_copy(m_path);
            logging::get_install_logger("stages").warning(fmt::format(
                "Stage history {} was changed into something unusable; kept as {}, rewritten "
                "from this process's history.",
                m_path.string(), copy.string()));
        }
    }
    change();
    write_file_atomically(m_path, yaml_text());
    m_stamp = file_stamp(m_path);
    m_pending_summary.clear();
}

void StageHist::dump_status() {
    change_file([] {});
}

void StageHist::update(const std::string& stage, Value ran, Value succeeded, Value duration) {
    Value entry{{"ran", std::move(ran)},
                {"succeeded", std::move(succeeded)},
                {"duration", std::move(duration)}};
    change_file([&] { m_status[stage] = std::move(entry); });
}

void StageHist::set_summary(const std::string& key, Value value) {
    m_summary[key] = std::move(value);
    m_pending_summary.insert(key);
}

}  // namespace vorl
