// Stand-ins for the handlers and start-up steps that later work builds. Each
// handler ends the program with a clear error and status 1, never a silent
// success. Delete a stand-in when its real definition lands.
#include <fmt/format.h>

#include "cli/handlers.h"
#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"

namespace vorl::cli {

namespace {

[[noreturn]] void not_available(Config& config, const char* subcommand) {
    config.logger().error(
        fmt::format("The '{}' subcommand is not available in this build", subcommand));
    throw ExitRequest{1};
}

}  // namespace

void process_resume(Config& config) {
    not_available(config, "resume");
}
void process_restart(Config& config) {
    not_available(config, "restart");
}

// Until the interrupt menu exists, Ctrl-C ends the program as it would
// without a handler, but through an exit request so the exit hooks run.
void process_ctrl_c(Config&) {
    throw ExitRequest{130};
}

}  // namespace vorl::cli
