#pragma once

#include <stdexcept>

namespace vorl {

// Ending the program is a request that unwinds to the top of the program, so
// the exit hooks still run. It deliberately is no std::exception: a handler
// that catches errors must never swallow it.
struct ExitRequest {
    int status = 0;
};

// Base of every error kind the program reports, including those of the
// general layers in support/. Its message is the text the user sees.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vorl
