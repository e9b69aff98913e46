#pragma once

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "support/value.h"

// What the program prints directly (tables, reports, the "ERROR: ..." lines of
// the start-up checks) goes to standard output; log records go through the
// install logger to standard error.
namespace vorl::cli {

// The errno of the first failed write to standard output, 0 while none
// failed. The stream's own error flag says that a write failed, not why.
inline int& stdout_errno() {
    static int value = 0;
    return value;
}

inline void note_stdout_failure() {
    if (stdout_errno() == 0) {
        stdout_errno() = errno != 0 ? errno : EIO;
    }
}

inline void flush_out() {
    errno = 0;
    if (std::fflush(stdout) != 0) {
        note_stdout_failure();
    }
}

// A failed write is not reported here: the program carries on, and the end of
// `main` turns any failure into an error message and a failing status.
inline void print_out(std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        note_stdout_failure();
    }
    flush_out();
}

inline void print_err(std::string_view text) {
    flush_out();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// True when the map holds the boolean true under `key`.
inline bool is_true(const Value& map, const char* key) {
    auto found = map.find(key);
    return found != map.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace vorl::cli
