#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/parser.h"

namespace vorl {
class Config;
}

// vorl's command line: the global options and the table of subcommands.
namespace vorl::cli {

using Handler = void (*)(Config&);

struct SubcommandEntry {
    std::string name;
    std::vector<std::string> aliases;
    std::string handler_name;  // the argument map's `func`
    std::string description;   // heads the subcommand's help and names it in the list
    Handler handler;
    void (*add_options)(Parser& parser);
    bool raw_help = false;  // keep the help texts' own line breaks (run)
};

// The subcommands in the order they are registered (and listed in help).
const std::vector<SubcommandEntry>& subcommand_table();

// The entry whose handler has this name, or nullptr.
const SubcommandEntry* find_handler(std::string_view handler_name);

// The parser with every global option and subcommand, defaults as declared.
// `prog` is the program name shown in usage and help.
Parser build_parser(const std::string& prog);

}  // namespace vorl::cli
