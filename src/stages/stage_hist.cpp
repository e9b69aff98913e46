#include "stages/stage_hist.h"

#include <fmt/format.h>

#include "config/definitions.h"
#include "config/errors.h"
#include "support/atomic_file.h"
#include "support/read_file.h"
#include "support/yaml.h"

namespace vorl {

StageHist::StageHist(const std::filesystem::path& state_dir,
                     const std::vector<std::string>& all_stages)
    : m_path(state_dir / std::string(STAGE_HIST_FILENAME)) {
    std::error_code error;
    if (std::filesystem::exists(m_path, error)) {
        load_status();
        return;
    }
    for (const std::string& stage : all_stages) {
        m_status[stage] = Value{{"ran", false}, {"succeeded", false}, {"duration", nullptr}};
    }
    dump_status();
}

void StageHist::load_status() {
    std::string reason;
    std::optional<std::string> text = read_file(m_path, &reason);
    if (!text) {
        throw Error(fmt::format("Unable to read stage history {}: {}", m_path.string(), reason));
    }
    Value file;
    try {
        file = yaml::load(*text);
    } catch (const std::exception& error) {
        throw Error(
            fmt::format("Unable to read stage history {}: {}", m_path.string(), error.what()));
    }
    // A history we cannot make sense of is reported rather than replaced:
    // rewriting it would lose what the earlier runs recorded.
    if (!file.is_object() || !file.contains("status") || !file["status"].is_object() ||
        !file.contains("summary") || !(file["summary"].is_object() || file["summary"].is_null())) {
        throw Error(fmt::format("Stage history {} is not a mapping with 'status' and 'summary'",
                                m_path.string()));
    }
    m_status = file["status"];
    m_summary = file["summary"].is_null() ? Value::object() : file["summary"];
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

void StageHist::dump_status() const {
    write_file_atomically(m_path, yaml_text());
}

void StageHist::update(const std::string& stage, Value ran, Value succeeded, Value duration) {
    m_status[stage] = Value{{"ran", std::move(ran)},
                            {"succeeded", std::move(succeeded)},
                            {"duration", std::move(duration)}};
    dump_status();
}

}  // namespace vorl
