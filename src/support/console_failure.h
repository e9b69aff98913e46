#pragma once

#include <functional>

namespace vorl {

// Called once, with the errno, at the first failed write to standard output
// (support/console.h); the install logger notes the loss of the console.
void on_stdout_failure(std::function<void(int)> hook);

}  // namespace vorl
