#include <fmt/format.h>

#include <ctime>

#include "activity/activity.h"
#include "cli/handlers.h"
#include "config/config.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"
#include "stages/stages.h"
#include "support/console.h"

namespace vorl::cli {

namespace {

std::string local_time_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            when - std::chrono::system_clock::from_time_t(seconds))
                            .count();
    std::string text =
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (micros != 0) {
        text += fmt::format(".{:06}", micros);
    }
    return text;
}

}  // namespace

void process_install(Config& config) {
    Activity& activity = config.activity();
    Stages& stages = *config.stages;
    // The name is padded so the label fills the column, but never cut.
    const std::string label = fmt::format("[ACTIVITY: {:<47}]", activity.name());
    const auto start = stages.installer_start();
    config.logger().info(
        fmt::format("{} BEG Install started at {}", label, local_time_text(start)));

    activity.create_activity();
    activity.run_stages(false);
    activity.state(Value{{"state", "waiting_admin"}});

    config.logger().info(fmt::format("{} END Completed in {}", label, elapsed_time(start)));
    print_out(fmt::format("----------------\n{}\n----------------\n", stages.get_summary()));
}

}  // namespace vorl::cli
