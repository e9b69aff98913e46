#pragma once

#include <functional>

// Actions that run once when the program ends, normally or through an exit
// request after they were registered, in reverse order of registration.
namespace vorl::cli {

void register_exit_hook(std::function<void()> hook);

// Runs and forgets every registered hook, last registered first. A hook that
// fails does not stop the others.
void run_exit_hooks();

}  // namespace vorl::cli
