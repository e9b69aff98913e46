#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/definitions.h"
#include "stages/stage_estimates.h"
#include "stages/stage_hist.h"
#include "support/value.h"

namespace vorl {

// The stage engine's bookkeeping: a private copy of the stage catalogue, the
// selection of stages for this run, their history and the install summary.
class Stages {
public:
    // Makes the history in `state_dir` (creating its file when missing) and
    // sets the summary entry `command line` to the program's arguments.
    Stages(const std::vector<StageInfo>& stage_dict, const std::filesystem::path& state_dir);

    // Resolves the selection from the `run` options (each null, a name, or
    // for the last two a list of names). Logs every problem, then prints the
    // stage table and ends the program with status 1. Stages named by
    // `skip_stages` are recorded as skipped first.
    void validate(const std::filesystem::path& state_dir, const Value& begin_stage,
                  const Value& end_stage, const Value& run_stages, const Value& skip_stages);

    // The stages a run executes: the selection in catalogue order, from
    // `start_at` on when that is set.
    const std::vector<std::string>& stages();

    std::optional<std::string> start_at;

    // The stages this process set out to run: the first run list that was
    // not empty. It stays when a session's stages replace the selection,
    // so the status line numbers a stage within the whole run.
    const std::vector<std::string>& run_plan();

    // Replaces the selection as given (resume, restart).
    void set_stages(std::vector<std::string> stages);

    // All stage names, or only the selection.
    std::vector<std::string> get_list(bool all_stages = true) const;

    // The stage table: "Stage", with `long_` "Description", with `status`
    // "Status" and "Duration", and "Usual" when estimates() was asked and
    // found at least one. Framed, left-aligned, no final line end.
    std::string get(bool long_ = false, bool status = false) const;

    // "Succeeded", "Failed", "N/A", or the text the history holds.
    std::string run_status(const std::string& stage) const;

    // One record per catalogue stage: stage, description, ran (the status
    // text), succeeded, duration.
    Value get_stage_status(const std::string& activity) const;

    void set_summary(const std::string& key, Value value);

    // "Install Summary" and one "{key}: {value}" line per summary entry;
    // empty text for an empty summary. With `load` the file is read first.
    std::string get_summary(bool load = false);

    void set_skipped(const std::vector<std::string>& stages);
    void set_paused(const std::string& stage);
    void reset();
    bool abortable(const std::string& stage) const;

    std::filesystem::path stage_hist_file() const { return m_stage_hist.path(); }
    std::string beginStage() const;
    std::string endStage() const;

    StageHist& stage_hist() { return m_stage_hist; }

    // How long each stage usually takes (stage_estimates.h), learnt on first
    // use from this history and those of the activities beside `base_dir`.
    const StageEstimates& estimates(const std::filesystem::path& base_dir);
    std::chrono::system_clock::time_point installer_start() const { return m_installer_start; }
    const std::map<std::string, int>& stage_enum() const { return m_stage_enum; }
    const std::vector<StageInfo>& stage_dict() const { return m_stage_dict; }

private:
    std::vector<StageInfo> m_stage_dict;
    std::vector<std::string> m_all_stages;
    std::vector<std::string> m_selection;
    std::vector<std::string> m_run_list;
    std::vector<std::string> m_run_plan;
    std::chrono::system_clock::time_point m_installer_start;
    StageHist m_stage_hist;
    std::map<std::string, int> m_stage_enum;
    std::optional<StageEstimates> m_estimates;
};

// The catalogue as a vector, the usual argument of the Stages constructor.
std::vector<StageInfo> stage_catalogue();

// The two-column stage list (name, description) for the help of `run`.
std::string get_stage_help();

}  // namespace vorl
