#pragma once

#include <string>
#include <vector>

#include "cli/config_file.h"
#include "cli/parser.h"
#include "support/errors.h"
#include "support/value.h"

namespace vorl::fuzzing {

// Start-up's use of an input file named in `words`: parse, apply the file's
// defaults, write them as YAML, parse again. A syntax error, help and a
// refused file (an exit request) are results; anything else escapes.
inline void parse_with_input_file(cli::Parser& parser, cli::ConfigFile& config_file,
                                  const std::vector<std::string>& words) {
    try {
        Value first = parser.parse(words);
        config_file.set_defaults(parser, first);
        (void)config_file.yaml_text();
        Value second = parser.parse(words);
        (void)second.dump(-1, ' ', false, Value::error_handler_t::replace);
    } catch (const cli::UsageError& error) {
        (void)error.text();
    } catch (const cli::HelpRequested&) {
    } catch (const ExitRequest&) {
    }
}

}  // namespace vorl::fuzzing
