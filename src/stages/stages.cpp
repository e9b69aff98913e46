/*
 * Keeps this process's view of the stages and stores it through StageHist. The constructor copies
 * the catalogue, starts with every stage selected and makes the history. validate turns the run
 * options into m_selection. stages() then builds m_run_list from it on first use, and the first
 * non-empty list also becomes m_run_plan. validate and set_stages clear m_run_list, so the next
 * stages() call rebuilds it. The tables, statuses and summary are read from the history's two
 * mappings; set_skipped, set_paused and reset write the file through StageHist::update.
 */
#include "stages/stages.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"
#include "support/console.h"
#include "support/table.h"

namespace vorl {

namespace {

// Every message of this file goes to the "stages" install logger.
logging::Logger& log() {
    return logging::get_install_logger("stages");
}

// Null and the empty text both count as not given, so a begin stage of "" falls back to the first
// catalogue stage, as if it were absent.
bool is_given(const Value& value) {
    return !value.is_null() && !(value.is_string() && value.get<std::string>().empty());
}

// A summary value as the summary shows it.
std::string summary_text(const Value& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Booleans and null are spelt True, False and None; anything else that is not text goes
    // through dump_value.
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    if (value.is_null()) {
        return "None";
    }
    return dump_value(value);
}

// Renders names for the debug log, for example ['a', 'b']; no names give "[]".
std::string python_list(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += fmt::format("{}'{}'", i == 0 ? "" : ", ", names[i]);
    }
    return text + "]";
}

}  // namespace

std::vector<StageInfo> stage_catalogue() {
    return {STAGE_DICT.begin(), STAGE_DICT.end()};
}

std::string get_stage_help() {
    std::vector<table::Row> rows;
    for (const StageInfo& stage : STAGE_DICT) {
        rows.push_back({std::string(stage.name), std::string(stage.description)});
    }
    return table::render_frameless(rows);
}

// The initialisers depend on the member declaration order: m_all_stages is built before
// m_selection and m_stage_hist, which both read it.
Stages::Stages(const std::vector<StageInfo>& stage_dict, const std::filesystem::path& state_dir)
    : m_stage_dict(stage_dict),
      m_all_stages([&] {
          std::vector<std::string> names;
          for (const StageInfo& stage : stage_dict) {
              names.emplace_back(stage.name);
          }
          return names;
      }()),
      m_selection(m_all_stages),
      m_installer_start(std::chrono::system_clock::now()),
      m_stage_hist(state_dir, m_all_stages) {
    // The indices come from the global STAGE_DICT, not from the stage_dict argument.
    for (std::size_t i = 0; i < STAGE_DICT.size(); ++i) {
        m_stage_enum[std::string(STAGE_DICT[i].name)] = static_cast<int>(i);
    }
    // Held in memory only; it reaches the file with the history's next write, for example through
    // set_skipped in validate.
    set_summary("command line", program_command_line());
}

