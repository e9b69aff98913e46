#include "cli/exit_hooks.h"

#include <exception>
#include <vector>

#include "config/errors.h"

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
        } catch (const ExitRequest&) {
            // The exit status is already decided.
        } catch (const std::exception&) {
            // Nothing in an exit hook changes the exit status.
        }
    }
}

}  // namespace vorl::cli
