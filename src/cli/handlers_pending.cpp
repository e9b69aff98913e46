// Stand-ins for the start-up steps that later work builds. Delete a stand-in
// when its real definition lands.
#include "cli/handlers.h"

namespace vorl::cli {

// Until the run options are checked there is nothing to check.
void validate_run_options(Config&) {}

// Until the end-of-run report exists there is nothing to report.
void log_state_files(Config&) {}
void print_extra_summary(Config&) {}

}  // namespace vorl::cli
