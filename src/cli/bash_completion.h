#pragma once

#include <string>

#include "cli/parser.h"

namespace vorl::cli {

// A bash completion script for the program whose command line `parser` is:
// subcommands and their aliases, each level's options, the values of options
// with choices or suggestions (stage names), file and directory names where an
// option names one, and a subcommand's positional choices (activity states).
// It defines `_<prog>` and registers it with `complete`; it needs nothing but
// bash itself.
std::string render_bash_completion(const Parser& parser);

}  // namespace vorl::cli
