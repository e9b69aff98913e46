/*
 * Passes the state directory and the begin, end, run and skip stage arguments to the run's Stages
 * for checking, then checks the run options for the process_install handler.
 */
#include "cli/handlers.h"
#include "config/config.h"
#include "stages/stages.h"

namespace vorl::cli {

void validate_stages(Config& config) {
    const Value& args = config.args();
    auto get = [&args](const char* key) { return args.value(key, Value()); };
    config.stages->validate(value_text(get("state_dir")), get("begin_stage"), get("end_stage"),
                            get("run_stages"), get("skip_stages"));
    if (get("func") == "process_install") {
        validate_run_options(config);
    }
}

}  // namespace vorl::cli
