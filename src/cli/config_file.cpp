#include "cli/config_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <variant>

#include "config/config.h"
#include "config/errors.h"
#include "support/atomic_file.h"
#include "support/console.h"
#include "support/utf8.h"
#include "yaml/yaml.h"

namespace vorl::cli {

namespace {

bool is_removed(std::string_view key) {
    return std::find(ConfigFile::remove_args.begin(), ConfigFile::remove_args.end(), key) !=
           ConfigFile::remove_args.end();
}

void record_options(const Parser& parser, Value& section, std::vector<std::string>& optional) {
    for (const Argument& argument : parser.arguments()) {
        if (argument.only_when_set) {
            optional.push_back(argument.dest);
        } else if (argument.stores_value() && argument.in_input_file) {
            section[argument.dest] = argument.default_value;
        }
    }
}

std::string handler_of(const Parser::Subcommand& subcommand) {
    const Value& extras = subcommand.parser->extras();
    auto func = extras.find("func");
    if (func != extras.end() && func->is_string()) {
        return func->get<std::string>();
    }
    return subcommand.name;
}

// An input file holds a few lines of options; anything near this size is
// not one, and reading it whole could exhaust memory.
constexpr std::uintmax_t max_input_file_size = 16 * 1024 * 1024;

struct ReadFailure {
    std::string reason;
};

// Reads the whole file. A device, a FIFO or a directory is refused before it
// is opened (it could block or never end), and so is a file over the size cap.
std::variant<std::string, ReadFailure> read_file(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return ReadFailure{std::strerror(errno)};
    }
    if (!S_ISREG(status.st_mode)) {
        return ReadFailure{S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : "not a regular file"};
    }
    if (static_cast<std::uintmax_t>(status.st_size) > max_input_file_size) {
        return ReadFailure{"larger than 16 MiB"};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return ReadFailure{std::strerror(errno)};
    }
    // Read in pieces, stopping past the cap in case the file grew since
    // stat (a buffer the size of the cap would cost every start 16 MiB of
    // zeroed memory).
    std::string text;
    text.reserve(static_cast<std::size_t>(status.st_size));
    std::array<char, 64 * 1024> piece;
    while (in.read(piece.data(), piece.size()) || in.gcount() > 0) {
        text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
        if (text.size() > max_input_file_size) {
            return ReadFailure{"larger than 16 MiB"};
        }
    }
    if (in.bad()) {
        return ReadFailure{std::strerror(errno)};
    }
    return text;
}

// True when a string in the value (or in a list or map inside it) is not
// valid UTF-8. The file's YAML text holds only UTF-8, so such a
// string could only be written altered.
bool holds_invalid_utf8(const Value& value) {
    if (value.is_string()) {
        return !utf8::valid(value.get_ref<const std::string&>());
    }
    if (value.is_array() || value.is_object()) {
        for (const Value& item : value) {
            if (holds_invalid_utf8(item)) {
                return true;
            }
        }
    }
    return false;
}

// The fixed message on standard output, then what the reader found on
// standard error ("in.yaml: line 3, column 7: ..."), then status 1.
[[noreturn]] void unparsable(const std::string& path, const std::string& cause) {
    print_error(fmt::format("Unable to parse input file: {}", path));
    print_err(cause + "\n");
    throw ExitRequest{1};
}

}  // namespace

Argument invertable_argument(const std::vector<std::string>& option_strings, std::string dest,
                             std::optional<bool> default_value, bool required, std::string help) {
    (void)required;  // the flag always has a value, so it can never be missing
    if (!default_value) {
        throw std::invalid_argument("You must provide a default with Yes/No action");
    }
    if (option_strings.size() != 1) {
        throw std::invalid_argument("Only single argument is allowed with YesNo action");
    }
    const std::string& option_string = option_strings.front();
    if (!option_string.starts_with("--")) {
        throw std::invalid_argument("Yes/No arguments must be prefixed with --");
    }
    Argument argument;
    argument.option_strings = {option_string, "--no-" + option_string.substr(2)};
    argument.dest = std::move(dest);
    argument.kind = ArgKind::Invertible;
    argument.default_value = *default_value;
    argument.help = std::move(help);
    return argument;
}

void ConfigFile::load_parser_defaults(const Parser& parser) {
    m_all_parser_options = Value::object();
    m_choice_map.clear();
    m_choice_alias.clear();
    m_optional_options.clear();
    Value global = Value::object();
    record_options(parser, global, m_optional_options["global"]);
    m_all_parser_options["global"] = std::move(global);

    // Subcommand names, aliases included, in alphabetical order: the first
    // name met for a handler names its section, later names are aliases.
    std::vector<std::pair<std::string, const Parser::Subcommand*>> names;
    for (const Parser::Subcommand& subcommand : parser.subcommands()) {
        names.emplace_back(subcommand.name, &subcommand);
        for (const std::string& alias : subcommand.aliases) {
            names.emplace_back(alias, &subcommand);
        }
    }
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, subcommand] : names) {
        std::string handler = handler_of(*subcommand);
        auto known = m_choice_map.find(handler);
        if (known != m_choice_map.end()) {
            m_choice_alias[name] = known->second;
            continue;
        }
        m_choice_map[handler] = name;
        Value section = Value::object();
        record_options(*subcommand->parser, section, m_optional_options[name]);
        m_all_parser_options[name] = std::move(section);
    }
}

