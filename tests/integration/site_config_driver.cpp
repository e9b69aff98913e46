// Builds an activity's site variables the way `vorl run` does, for
// tests/integration/test_site_config.py and bench/site_config.py, until
// `run` itself builds them:
//
//   site_config_driver STATE_DIR LOG_DIR MEDIA_DIR ARGS_JSON LEVEL STEP...
//
// Sets up the install logger (LOG_DIR/<timestamp>/install.log, console at
// LEVEL on standard error), makes the run configuration for activity a1 with
// the members of ARGS_JSON added to its argument map, constructs SiteConfig
// and runs the steps in order:
//
//   organize        organize_merge
//   session=JSON    manage_session_vars(JSON, write=true)
//   stage=NAME      update_dict_stack(NAME)
//   params          site_params
//
// Then prints one JSON object on standard output: recipe_vars, pre_rendered,
// rendered, bootprep_commands, fenric_user. Exits with the status the program
// asked for, or 1 after "An unexpected error occurred: {error}" as the
// subcommand handlers report it.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/definitions.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "site/git.h"
#include "site/site_config.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s STATE_DIR LOG_DIR MEDIA_DIR ARGS_JSON LEVEL STEP...\n",
                     argv[0]);
        return 2;
    }
    using namespace vorl;
    set_program_arguments(std::vector<std::string>(argv, argv + argc));
    int status = 0;
    try {
        Config config;
        Value args{{"activity", "a1"},
                   {"state_dir", argv[1]},
                   {"log_dir", argv[2]},
                   {"dryrun", false},
                   {"func", "process_install"}};
        Value extra = Value::parse(argv[4]);
        for (auto& [key, value] : extra.items()) {
            args[key] = value;
        }
        config.set_args(args);
        logging::shorten_log_status();
        logging::addLoggingLevel("DRYRUN", logging::DRYRUN);
        logging::addLoggingLevel("TRACE", logging::TRACE);
        logging::install_logger_file_init(argv[2], config.timestamp(), false);
        logging::install_logger_stream_init(log_level_number(argv[5]).value_or(logging::INFO),
                                            false);
        try {
            SiteConfig site(config, argv[3]);
            for (int i = 6; i < argc; ++i) {
                std::string step = argv[i];
                if (step == "organize") {
                    site.organize_merge();
                } else if (step.starts_with("session=")) {
                    site.manage_session_vars(Value::parse(step.substr(8)), true);
                } else if (step.starts_with("stage=")) {
                    site.update_dict_stack(step.substr(6));
                } else if (step == "params") {
                    site.site_params();
                } else {
                    std::fprintf(stderr, "unknown step %s\n", step.c_str());
                    return 2;
                }
            }
            Value result{{"recipe_vars", site.recipe_vars()},
                         {"pre_rendered", site.pre_rendered()},
                         {"rendered", site.rendered()},
                         {"bootprep_commands", site.bootprep_commands()},
                         {"fenric_user", site.git().fenric_user()}};
            std::cout << result.dump() << std::endl;
        } catch (const Error& error) {
            logging::get_install_logger().error(std::string("An unexpected error occurred: ") +
                                                error.what());
            status = 1;
        }
    } catch (const ExitRequest& exit) {
        status = exit.status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "site_config_driver: %s\n", error.what());
        status = 3;
    }
    return status;
}