void Stages::validate(const std::filesystem::path& state_dir, const Value& begin_stage,
                      const Value& end_stage, const Value& run_stages, const Value& skip_stages) {
    (void)state_dir;  // the history already lives there
    // The position of a name in catalogue order, or nothing for an unknown name.
    auto index_of = [this](const std::string& name) -> std::optional<std::size_t> {
        auto found = std::find(m_all_stages.begin(), m_all_stages.end(), name);
        if (found == m_all_stages.end()) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(found - m_all_stages.begin());
    };
    // Problems are collected rather than thrown, so every bad option is logged before the single
    // exit below.
    bool errors = false;
    auto error = [&errors](const std::string& message) {
        log().error(message);
        errors = true;
    };

    std::vector<std::string> run_names;
    // A missing run list counts as an empty list; any other non-array value is reported below.
    bool run_stages_is_list = run_stages.is_array() || run_stages.is_null();
    if (run_stages.is_array()) {
        for (const Value& name : run_stages) {
            run_names.push_back(value_text(name));
        }
    }
    // The conflict needs at least one run name, so an empty run list may be given together with -b
    // or -e.
    if ((is_given(begin_stage) || is_given(end_stage)) && !run_names.empty()) {
        error("argument -r/--run-stages: not allowed with -b/--begin-stage or -e/--end-stage");
    }
    std::string begin = is_given(begin_stage) ? value_text(begin_stage) : m_all_stages.front();
    std::string end = is_given(end_stage) ? value_text(end_stage) : m_all_stages.back();
    if (!index_of(begin)) {
        error(fmt::format("invalid stage ({}) found in --begin-stage", begin));
    }
    if (!index_of(end)) {
        error(fmt::format("invalid stage ({}) found in --end-stage.", end));
    }
    if (!run_stages_is_list) {
        // Only an input file can give a single text here; lists are meant.
        error(fmt::format("argument -r/--run-stages: expected a list of stage names, not ({})",
                          value_text(run_stages)));
    }
    for (const std::string& name : run_names) {
        if (!index_of(name)) {
            error(fmt::format("invalid stage ({}) found in --run-stages", name));
        }
    }
    // A run list overrides begin and end with its lowest and highest catalogue positions. With a
    // catalogue a,b,c,d, the list [c, a] gives begin a and end c, although only a and c are
    // selected below.
    if (!run_names.empty()) {
        std::optional<std::size_t> first;
        std::optional<std::size_t> last;
        for (const std::string& name : run_names) {
            if (std::optional<std::size_t> index = index_of(name)) {
                first = first ? std::min(*first, *index) : *index;
                last = last ? std::max(*last, *index) : *index;
            }
        }
        if (first) {
            begin = m_all_stages[*first];
            end = m_all_stages[*last];
        }
    }

    std::vector<std::string> skip_names;
    // A skip value that is neither null nor a list ends the program at once, without printing the
    // stage table, and errors already logged are not followed by it.
    if (!skip_stages.is_null()) {
        if (!skip_stages.is_array()) {
            print_out("'-s/--skip-stages' argument should be a list\n");
            throw ExitRequest{1};
        }
        for (const Value& name : skip_stages) {
            skip_names.push_back(value_text(name));
        }
    }
    for (const std::string& name : skip_names) {
        if (!index_of(name)) {
            error(fmt::format("invalid stage ({}) found in --skip-stages", name));
        }
    }
    // Recorded before the errors are acted on, unknown names included (they
    // go at the end of the history); the stage tables list catalogue stages
    // only, so such an entry shows nowhere but in the file.
    set_skipped(skip_names);

    // Exit status 1 comes after the long stage table without status columns.
    if (errors) {
        print_out("\nAll stages must be one of the following:\n" + get(true, false) + "\n");
        throw ExitRequest{1};
    }

    auto skipped = [&skip_names](const std::string& name) {
        return std::find(skip_names.begin(), skip_names.end(), name) != skip_names.end();
    };
    std::vector<std::string> selection;
    // Both names are known here, since an unknown one set errors and ended the program above.
    std::size_t begin_index = *index_of(begin);
    std::size_t end_index = *index_of(end);
    for (std::size_t i = 0; i < m_all_stages.size(); ++i) {
        const std::string& name = m_all_stages[i];
        // With a catalogue a,b,c,d, begin b, end d and skip [c], the selection is [b, d]; with run
        // names only those names count, in catalogue order, minus skipped ones.
        bool wanted = run_names.empty()
                          ? i >= begin_index && i <= end_index
                          : std::find(run_names.begin(), run_names.end(), name) != run_names.end();
        if (wanted && !skipped(name)) {
            selection.push_back(name);
        }
    }
    m_selection = selection;
    // Cleared so that the next stages() call rebuilds the run list from the new selection.
    m_run_list.clear();
    log().debug("stages=" + python_list(m_selection));
    log().debug(fmt::format("(begin,end)_idx = ({},{})", begin_index, end_index));
}

const std::vector<std::string>& Stages::stages() {
    if (m_run_list.empty()) {
        // An unset or empty start_at starts at once. A start_at naming no catalogue stage leaves
        // the list empty, and it is then rebuilt on every call.
        bool started = !start_at.has_value() || start_at->empty();
        for (const std::string& name : m_all_stages) {
            if (!started && name == *start_at) {
                started = true;
            }
            if (started &&
                std::find(m_selection.begin(), m_selection.end(), name) != m_selection.end()) {
                m_run_list.push_back(name);
            }
        }
    }
    // Only the first non-empty run list is kept as the plan; later selections change m_run_list
    // but not this.
    if (m_run_plan.empty()) {
        m_run_plan = m_run_list;
    }
    return m_run_list;
}

const std::vector<std::string>& Stages::run_plan() {
    if (m_run_plan.empty()) {
        stages();
    }
    return m_run_plan;
}

void Stages::set_stages(std::vector<std::string> stages) {
    m_selection = std::move(stages);
    m_run_list.clear();
}

std::vector<std::string> Stages::get_list(bool all_stages) const {
    return all_stages ? m_all_stages : m_selection;
}