void ConfigFile::set_defaults(Parser& parser, const Value& first_parse) {
    auto input_file = first_parse.find("input_file");
    if (input_file == first_parse.end() || input_file->is_null()) {
        return;
    }
    const std::string path = value_text(*input_file);
    const bool writing = is_true(first_parse, "write_input_file");

    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        if (writing) {
            return;  // about to be written
        }
        fail_with_error(fmt::format("Input file {} does not exist.", path));
    }

    std::variant<std::string, ReadFailure> text = read_file(path);
    if (const ReadFailure* failure = std::get_if<ReadFailure>(&text)) {
        unparsable(path, fmt::format("{}: {}", path, failure->reason));
    }
    Value file;
    try {
        yaml::LoadOptions options;
        options.file_name = path;
        file = yaml::load(std::get<std::string>(text), options);
    } catch (const std::exception& error) {
        unparsable(path, error.what());
    }
    if (!file.is_object()) {
        unparsable(path, fmt::format("{}: {}", path,
                                     file.is_null() ? "the file holds no YAML document"
                                                    : "the top level is not a mapping"));
    }

    // Keep the sections the parser knows, without the keys a file may not set.
    Value sections = Value::object();
    for (const auto& [name, section] : file.items()) {
        if (section.is_null() || !m_all_parser_options.contains(name)) {
            continue;
        }
        if (!section.is_object()) {
            unparsable(path, fmt::format("{}: section {} is not a mapping", path, name));
        }
        const Value& known = m_all_parser_options.at(name);
        const std::vector<std::string>& optional = m_optional_options[name];
        Value kept = Value::object();
        for (const auto& [key, value] : section.items()) {
            if (is_removed(key)) {
                continue;
            }
            // Still taken (it becomes an extra entry of the argument map),
            // but no option reads it: most likely a misspelt name.
            if (!known.contains(key) &&
                std::find(optional.begin(), optional.end(), key) == optional.end()) {
                print_err(fmt::format("WARNING: Input file {}: unknown key {} in section {}\n",
                                      path, key, name));
            }
            kept[key] = value;
        }
        sections[name] = std::move(kept);
    }

    for (const auto& [name, section] : sections.items()) {
        Value& recorded = m_all_parser_options[name];
        for (const auto& [key, value] : section.items()) {
            recorded[key] = value;
        }
    }

    if (sections.contains("global")) {
        for (const auto& [key, value] : sections["global"].items()) {
            parser.set_default(key, value);
        }
    }
    // Aliases share their handler's parser, so one pass per handler covers
    // every subcommand name.
    for (const Parser::Subcommand& subcommand : parser.subcommands()) {
        auto section_name = m_choice_map.find(handler_of(subcommand));
        if (section_name == m_choice_map.end() || !sections.contains(section_name->second)) {
            continue;
        }
        for (const auto& [key, value] : sections[section_name->second].items()) {
            subcommand.parser->set_default(key, value);
        }
    }
}

std::string ConfigFile::yaml_text() const {
    yaml::DumpOptions options;
    options.indent = 4;
    options.sort_keys = false;
    return yaml::dump(m_all_parser_options, options);
}

void ConfigFile::write(const Value& first_parse) {
    if (!is_true(first_parse, "write_input_file")) {
        return;
    }
    auto input_file = first_parse.find("input_file");
    if (input_file == first_parse.end() || input_file->is_null()) {
        fail_with_error("--write-input-file requires --input-file");
    }
    const std::string path = value_text(*input_file);

    std::vector<std::string> to_update = {"global"};
    auto func = first_parse.find("func");
    if (func != first_parse.end() && func->is_string()) {
        auto section = m_choice_map.find(func->get<std::string>());
        if (section != m_choice_map.end()) {
            to_update.push_back(section->second);
        }
    }
    for (const std::string& name : to_update) {
        Value& section = m_all_parser_options[name];
        for (std::string_view key : remove_args) {
            section.erase(std::string(key));
        }
        for (auto& [key, value] : section.items()) {
            auto given = first_parse.find(key);
            if (given != first_parse.end()) {
                value = *given;
            }
        }
        for (const std::string& key : m_optional_options[name]) {
            auto given = first_parse.find(key);
            if (given != first_parse.end()) {
                section[key] = *given;
            } else {
                // Like every option of an updated section, it takes the
                // command line's value: not given, it is not there.
                section.erase(key);
            }
        }
    }

    // Refused before the dry run too, so that it shows what a real run writes.
    for (const auto& [name, section] : m_all_parser_options.items()) {
        for (const auto& [key, value] : section.items()) {
            if (holds_invalid_utf8(value) || !utf8::valid(key)) {
                fail_with_error(
                    fmt::format("Unable to write input file {}: the value of {} is not valid UTF-8",
                                path, utf8::sanitize(key)));
            }
        }
    }

    const std::string text = yaml_text();
    if (is_true(first_parse, "dryrun")) {
        print_out(fmt::format("DRYRUN: Not creating/updating {}\n{}\n", path, text));
        throw ExitRequest{0};
    }
    try {
        write_file_atomically(path, text);
    } catch (const std::exception& error) {
        fail_with_error(fmt::format("Unable to write input file {}: {}", path, error.what()));
    }
    print_out(fmt::format("Successfully wrote {}\n", path));
    throw ExitRequest{0};
}

}  // namespace vorl::cli
