#pragma once

#include <chrono>
#include <string_view>

namespace vorl {

// Writes all of `data` to `fd`, going on after partial writes and after calls
// that a signal interrupted. A descriptor in non-blocking mode that is full
// is waited for, up to `patience` each time, before the write counts as
// failed. Returns 0 when everything was written, else the errno of the write
// that failed.
int write_all(int fd, std::string_view data,
              std::chrono::milliseconds patience = std::chrono::milliseconds(0));

}  // namespace vorl