std::string Stages::get(bool long_, bool status) const {
    std::vector<std::string> headings = {"Stage"};
    if (long_) {
        headings.emplace_back("Description");
    }
    // The Usual column appears only once estimates() has been called and found at least one stage.
    const bool usual = status && m_estimates && !m_estimates->empty();
    if (status) {
        headings.emplace_back("Status");
        headings.emplace_back("Duration");
    }
    if (usual) {
        headings.emplace_back("Usual");
    }
    std::vector<std::vector<std::string>> rows;
    for (const StageInfo& stage : m_stage_dict) {
        std::vector<std::string> row = {std::string(stage.name)};
        if (long_) {
            row.emplace_back(stage.description);
        }
        if (status) {
            const std::string name(stage.name);
            row.push_back(run_status(name));
            // A stage missing from the history, or whose entry is not a mapping, shows "N/A" for
            // its duration.
            const Value& entry = m_stage_hist.status().value(name, Value());
            Value duration = entry.is_object() ? entry.value("duration", Value()) : Value();
            row.push_back(duration.is_null() ? "N/A" : value_text(duration));
        }
        if (usual) {
            auto found = m_estimates->find(stage.name);
            row.push_back(found == m_estimates->end()
                              ? std::string("N/A")
                              : format_duration(static_cast<long>(found->second.count())));
        }
        rows.push_back(std::move(row));
    }
    return table::render_framed(headings, rows);
}

// Computed once; later calls return the cached result whatever base_dir they pass.
const StageEstimates& Stages::estimates(const std::filesystem::path& base_dir) {
    if (!m_estimates) {
        m_estimates = estimate_stages(stage_histories(base_dir, m_stage_hist.path()));
    }
    return *m_estimates;
}

// A true ran with succeeded true or false gives "Succeeded" or "Failed". A ran text, such as
// "Skipped" from set_skipped, is shown as it is. With ran false or null, a succeeded text, such as
// "Paused" from set_paused, is shown.
std::string Stages::run_status(const std::string& stage) const {
    const Value& entry = m_stage_hist.status().value(stage, Value());
    if (!entry.is_object()) {
        return "N/A";
    }
    Value ran = entry.value("ran", Value());
    Value succeeded = entry.value("succeeded", Value());
    if (ran == true) {
        if (succeeded == true) {
            return "Succeeded";
        }
        if (succeeded == false) {
            return "Failed";
        }
        return "N/A";
    }
    if (ran.is_string()) {
        return ran.get<std::string>();
    }
    if ((ran == false || ran.is_null()) && succeeded.is_string()) {
        return succeeded.get<std::string>();
    }
    return "N/A";
}

Value Stages::get_stage_status(const std::string& activity) const {
    (void)activity;
    Value records = Value::array();
    for (const StageInfo& stage : m_stage_dict) {
        const std::string name(stage.name);
        const Value& entry = m_stage_hist.status().value(name, Value());
        records.push_back(Value{
            {"stage", name},
            {"description", std::string(stage.description)},
            {"ran", run_status(name)},
            {"succeeded", entry.is_object() ? entry.value("succeeded", Value()) : Value()},
            {"duration", entry.is_object() ? entry.value("duration", Value()) : Value()},
        });
    }
    return records;
}

void Stages::set_summary(const std::string& key, Value value) {
    m_stage_hist.set_summary(key, std::move(value));
}

// Reloading replaces the in-memory summary with the file's, including entries set since the last
// write.
std::string Stages::get_summary(bool load) {
    if (load) {
        m_stage_hist.load_status();
    }
    std::string text;
    for (const auto& [key, value] : m_stage_hist.summary().items()) {
        // The ran_stages entry is kept in the file but never shown.
        if (key == "ran_stages") {
            continue;
        }
        std::string shown = key;
        // Underscores turn into blanks, so a key end_time prints as "end time: …".
        std::replace(shown.begin(), shown.end(), '_', ' ');
        text += fmt::format("\n{}: {}", shown, summary_text(value));
    }
    // An empty summary, or one holding only ran_stages, gives empty text, not a bare heading.
    return text.empty() ? text : "Install Summary" + text;
}

// Each stage is a separate locked read-and-write of the history file.
void Stages::set_skipped(const std::vector<std::string>& stages) {
    for (const std::string& stage : stages) {
        m_stage_hist.update(stage, "Skipped", "Skipped", "N/A");
    }
}

void Stages::set_paused(const std::string& stage) {
    // ran false with succeeded "Paused" makes run_status report "Paused".
    m_stage_hist.update(stage, false, "Paused", nullptr);
}

void Stages::reset() {
    // Writes the file once per catalogue stage, leaving every entry not run, not succeeded and
    // without duration.
    for (const std::string& stage : m_all_stages) {
        m_stage_hist.update(stage, false, false, nullptr);
    }
}

bool Stages::abortable(const std::string& stage) const {
    // Every stage is abortable unless it is listed in NOABORT_STAGES.
    return std::find(NOABORT_STAGES.begin(), NOABORT_STAGES.end(), stage) == NOABORT_STAGES.end();
}

std::string Stages::beginStage() const {
    // Gives empty text when nothing is selected; otherwise the first stage in catalogue order.
    return m_selection.empty() ? std::string() : m_selection.front();
}

std::string Stages::endStage() const {
    return m_selection.empty() ? std::string() : m_selection.back();
}

}  // namespace vorl
