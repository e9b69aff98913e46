#include "activity/activity.h"
#include "cli/handlers.h"
#include "config/config.h"

namespace vorl::cli {

void process_resume(Config& config) {
    require_activity(config, "resume");
    config.activity().ride_out_failures();
    config.activity().resume();
}

void process_restart(Config& config) {
    require_activity(config, "restart");
    config.activity().ride_out_failures();
    config.activity().restart();
}

}  // namespace vorl::cli
