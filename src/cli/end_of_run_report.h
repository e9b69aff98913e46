#pragma once

#include <string>
#include <string_view>

// The end-of-run report, drawn from the run's own install.log: the
// artifacts the run created, the bootprep commands to run by hand and the
// errors with hints where the failing steps' logs are.
namespace vorl::cli {

// The report's text for the content of an install log and the bootprep
// commands text (already indented); empty when there is nothing to say.
std::string extra_summary(std::string_view install_log, std::string_view bootprep_commands);

}  // namespace vorl::cli
