#pragma once

#include <string>

#include "cli/parser.h"

namespace vorl::cli {

// The manual page (roff, man macros) for the program whose command line
// `parser` is: synopsis, the global options and every subcommand with its
// options taken from the parser itself, so that the page and `--help` never
// disagree; then the environment, files, exit statuses and examples.
std::string render_man_page(const Parser& parser, const std::string& version);

}  // namespace vorl::cli
