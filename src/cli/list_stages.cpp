#include "cli/handlers.h"
#include "config/config.h"
#include "config/errors.h"
#include "stages/stages.h"
#include "support/console.h"
#include "support/table.h"

namespace vorl::cli {

void process_list(Config& config) {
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
