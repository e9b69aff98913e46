#include "activity/activity.h"
#include "cli/handlers.h"
#include "config/config.h"
#include "support/console.h"

namespace vorl::cli {

void process_workflow(Config& config) {
    print_out(config.activity().workflow_info() + "\n");
}

}  // namespace vorl::cli
