#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/value.h"

namespace vorl {

// The stage history file `stage_hist.yaml` in the activity's state directory:
// for every stage whether it ran, whether it succeeded and how long it took,
// plus the summary entries of the last run. Both mappings are mirrored whole
// to the file on every change; the file keeps its own key order.
class StageHist {
public:
    // Loads the file when it exists; otherwise makes one not-run entry per
    // stage and writes the file at once. Throws Error when the file exists
    // but is not a usable history.
    StageHist(const std::filesystem::path& state_dir, const std::vector<std::string>& all_stages);

    // Reads the file again, replacing both mappings.
    void load_status();

    // Writes both mappings to the file, replacing its content.
    void dump_status() const;

    // Replaces the entry of `stage` (or adds it at the end) and writes the file.
    void update(const std::string& stage, Value ran = false, Value succeeded = false,
                Value duration = nullptr);

    const std::filesystem::path& path() const { return m_path; }
    const Value& status() const { return m_status; }
    Value& summary() { return m_summary; }
    const Value& summary() const { return m_summary; }

    // The text dump_status writes.
    std::string yaml_text() const;

private:
    std::filesystem::path m_path;
    Value m_status = Value::object();
    Value m_summary = Value::object();
};

}  // namespace vorl
