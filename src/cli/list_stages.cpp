#include <algorithm>

#include "activity/report.h"
#include "cli/handlers.h"
#include "cli/output_format.h"
#include "config/config.h"
#include "config/errors.h"
#include "stages/stages.h"
#include "support/console.h"
#include "support/table.h"

namespace vorl::cli {

namespace {

// The summary entries under snake_case keys ("command line" becomes
// command_line); `ran_stages` stays hidden, as in the table's summary.
Value summary_document(const Value& summary) {
    Value out = Value::object();
    if (!summary.is_object()) {
        return out;
    }
    for (const auto& [key, value] : summary.items()) {
        if (key == "ran_stages") {
            continue;
        }
        std::string name = key;
        std::replace(name.begin(), name.end(), ' ', '_');
        out[name] = value;
    }
    return out;
}

void print_stages_document(Config& config, OutputFormat format) {
    Value stages = Value::array();
    Value document = Value::object();
    if (config.partial_init()) {
        for (const StageInfo& stage : stage_catalogue()) {
            Value item = Value::object();
            item["stage"] = std::string(stage.name);
            item["description"] = std::string(stage.description);
            stages.push_back(std::move(item));
        }
        document["stages"] = std::move(stages);
        print_document(document, format);
        return;
    }
    Stages& selection = *config.stages;
    const std::string activity = value_text(config.args().value("activity", Value()));
    // The table's Usual column: the stage's usual duration, null without one.
    const StageEstimates& estimates = selection.estimates(config.base_dir());
    for (const Value& record : selection.get_stage_status(activity)) {
        Value item = Value::object();
        item["stage"] = record.value("stage", Value());
        item["description"] = record.value("description", Value());
        item["status"] = record.value("ran", Value());
        // The table shows N/A for a stage without a recorded duration.
        const Value duration = record.value("duration", Value());
        add_duration(item, "duration", duration.is_null() ? Value("N/A") : duration);
        auto usual = estimates.find(value_text(item["stage"]));
        if (usual != estimates.end()) {
            add_duration(item, "usual", static_cast<std::int64_t>(usual->second.count()));
        } else {
            item["usual_seconds"] = nullptr;
            item["usual"] = nullptr;
        }
        stages.push_back(std::move(item));
    }
    document["activity"] = activity;
    document["stages"] = std::move(stages);
    // As the table's summary: read again from the file.
    selection.stage_hist().load_status();
    document["summary"] = summary_document(selection.stage_hist().summary());
    print_document(document, format);
}

}  // namespace

void process_list(Config& config) {
    const OutputFormat format = output_format(config.args());
    if (format != OutputFormat::Text) {
        print_stages_document(config, format);
        return;
    }
    if (config.partial_init()) {
        // Without an activity there is no history to show: only the stages
        // and what they do. The stage history made in /tmp is not needed for
        // that, so a broken file there does not stop the listing.
        std::vector<StageInfo> catalogue = stage_catalogue();
        std::string table;
        try {
            table = Stages(catalogue, "/tmp").get(true, false);
        } catch (const Error&) {
            std::vector<table::Row> rows;
            for (const StageInfo& stage : catalogue) {
                rows.push_back({std::string(stage.name), std::string(stage.description)});
            }
            table = table::render_framed({"Stage", "Description"}, rows);
        }
        print_out(table + "\n");
        return;
    }
    Stages& stages = *config.stages;
    stages.estimates(config.base_dir());
    print_out(stages.get(true, true) + "\n");
    std::string summary = stages.get_summary(true);
    if (!summary.empty()) {
        print_out(summary + "\n");
    }
}

}  // namespace vorl::cli
