#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorl::logging {

// Makes this run's own log directory under `log_dir` (creating `log_dir` and
// its parents when missing) and returns its name: `timestamp`, or, when
// another process made that one already (two commands started in the same
// second), `timestamp`-2, -3, ... Each name is taken with one mkdir, so two
// processes never end up sharing a directory, and so never each other's
// install.log and end-of-run report. Failures reach the caller as
// std::filesystem::filesystem_error.
std::string make_run_log_dir(const std::filesystem::path& log_dir, std::string_view timestamp);

}  // namespace vorl::logging
