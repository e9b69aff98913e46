#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/value.h"

namespace vorl {
class Config;
}

namespace vorl::cli {

// Hands the argument map to the run configuration and, when an activity is
// named, sets up logging, the stage selection and the exit hooks. Returns
// nothing under partial initialization (no activity), else the init errors
// (possibly none). May end the program with status 1.
std::optional<std::vector<std::string>> initialization(Config& config, const Value& args,
                                                       const std::vector<std::string>& argv);

// The file side of the install logger, then the console side at the chosen
// level. An unknown level ends the program with status 1.
void process_debug_level(Config& config);

// Adds the DRYRUN level (in a dry run) and the TRACE level.
void update_logger_config(Config& config);

// One or more lowercase letters, digits, periods and dashes.
bool is_valid_activity_name(std::string_view name);

}  // namespace vorl::cli
