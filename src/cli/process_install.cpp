#include <fmt/format.h>

#include "activity/activity.h"
#include "cli/handlers.h"
#include "config/config.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"
#include "stages/stages.h"
#include "support/console.h"
#include "support/datetime.h"

namespace vorl::cli {

void process_install(Config& config) {
    Activity& activity = config.activity();
    Stages& stages = *config.stages;
    // The name is padded so the label fills the column, but never cut.
    const std::string label = fmt::format("[ACTIVITY: {:<47}]", activity.name());
    const auto start = stages.installer_start();
    config.logger().info(
        fmt::format("{} BEG Install started at {}", label, datetime::format_local_time(start)));

    activity.ride_out_failures();
    activity.create_activity();
    activity.run_stages(false);
    activity.state(Value{{"state", "waiting_admin"}});

    config.logger().info(fmt::format("{} END Completed in {}", label, elapsed_time(start)));
    print_out(fmt::format("----------------\n{}\n----------------\n", stages.get_summary()));
}

}  // namespace vorl::cli
