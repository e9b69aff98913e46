#include <fmt/format.h>

#include "activity/activity.h"
#include "cli/handlers.h"
#include "config/config.h"
#include "logging/install_logger.h"
#include "support/errors.h"

namespace vorl::cli {

void require_activity(Config& config, std::string_view subcommand) {
    if (config.partial_init()) {
        config.logger().error(fmt::format(
            "The '{}' subcommand needs an activity: name it with -a/--activity or VORL_ACTIVITY.",
            subcommand));
        throw ExitRequest{1};
    }
}

void process_abort(Config& config) {
    require_activity(config, "abort");
    if (std::optional<std::string> name = config.activity().abort_activity(false)) {
        if (config.dryrun()) {
            // Only logged: saying it was aborted would pass a rehearsal off
            // as the real thing.
            config.logger().info(
                fmt::format("Dry run: the abort request for activity {} was not sent.", *name));
        } else {
            config.logger().info(fmt::format("Aborted activity {}", *name));
        }
    }
}

}  // namespace vorl::cli
