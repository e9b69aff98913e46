#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "activity/activity.h"
#include "cli/handlers.h"
#include "config/config.h"
#include "config/invocation.h"
#include "logging/console_loss.h"
#include "logging/install_logger.h"
#include "support/console.h"
#include "support/errors.h"
#include "support/interrupt.h"
#include "support/status_line.h"

namespace vorl::cli {

namespace {

// The menu's state belongs to the main process alone; only the menu sets it.
const pid_t g_main_pid = ::getpid();
bool already_answered = false;
std::string answer_text;

constexpr std::string_view MENU =
    "Would you like to abort this run?\n"
    "    Enter Y, y, or yes to abort after the current stage completes.\n"
    "    Enter F, f, or force to abort the current stage immediately.\n"
    "    Enter D, d, or disconnect to exit the VORL CLI.  The install will continue in the "
    "background, however no logs will be collected.\n"
    "\n"
    "    Enter <return> to resume monitoring.\n"
    "    NOTE: The VORL CLI will remain connected until Argo completes the abort process.  Use "
    "the disconnect option to exit the VORL CLI immediately.\n"
    "    NOTE: All logging will be suspended when disconnected.\n";

// One line from standard input, without its line feed; "Invalid" at the end
// of input, when reading fails or when SIGTERM or SIGHUP comes meanwhile (its
// handler then runs at the next safe point). Nothing when the console goes
// away while waiting (the reader of standard output is gone): nobody is
// there to answer. Read byte by byte so that nothing after the line is taken
// from the input.
std::optional<std::string> get_answer() {
    std::string line;
    while (true) {
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR && interrupt::termination_signal() == 0) {
                continue;
            }
            return "Invalid";
        }
        if ((fds[1].revents & (POLLERR | POLLHUP)) != 0 && (fds[0].revents & POLLIN) == 0 &&
            (fds[0].revents & POLLHUP) == 0) {
            return std::nullopt;
        }
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return line.empty() ? "Invalid" : line;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

// An abort from the menu that fails ends the program as any failure that no
// handler reports would.
template <typename Abort>
void abort_or_exit(Config& config, Abort&& abort) {
    try {
        abort();
    } catch (const std::exception& error) {
        config.logger().error(fmt::format("An unexpected error occurred: {}", error.what()));
        config.activity().leaving = true;
        throw ExitRequest{1};
    }
}

}  // namespace

void process_ctrl_c(Config& config) {
    if (::getpid() != g_main_pid) {
        return;
    }
    // The menu and its answer own the terminal until the handler returns.
    status_line::Suspended menu_owns_terminal;
    if (already_answered && !answer_text.empty()) {
        print_out(answer_text + "\n");
        return;
    }
    // Without a console (its reader gone) the menu cannot be shown nor
    // answered: the run goes on as after "Continuing...".
    if (stdout_errno() != 0 || logging::console_lost()) {
        config.logger().debug("Interrupt while the console is gone: no menu, following goes on.");
        return;
    }
    print_out(MENU);
    flush_out();
    std::optional<std::string> read = stdout_errno() == 0 ? get_answer() : std::nullopt;
    if (!read) {
        logging::note_console_lost("standard output", EPIPE);
        config.logger().debug("Interrupt while the console is gone: no menu, following goes on.");
        return;
    }
    std::string answer = std::move(*read);
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    if (answer == "y" || answer == "yes") {
        answer_text = "Aborting after the current stage completes.";
        print_out(answer_text + "\n");
        already_answered = true;
        abort_or_exit(config, [&] { process_abort(config); });
    } else if (answer == "d" || answer == "disconnect") {
        answer_text = "Attempting to exit the CLI cleanly.";
        print_out(answer_text + "\n");
        already_answered = true;
        // Without an activity (a listing) there are no followers to stop.
        if (!config.partial_init()) {
            Activity& activity = config.activity();
            activity.abort_activity(true);
            activity.leaving = true;
        }
        print_out(rejoin_hint(value_text(config.args().value("activity", Value()))) + "\n");
        print_out("Bye!\n");
        // The run goes on in the cluster; leaving it was the user's choice.
        throw ExitRequest{0};
    } else if (answer == "f" || answer == "force") {
        answer_text = "Forcing an immediate abort.";
        already_answered = true;
        config.args()["force"] = true;
        abort_or_exit(config, [&] { config.activity().abort_activity(false); });
        print_out("Bye!\n");
    } else {
        print_out("Continuing...\n");
    }
    flush_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

void process_termination(Config& config, int signal) {
    const char* name = signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "a signal";
    // At error level, so that the end-of-run report lists why the run
    // stopped being followed. After SIGHUP the console is gone; the log
    // file still takes every line.
    config.logger().error(fmt::format(
        "Received {}: disconnecting.  The install continues in the cluster, but its logs are "
        "no longer collected.",
        name));
    already_answered = true;
    answer_text = "Attempting to exit the CLI cleanly.";
    if (!config.partial_init()) {
        Activity& activity = config.activity();
        // The followers end their current line and stop, as on the menu's
        // disconnect; a second SIGTERM meanwhile ends the program at once.
        activity.abort_activity(true);
        activity.leaving = true;
    }
    config.logger().info(rejoin_hint(value_text(config.args().value("activity", Value()))));
    throw ExitRequest{128 + signal};
}

}  // namespace vorl::cli
