#include "cli/exit_hooks.h"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "config/errors.h"
#include "logging/install_logger.h"

namespace vorl::cli {

namespace {

std::vector<std::function<void()>>& hooks() {
    static std::vector<std::function<void()>> registered;
    return registered;
}

}  // namespace

void register_exit_hook(std::function<void()> hook) {
    hooks().push_back(std::move(hook));
}

void run_exit_hooks() {
    std::vector<std::function<void()>> pending;
    pending.swap(hooks());
    for (auto hook = pending.rbegin(); hook != pending.rend(); ++hook) {
        try {
            (*hook)();
        } catch (const ExitRequest& request) {
            // The exit status is already decided.
            logging::get_install_logger().debug(fmt::format(
                "An exit hook asked to end with status {}; the status is already decided.",
                request.status));
        } catch (const std::exception& error) {
            // Nothing in an exit hook changes the exit status, but the cause
            // is kept for whoever reads the log.
            logging::get_install_logger().debug(
                fmt::format("An exit hook failed: {}", error.what()));
        }
    }
}

}  // namespace vorl::cli
