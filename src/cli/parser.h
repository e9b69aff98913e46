#pragma once

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/value.h"

// A command-line parser with the conventions administrators know from
// Python-style tools: global options before a subcommand and the subcommand's
// own options after it, long options shortened to any unambiguous prefix,
// single-dash options of several letters (`-bpcd`), options taking one or more
// values, optional and zero-or-more positionals, choices, integer values,
// hidden options, aliases, and help reflowed to the terminal width.
//
// It knows nothing about vorl's own options; cli/commands.cpp builds those.
namespace vorl::cli {

enum class ArgKind {
    Store,       // takes values (see Nargs)
    StoreTrue,   // a flag: true when given
    Invertible,  // --X sets true, --no-X sets false
    Help,        // prints the help and ends parsing
    Version,     // prints the program's version and ends parsing
};

enum class Nargs {
    One,         // exactly one value
    Optional,    // positionals only: zero or one word
    ZeroOrMore,  // positionals only: any number of words
    OneOrMore,   // one or more values
};

// What an argument's values name, for shell completion.
enum class ValueHint {
    None,       // free text
    File,       // a path to a file
    Directory,  // a path to a directory
};

struct Argument {
    std::vector<std::string> option_strings;  // empty for a positional
    std::string dest;
    ArgKind kind = ArgKind::Store;
    Nargs nargs = Nargs::One;
    bool integer = false;              // the value must read as an integer
    std::vector<std::string> choices;  // empty: any value
    Value default_value;               // null: no value
    std::string help;
    std::string metavar;  // empty: derived from dest or choices
    bool hidden = false;  // left out of usage and help, still parsed
    // Written to and named in input files. False for a choice that concerns
    // one invocation only (how to show a report), so that input files stay
    // as they were before the option existed.
    bool in_input_file = true;
    // The result holds the dest only when the option was given or set_default
    // gave it a value: an option added later that must not change the
    // argument map (and what is written of it) for anyone who does not use it.
    bool only_when_set = false;
    // Completion only: what the values name, and values to offer that the
    // parser does not enforce (unlike choices).
    ValueHint value_hint = ValueHint::None;
    std::vector<std::string> suggestions;

    bool positional() const { return option_strings.empty(); }
    // Help and version only act; they put nothing into the result.
    bool stores_value() const { return kind != ArgKind::Help && kind != ArgKind::Version; }
};

// A syntax error: the usage line of the parser that found it and a one-line
// message naming the offending argument.
class UsageError : public std::runtime_error {
public:
    UsageError(std::string usage, std::string prog, const std::string& message)
        : std::runtime_error(message), usage(std::move(usage)), prog(std::move(prog)) {}

    // "usage: ...\n{prog}: error: {message}\n", as printed on standard error.
    std::string text() const;

    std::string usage;
    std::string prog;
};

// `-h`/`--help` was met: `text` is the help of the level it was met at (or
// the version line, for `--version`). Either is printed on standard output.
struct HelpRequested {
    std::string text;
};

// A mistake in building a parser (duplicate option string, bad combination):
// a programming error, never caused by user input.
class ParserDefinitionError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class Parser {
public:
    struct Subcommand {
        std::string name;
        std::vector<std::string> aliases;
        std::string help;  // one line for the list in the parent's help
        std::unique_ptr<Parser> parser;
    };

    // `raw_help`: help texts, description and epilog keep their own line
    // breaks instead of being reflowed.
    explicit Parser(std::string prog, std::string description = {}, std::string epilog = {},
                    bool raw_help = false);

    // Adds an argument; an option's dest defaults to its first long name with
    // dashes turned into underscores. Returns the stored argument.
    Argument& add_argument(Argument argument);

    // Adds the help option `-h`, `--help`.
    void add_help();

    // Adds `--version`, which prints `text` and a line break.
    void add_version(std::string text);

    // Makes the parser take a subcommand as its one positional. `metavar`
    // stands for the subcommand in usage and help.
    void set_subcommand_group(std::string title, std::string metavar);

    Parser& add_subcommand(std::string name, std::vector<std::string> aliases, std::string help,
                           std::string description, std::string epilog = {}, bool raw_help = false);

    // Replaces the default of the argument with this dest; a key that is no
    // argument's dest becomes an extra entry of the result.
    void set_default(const std::string& key, Value value);

    // Parses the words (without the program name). Throws UsageError or
    // HelpRequested.
    Value parse(std::span<const std::string> words) const;

    std::string format_usage() const;  // "usage: ...\n"
    std::string format_help() const;

    const std::string& prog() const { return m_prog; }
    const std::string& epilog() const { return m_epilog; }
    const std::vector<Argument>& arguments() const { return m_arguments; }
    const std::vector<Subcommand>& subcommands() const { return m_subcommands; }
    // Extra entries set by set_default, in the order they were first set.
    const Value& extras() const { return m_extras; }
    const Subcommand* find_subcommand(std::string_view name) const;
    const Argument* find_dest(std::string_view dest) const;

    // Width that help is reflowed to: COLUMNS, else the terminal on standard
    // output, else 80; minus two, as the common tools do.
    static int help_width();
    // Replaces help_width() (tests, fuzzing); 0 restores it.
    static void set_help_width_for_tests(int width);

private:
    struct Match;
    struct State;

    std::optional<Match> match_option(const std::string& word) const;
    bool looks_like_option(const std::string& word) const;
    void consume_option(State& state, const Match& match) const;
    Value convert(const Argument& argument, const std::string& text) const;
    [[noreturn]] void fail(const std::string& message) const;
    void finish(State& state, Value& result) const;

    std::string m_prog;
    std::string m_description;
    std::string m_epilog;
    bool m_raw_help;
    std::vector<Argument> m_arguments;
    Value m_extras = Value::object();
    std::string m_subcommand_title;
    std::string m_subcommand_metavar;
    std::vector<Subcommand> m_subcommands;
    std::string m_version;
};

// Name used in messages: "-a/--activity" for an option, the metavar or dest
// for a positional.
std::string argument_name(const Argument& argument);

// The values part of an argument as usage and help show it: "X",
// "X [X ...]", "[X]", "{a,b}".
std::string format_values(const Argument& argument);

// Greedy word wrap at blanks; words longer than `width` are cut.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

}  // namespace vorl::cli
