#include "cli/main.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/config_file.h"
#include "cli/exit_hooks.h"
#include "cli/handlers.h"
#include "cli/startup.h"
#include "config/config.h"
#include "config/definitions.h"
#include "config/error_text.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "stages/stages.h"
#include "support/console.h"
#include "support/interrupt.h"
#include "support/status_line.h"
#include "support/threads.h"

namespace vorl::cli {

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string program_name(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "vorl";
    std::size_t slash = name.rfind('/');
    name = slash == std::string::npos ? name : name.substr(slash + 1);
    return name.empty() ? "vorl" : name;
}

// The output format variable of the cluster tools must not reach any child
// process, so it leaves our environment first.
void check_environment_variables() {
    ::unsetenv("DOVRA_FORMAT");
}

// Parses, turning help into standard output with status 0 and a syntax error
// into the usage line and message on standard error with status 2.
Value parse_or_exit(const Parser& parser, const std::vector<std::string>& words) {
    try {
        return parser.parse(words);
    } catch (const HelpRequested& help) {
        print_out(help.text);
        throw ExitRequest{0};
    } catch (const UsageError& error) {
        print_err(error.text());
        throw ExitRequest{2};
    }
}

// A standard stream closed by the caller gets a placeholder that refuses
// writes; otherwise the first file the program opens (the install log) would
// take its number and receive what was meant for the terminal.
void occupy_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int placeholder = ::open("/dev/null", O_RDONLY);
            if (placeholder != -1 && placeholder != fd) {
                ::close(placeholder);  // cannot happen: the lowest free number is fd
            }
        }
    }
}

// Output that did not reach standard output is a failure, whatever the
// command did. A reader that went away (a closed pipe) is the reader's
// choice and needs no message.
int check_standard_output(int status, const std::string& program) {
    flush_out();
    if (std::ferror(stdout) == 0 && stdout_errno() == 0) {
        return status;
    }
    const int error = stdout_errno();
    if (error != EPIPE) {
        std::string message = fmt::format("{}: error writing to standard output", program);
        if (error != 0) {
            message += fmt::format(": {}", std::strerror(error));
        }
        print_err(message + "\n");
    }
    return status != 0 ? status : 1;
}

// Start-up and dispatch, in the order the steps depend on each other.
void run(Config& config, const std::vector<std::string>& argv) {
    check_environment_variables();

    Parser parser = build_parser(program_name(argv.empty() ? nullptr : argv[0].c_str()));
    ConfigFile config_file;
    config_file.load_parser_defaults(parser);
    if (std::optional<std::string> input_file = environment("VORL_INPUT_FILE")) {
        parser.set_default("input_file", *input_file);
    }
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());

    // The first parse only finds the input file and whether to write one.
    Value first = parse_or_exit(parser, words);
    config_file.set_defaults(parser, first);
    config_file.write(first);

    // The environment's activity wins over the input file's, -a over both.
    if (std::optional<std::string> activity = environment("VORL_ACTIVITY")) {
        parser.set_default("activity", *activity);
    }
    Value args = parse_or_exit(parser, words);

    std::optional<std::vector<std::string>> init_errors = initialization(config, args, argv);
    if (init_errors && !init_errors->empty()) {
        for (const std::string& error : *init_errors) {
            config.logger().error(error);
        }
        print_err(parser.format_help());
        throw ExitRequest{1};
    }

    const std::string func = value_text(args.value("func", Value()));
    if (!has_value(args.value("activity", Value())) &&
        (func == "process_install" || func == "process_workflow")) {
        print_error("--activity is required.");
        print_err(parser.format_help());
        throw ExitRequest{1};
    }

    interrupt::install();
    interrupt::set_handler([&config] { process_ctrl_c(config); });

    const SubcommandEntry* entry = find_handler(func);
    if (entry == nullptr) {
        config.logger().error("A subcommand was not specified.");
        throw ExitRequest{1};
    }
    entry->handler(config);
}

}  // namespace

int main(int argc, char** argv) {
    occupy_closed_standard_streams();
    // Past a file-size limit (ulimit -f) a write then fails with EFBIG, which
    // every writer reports like a full disk, keeping the old file; the
    // signal's default would end the program silently halfway through.
    ::signal(SIGXFSZ, SIG_IGN);
    limit_allocator_arenas();
    std::vector<std::string> arguments(argv, argv + argc);
    set_program_arguments(arguments);
    int status = 0;
    {
        Config config;
        try {
            run(config, arguments);
        } catch (const ExitRequest& request) {
            status = request.status;
        } catch (const std::exception& error) {
            // Anything no handler reported itself.
            try {
                config.logger().error(
                    fmt::format("An unexpected error occurred: {}", error_text(error)));
            } catch (...) {
                print_err(fmt::format("An unexpected error occurred: {}\n", error.what()));
            }
            status = 1;
        }
        // The end-of-run report and whatever follows are the last words.
        status_line::disable();
        run_exit_hooks();
    }
    return check_standard_output(status, program_name(argc > 0 ? argv[0] : nullptr));
}

}  // namespace vorl::cli
