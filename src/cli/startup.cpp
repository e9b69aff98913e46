#include "cli/startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "cli/exit_hooks.h"
#include "cli/handlers.h"
#include "config/config.h"
#include "config/definitions.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "logging/run_log_dir.h"
#include "stages/stages.h"
#include "support/console.h"
#include "support/status_line.h"

namespace vorl::cli {

namespace {

// The status line is drawn with terminal control sequences: only on a
// terminal that understands them, and not when the user turned it off
// (--no-status, or no_status in the input file's global section).
bool wants_status_line(const Value& args) {
    if (args.value("no_status", Value()) == true) {
        return false;
    }
    if (::isatty(STDERR_FILENO) != 1) {
        return false;
    }
    const char* term = std::getenv("TERM");
    return term == nullptr || std::string_view(term) != "dumb";
}

}  // namespace

bool is_valid_activity_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

void process_debug_level(Config& config) {
    const Value& args = config.args();
    const bool verbose = is_true(args, "verbose");
    const std::filesystem::path log_dir = value_text(args.value("log_dir", Value()));
    config.set_log_name(logging::make_run_log_dir(log_dir, config.timestamp()));
    logging::install_logger_file_init(log_dir, config.log_name(), verbose);

    int console_level = LOG_DEFAULT_CONSOLE_LEVEL;
    const Value level = args.value("level", Value());
    if (has_value(level)) {
        std::optional<int> number =
            level.is_string() ? log_level_number(level.get<std::string>()) : std::nullopt;
        if (!number) {
            fail_with_error(fmt::format("Unrecognized log level: {}", value_text(level)));
        }
        console_level = *number;
    }
    logging::install_logger_stream_init(console_level, verbose);

    if (args.value("func", Value()) == "process_install") {
        config.logger().info(
            fmt::format("All logs will be stored in {}", config.logdir().string()));
    }
}

void update_logger_config(Config& config) {
    if (config.dryrun()) {
        logging::addLoggingLevel("DRYRUN", logging::DRYRUN);
        config.logger().dryrun("Dryrun enabled");
    }
    logging::addLoggingLevel("TRACE", logging::TRACE);
}

std::optional<std::vector<std::string>> initialization(Config& config, const Value& args,
                                                       const std::vector<std::string>& argv) {
    if (!config.try_set_args(args)) {
        return std::nullopt;
    }

    process_debug_level(config);
    update_logger_config(config);
    logging::shorten_log_status();

    std::string command;
    for (const std::string& word : argv) {
        command += command.empty() ? word : " " + word;
    }
    config.logger().debug("VORL Command: " + command);
    config.logger().debug("args: " + dump_value(config.args()));

    std::vector<std::string> errors;
    const std::string activity = value_text(config.args()["activity"]);
    if (!is_valid_activity_name(activity)) {
        errors.push_back(
            fmt::format("Activity {} invalid. Names must only contain lowercase "
                        "letters, numbers, periods, and dashes",
                        activity));
    }
    if (argv.size() <= 1) {
        errors.push_back(fmt::format("{} requires at least 1 argument",
                                     argv.empty() ? std::string("vorl") : argv.front()));
    }

    // A second process following the same activity would interleave its
    // sessions with the first one's: refused before anything is written.
    const Value func = config.args().value("func", Value());
    if (func == "process_install" || func == "process_resume" || func == "process_restart") {
        config.claim_following();
        if (wants_status_line(config.args())) {
            status_line::enable(STDERR_FILENO);
        }
    }

    config.stages = std::make_unique<Stages>(stage_catalogue(),
                                             value_text(config.args().value("state_dir", Value())));
    validate_stages(config);

    register_exit_hook([&config] { log_state_files(config); });
    register_exit_hook([&config] { print_extra_summary(config); });
    return errors;
}

}  // namespace vorl::cli
