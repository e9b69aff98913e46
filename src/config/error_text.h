#pragma once

#include <exception>
#include <string>

namespace vorl {

// The text of `error` for a message the user sees: what() as it is, and for a
// command that failed or ran out of time also the command and the first line
// of its error output, which what() alone ("kubectl returned non-zero exit
// status: 1") does not say.
std::string error_text(const std::exception& error);

}  // namespace vorl
