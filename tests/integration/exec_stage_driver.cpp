// Executes one stage the way the session follower of `vorl run` does, for
// tests/integration/test_exec_stage.py and bench/monitor_followers.py, until
// `run` itself calls exec_stage:
//
//   exec_stage_driver STATE_DIR LOG_DIR ACTIVITY WORKFLOW SESSION STAGE [FUNC [COMMENT...]]
//
// Sets up the install logger as start-up does (LOG_DIR/<timestamp>/install.log,
// console at info level on standard error), makes the run configuration for
// ACTIVITY with the stage history in STATE_DIR, claims the activity as its
// follower (for the FUNC of run, resume and restart), and runs exec_stage. FUNC is
// the subcommand's handler name (default process_install). Exits with the
// status exec_stage asked for (0 when it returned), after a line with its
// peak resident memory on standard output.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "activity/stage_execution.h"
#include "config/config.h"
#include "config/definitions.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "stages/stages.h"

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: %s STATE_DIR LOG_DIR ACTIVITY WORKFLOW SESSION STAGE [FUNC "
                     "[COMMENT...]]\n",
                     argv[0]);
        return 2;
    }
    using namespace vorl;
    set_program_arguments(std::vector<std::string>(argv, argv + argc));
    Value comment = nullptr;
    if (argc > 8) {
        comment = Value::array();
        for (int i = 8; i < argc; ++i) {
            comment.push_back(argv[i]);
        }
    }
    int status = 0;
    try {
        Config config;
        config.set_args(Value{{"activity", argv[3]},
                              {"state_dir", argv[1]},
                              {"log_dir", argv[2]},
                              {"dryrun", false},
                              {"comment", comment},
                              {"func", argc > 7 ? argv[7] : "process_install"}});
        logging::shorten_log_status();
        logging::addLoggingLevel("DRYRUN", logging::DRYRUN);
        logging::addLoggingLevel("TRACE", logging::TRACE);
        logging::install_logger_file_init(argv[2], config.timestamp(), false);
        logging::install_logger_stream_init(logging::INFO, false);
        // As start-up does for the subcommands that follow a run.
        const std::string func = argc > 7 ? argv[7] : "process_install";
        if (func == "process_install" || func == "process_resume" || func == "process_restart") {
            config.claim_following();
        }
        config.stages = std::make_unique<Stages>(stage_catalogue(), argv[1]);
        exec_stage(config, argv[4], argv[5], argv[6]);
    } catch (const ExitRequest& exit) {
        status = exit.status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "exec_stage_driver: %s\n", error.what());
        status = 3;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kb=%ld\n", usage.ru_maxrss);
    return status;
}
