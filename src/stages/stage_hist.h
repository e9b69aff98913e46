#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/file_lock.h"
#include "support/value.h"

namespace vorl {

// The stage history file `stage_hist.yaml` in the activity's state directory:
// for every stage whether it ran, whether it succeeded and how long it took,
// plus the summary entries of the last run. The file keeps its own key order.
//
// Another process on the same activity may write the file too (an
// annotation, a second terminal). Every change therefore happens under the
// state directory's lock, on the file as it is then: it is read again when
// another process has written it since, this process's change (the one stage
// entry, the summary entries set since the last write) is applied to it, and
// the result is written. Nothing another process recorded is lost.
class StageHist {
public:
    // Loads the file when it exists; otherwise makes one not-run entry per
    // stage and writes the file at once. Throws Error when the file exists
    // but is not a usable history.
    StageHist(const std::filesystem::path& state_dir, const std::vector<std::string>& all_stages);

    // Reads the file again, replacing both mappings (summary entries set
    // since the last write included).
    void load_status();

    // Writes both mappings to the file (with whatever another process
    // recorded since, see above).
    void dump_status();

    // Replaces the entry of `stage` (or adds it at the end) and writes the file.
    void update(const std::string& stage, Value ran = false, Value succeeded = false,
                Value duration = nullptr);

    // Sets a summary entry in memory; it reaches the file with the next write.
    void set_summary(const std::string& key, Value value);

    const std::filesystem::path& path() const { return m_path; }
    const Value& status() const { return m_status; }
    const Value& summary() const { return m_summary; }

    // The text dump_status writes.
    std::string yaml_text() const;

private:
    // Under the lock: brings memory up to the file, applies `change`, writes.
    void change_file(const std::function<void()>& change);
    // Reads the file into memory; false (memory unchanged) when it is
    // missing or not a usable history. With `keep_pending` the summary
    // entries set since the last write stay as set.
    bool read_file_into_memory(bool throw_on_error, bool keep_pending);

    std::filesystem::path m_path;
    std::filesystem::path m_lock_path;
    Value m_status = Value::object();
    Value m_summary = Value::object();
    // Summary keys set since the last write: this process's own.
    std::set<std::string> m_pending_summary;
    // The version of the file that memory holds (read or written last).
    std::optional<FileStamp> m_stamp;
};

}  // namespace vorl
