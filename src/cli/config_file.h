#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser.h"
#include "support/value.h"

// The input file: a YAML file holding option values per subcommand, read as
// defaults of the command line (so the command line still wins), and written
// from a command line by `--write-input-file`.
namespace vorl::cli {

// The boolean option that answers to `--X` (true) and `--no-X` (false).
// Refuses a missing default, more than one option string, or one that does
// not begin with "--" (std::invalid_argument with the reason).
Argument invertable_argument(const std::vector<std::string>& option_strings, std::string dest,
                             std::optional<bool> default_value, bool required, std::string help);

class ConfigFile {
public:
    // Keys that an input file can neither set nor receive.
    static constexpr std::array<std::string_view, 3> remove_args = {"func", "input_file",
                                                                    "write_input_file"};

    // Records every option of the parser with its declared default, section by
    // section. Call once, before any parsing.
    void load_parser_defaults(const Parser& parser);

    // Reads the input file named by the first parse's `input_file`, if any,
    // and makes its values the parser's defaults. Ends the program with status
    // 1 when the file is missing or unusable.
    void set_defaults(Parser& parser, const Value& first_parse);

    // With `write_input_file` set: writes the input file from the first
    // parse and ends the program (status 0, or 1). Otherwise does nothing.
    void write(const Value& first_parse);

    // The text `write` puts into the file.
    std::string yaml_text() const;

    const Value& all_parser_options() const { return m_all_parser_options; }
    const std::map<std::string, std::string>& choice_map() const { return m_choice_map; }
    const std::map<std::string, std::string>& choice_alias() const { return m_choice_alias; }

private:
    Value m_all_parser_options = Value::object();
    std::map<std::string, std::string> m_choice_map;    // handler name -> section
    std::map<std::string, std::string> m_choice_alias;  // alias subcommand name -> section
    // Per section, the options that reach the argument map only when set
    // (Argument::only_when_set): written to the file only when given.
    std::map<std::string, std::vector<std::string>> m_optional_options;
};

}  // namespace vorl::cli
