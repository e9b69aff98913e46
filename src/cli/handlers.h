#pragma once

// The subcommand handlers and the start-up steps of the command line, each
// defined in a file of its own in cli/.
#include <string_view>

namespace vorl {
class Config;
}

namespace vorl::cli {

void process_install(Config& config);        // run
void process_activity(Config& config);       // activity
void process_list(Config& config);           // list-stages, ls
void process_resume(Config& config);         // resume
void process_restart(Config& config);        // restart
void process_abort(Config& config);          // abort
void process_list_activity(Config& config);  // list-activities, la
void process_workflow(Config& config);       // workflow

// The checks of the `run` options after the stage selection was validated:
// concurrency, bootprep inputs and their copies, the selected-stage file, the
// free-space warning. Called for `run` only. May end the program with status 1.
void validate_run_options(Config& config);

// The two exit hooks, registered at the end of a full initialization and run
// at program end in reverse order: the end-of-run report first.
void log_state_files(Config& config);
void print_extra_summary(Config& config);

// Ends the program with an error (status 1) when no activity is named: the
// subcommand acts on one.
void require_activity(Config& config, std::string_view subcommand);

// The interrupt menu, run at a safe point after Ctrl-C once start-up is done.
void process_ctrl_c(Config& config);

// SIGTERM or SIGHUP, at a safe point: acts as the menu's disconnect (the log
// followers finish their line and stop, the log says which signal came and
// how to re-connect) and ends the program with status 128 + signal, the
// exit hooks included.
void process_termination(Config& config, int signal);

// Validates the stage options for every subcommand and, for `run`, the run
// options (cli/validate_stages.cpp).
void validate_stages(Config& config);

}  // namespace vorl::cli
