#pragma once

#include <cstdio>
#include <string_view>

#include "support/value.h"

// What the program prints directly (tables, reports, the "ERROR: ..." lines of
// the start-up checks) goes to standard output; log records go through the
// install logger to standard error.
namespace vorl::cli {

inline void print_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

inline void print_err(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// True when the map holds the boolean true under `key`.
inline bool is_true(const Value& map, const char* key) {
    auto found = map.find(key);
    return found != map.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace vorl::cli
