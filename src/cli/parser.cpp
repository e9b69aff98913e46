/*
 * Parses a list of words against a tree of Parser objects. parse reads the words in order:
 * match_option classifies each as a known option, an unknown option or a plain word;
 * consume_option stores flags and takes values from the following words; and in a parser with
 * subcommands the first plain word picks the subcommand whose parser gets every later word. finish
 * then assigns positionals, reports missing and leftover words and fills defaults and extras, and
 * parse lays the subcommand's result over it. Input mistakes throw UsageError through fail, and
 * help and version throw HelpRequested.
 */
#include "cli/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <set>

namespace vorl::cli {

namespace {

bool is_long(std::string_view option_string) {
    return option_string.starts_with("--");
}

// A word such as "-5" or "-.5" is a value, not an option, as long as no option
// of the parser itself looks like a negative number.
bool looks_negative_number(std::string_view word) {
    // A dash and at least one more character are needed, then digits with at most one dot and
    // digits after it: "-5" and "-.5" qualify (all_of over no digits is true), but "-", "-5.",
    // "-1e3" and "-1.2.3" do not.
    if (word.size() < 2 || word[0] != '-') {
        return false;
    }
    std::string_view rest = word.substr(1);
    std::size_t dot = rest.find('.');
    auto all_digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(),
                           [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    if (dot == std::string_view::npos) {
        return all_digits(rest);
    }
    std::string_view after = rest.substr(dot + 1);
    return !after.empty() && all_digits(rest.substr(0, dot)) && all_digits(after);
}

std::string quoted_choices(const std::vector<std::string>& choices) {
    std::string text;
    for (const std::string& choice : choices) {
        text += text.empty() ? "" : ", ";
        text += fmt::format("'{}'", choice);
    }
    return text;
}

// Reads an integer the way the command line's integer options accept it:
// surrounding blanks, an optional sign, decimal digits, single underscores
// between digits.
std::optional<long long> read_integer(std::string_view text) {
    // Blanks are trimmed at the ends only, so " 42 " reads as 42 while "4 2" and "- 5" are
    // rejected below.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // After the sign, nothing left or an underscore at either end gives nullopt: "+", "_1" and
    // "1_".
    if (text.empty() || text.front() == '_' || text.back() == '_') {
        return std::nullopt;
    }
    unsigned long long magnitude = 0;
    // previous starts as a digit, so only two adjacent underscores trip the check: "1_000" gives
    // 1000 and "1__000" is rejected.
    char previous = '0';
    for (char c : text) {
        if (c == '_') {
            if (previous == '_') {
                return std::nullopt;
            }
        } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            unsigned digit = static_cast<unsigned>(c - '0');
            // magnitude * 10 + digit stays at most LLONG_MAX + 1, the size of LLONG_MIN, exactly
            // when magnitude is at most (LLONG_MAX + 1 - digit) / 10 rounded down;
            // "9223372036854775808" passes here and is refused below because it is not negative.
            if (magnitude > (static_cast<unsigned long long>(LLONG_MAX) + 1 - digit) / 10) {
                return std::nullopt;
            }
            magnitude = magnitude * 10 + digit;
        } else {
            return std::nullopt;
        }
        previous = c;
    }
    if (!negative && magnitude > static_cast<unsigned long long>(LLONG_MAX)) {
        return std::nullopt;
    }
    if (negative) {
        // LLONG_MIN is returned directly because negating LLONG_MAX + 1 after casting it to long
        // long would overflow.
        return magnitude == static_cast<unsigned long long>(LLONG_MAX) + 1
                   ? LLONG_MIN
                   : -static_cast<long long>(magnitude);
    }
    return static_cast<long long>(magnitude);
}

}  // namespace

std::string UsageError::text() const {
    return fmt::format("{}{}: error: {}\n", usage, prog, what());
}

std::string argument_name(const Argument& argument) {
    if (!argument.positional()) {
        std::string name;
        for (const std::string& option_string : argument.option_strings) {
            name += name.empty() ? "" : "/";
            name += option_string;
        }
        return name;
    }
    return argument.metavar.empty() ? argument.dest : argument.metavar;
}

// option_string is the spelling as defined, not as typed, so the prefix "--act" yields
// "--activity"; explicit_value holds the text after '=' or after a two-character option ("-ax"
// gives "x"), and from_equals tells consume_option which one it was.
struct Parser::Match {
    const Argument* argument = nullptr;  // nullptr: an option this parser does not know
    std::string option_string;
    std::optional<std::string> explicit_value;
    bool from_equals = false;  // the value was attached with '='
};

// One parser level's progress: index is the next unread word, which consume_option advances past
// the values it takes; positionals and unrecognized wait for finish.
struct Parser::State {
    std::span<const std::string> words;
    std::size_t index = 0;
    Value values = Value::object();  // dest -> value, for arguments met
    std::vector<std::string> positionals;
    std::vector<std::string> unrecognized;
    bool only_positionals = false;  // after "--"
};

Parser::Parser(std::string prog, std::string description, std::string epilog, bool raw_help)
    : m_prog(std::move(prog)),
      m_description(std::move(description)),
      m_epilog(std::move(epilog)),
      m_raw_help(raw_help) {}

// dest comes from the first long option string, else the first one: {"-n", "--dry-run"} gives
// "dry_run" and {"-v"} gives "v".
Argument& Parser::add_argument(Argument argument) {
    if (argument.dest.empty()) {
        if (argument.positional()) {
            throw ParserDefinitionError("a positional needs a dest");
        }
        std::string name = argument.option_strings.front();
        for (const std::string& option_string : argument.option_strings) {
            if (is_long(option_string)) {
                name = option_string;
                break;
            }
        }
        name = name.substr(name.find_first_not_of('-'));
        std::replace(name.begin(), name.end(), '-', '_');
        argument.dest = name;
    }
    // Each option string must start with a dash, have a second character, not be "--", and not
    // belong to an argument added earlier.
    for (const std::string& option_string : argument.option_strings) {
        if (option_string.size() < 2 || option_string[0] != '-' || option_string == "--") {
            throw ParserDefinitionError("invalid option string " + option_string);
        }
        for (const Argument& other : m_arguments) {
            if (std::find(other.option_strings.begin(), other.option_strings.end(),
                          option_string) != other.option_strings.end()) {
                throw ParserDefinitionError("conflicting option string " + option_string);
            }
        }
    }
    if (argument.positional() && argument.kind != ArgKind::Store) {
        throw ParserDefinitionError("a positional must take values");
    }
    if (!argument.positional() &&
        (argument.nargs == Nargs::Optional || argument.nargs == Nargs::ZeroOrMore)) {
        throw ParserDefinitionError("options take one or more values");
    }
    // add_subcommand checks the same rule from the other side, so the order of the two calls does
    // not matter.
    if (argument.positional() && !m_subcommands.empty()) {
        throw ParserDefinitionError("a parser with subcommands takes no other positional");
    }
    // push_back may reallocate, so the returned reference can be invalidated by the next
    // add_argument.
    m_arguments.push_back(std::move(argument));
    return m_arguments.back();
}

// A second call, or one after another argument took -h or --help, throws ParserDefinitionError
// from add_argument.
void Parser::add_help() {
    Argument help;
    help.option_strings = {"-h", "--help"};
    help.dest = "help";
    help.kind = ArgKind::Help;
    help.help = "show this help message and exit";
    add_argument(std::move(help));
}

void Parser::add_version(std::string text) {
    Argument version;
    version.option_strings = {"--version"};
    version.dest = "version";
    version.kind = ArgKind::Version;
    version.help = "show program's version number and exit";
    add_argument(std::move(version));
    m_version = std::move(text);
}

void Parser::set_subcommand_group(std::string title, std::string metavar) {
    m_subcommand_title = std::move(title);
    m_subcommand_metavar = std::move(metavar);
}

Parser& Parser::add_subcommand(std::string name, std::vector<std::string> aliases, std::string help,
                               std::string description, std::string epilog, bool raw_help) {
    for (const Argument& argument : m_arguments) {
        if (argument.positional()) {
            throw ParserDefinitionError("a parser with subcommands takes no other positional");
        }
    }
    std::vector<std::string> names = aliases;
    names.push_back(name);
    for (const std::string& each : names) {
        if (find_subcommand(each) != nullptr) {
            throw ParserDefinitionError("conflicting subcommand name " + each);
        }
    }
    // The child's prog is this prog, a blank and the name ("prog list"), so its usage and errors
    // name the whole command.
    auto parser = std::make_unique<Parser>(m_prog + " " + name, std::move(description),
                                           std::move(epilog), raw_help);
    m_subcommands.push_back(
        Subcommand{std::move(name), std::move(aliases), std::move(help), std::move(parser)});
    // The child Parser lives behind a unique_ptr, so this reference stays valid when further
    // subcommands are added.
    return *m_subcommands.back().parser;
}

const Parser::Subcommand* Parser::find_subcommand(std::string_view name) const {
    for (const Subcommand& subcommand : m_subcommands) {
        if (subcommand.name == name ||
            std::find(subcommand.aliases.begin(), subcommand.aliases.end(), name) !=
                subcommand.aliases.end()) {
            return &subcommand;
        }
    }
    return nullptr;
}

// Help and version are skipped; parse uses this to tell a subcommand's own options from its
// extras.
const Argument* Parser::find_dest(std::string_view dest) const {
    for (const Argument& argument : m_arguments) {
        if (argument.dest == dest && argument.stores_value()) {
            return &argument;
        }
    }
    return nullptr;
}

// The first value-storing argument with this dest takes the default, and clearing only_when_set
// makes its dest always appear in the result; any other key goes to m_extras.
void Parser::set_default(const std::string& key, Value value) {
    for (Argument& argument : m_arguments) {
        if (argument.dest == key && argument.stores_value()) {
            argument.default_value = std::move(value);
            argument.only_when_set = false;
            return;
        }
    }
    m_extras[key] = std::move(value);
}

// The usage is this parser's own, so an error inside a subcommand shows that subcommand's usage
// and prog.
void Parser::fail(const std::string& message) const {
    throw UsageError(format_usage(), m_prog, message);
}

// Any match counts, including an unknown option, so a value list stops at it; an ambiguous prefix
// throws from match_option instead of returning false.
bool Parser::looks_like_option(const std::string& word) const {
    std::optional<Match> match = match_option(word);
    return match.has_value();
}

std::optional<Parser::Match> Parser::match_option(const std::string& word) const {
    if (word.size() < 2 || word[0] != '-') {
        return std::nullopt;
    }
    auto exact = [this](std::string_view option_string) -> const Argument* {
        for (const Argument& argument : m_arguments) {
            for (const std::string& candidate : argument.option_strings) {
                if (candidate == option_string) {
                    return &argument;
                }
            }
        }
        return nullptr;
    };
    // Exact spelling is tried before prefixes, so a defined "--act" wins over "--activity".
    if (const Argument* argument = exact(word)) {
        return Match{argument, word, std::nullopt, false};
    }
    std::size_t equals = word.find('=');
    if (equals != std::string::npos) {
        if (const Argument* argument = exact(word.substr(0, equals))) {
            return Match{argument, word.substr(0, equals), word.substr(equals + 1), true};
        }
    }

    // Unambiguous prefixes: "--act" for "--activity"; for single-dash words
    // also an option of two characters with its value attached ("-ax").
    std::vector<Match> matches;
    // A long word matches only long option strings by prefix, with a value only from '='. For a
    // single-dash word, a candidate equal to its first two characters takes the rest as its value,
    // and other single-dash candidates match by prefix: with -a defined, "-ax" gives -a with the
    // value "x".
    std::string prefix = word;
    std::optional<std::string> value;
    if (equals != std::string::npos) {
        prefix = word.substr(0, equals);
        value = word.substr(equals + 1);
    }
    for (const Argument& argument : m_arguments) {
        for (const std::string& candidate : argument.option_strings) {
            if (is_long(word)) {
                if (is_long(candidate) && candidate.starts_with(prefix)) {
                    matches.push_back(Match{&argument, candidate, value, value.has_value()});
                }
            } else if (candidate == word.substr(0, 2)) {
                matches.push_back(Match{&argument, candidate, word.substr(2), false});
            } else if (!is_long(candidate) && candidate.starts_with(prefix)) {
                matches.push_back(Match{&argument, candidate, value, value.has_value()});
            }
        }
    }
    // Several candidates are an error, not a guess: with --activity and --all, "--a" fails with
    // "ambiguous option: --a could match --activity, --all".
    if (matches.size() > 1) {
        std::string names;
        for (const Match& match : matches) {
            names += names.empty() ? "" : ", ";
            names += match.option_string;
        }
        fail(fmt::format("ambiguous option: {} could match {}", prefix, names));
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    // When no option string is shaped like a negative number, "-5" is a value; if one is, such
    // words are matched as options.
    if (looks_negative_number(word)) {
        bool has_negative_options = false;
        for (const Argument& argument : m_arguments) {
            for (const std::string& candidate : argument.option_strings) {
                has_negative_options = has_negative_options || looks_negative_number(candidate);
            }
        }
        if (!has_negative_options) {
            return std::nullopt;
        }
    }
    // A single word containing a blank, such as "-x y", is taken as a value.
    if (word.find(' ') != std::string::npos) {
        return std::nullopt;
    }
    // Any other dash-led word is an unknown option: parse records it as unrecognized and
    // consume_option stops collecting values at it.
    return Match{nullptr, word, std::nullopt, false};
}

// An integer argument is only read as a number and its choices are not checked; other values must
// be among the choices when any exist.
Value Parser::convert(const Argument& argument, const std::string& text) const {
    if (argument.integer) {
        std::optional<long long> number = read_integer(text);
        if (!number) {
            fail(
                fmt::format("argument {}: invalid int value: '{}'", argument_name(argument), text));
        }
        return *number;
    }
    if (!argument.choices.empty() && std::find(argument.choices.begin(), argument.choices.end(),
                                               text) == argument.choices.end()) {
        fail(fmt::format("argument {}: invalid choice: '{}' (choose from {})",
                         argument_name(argument), text, quoted_choices(argument.choices)));
    }
    return text;
}

void Parser::consume_option(State& state, const Match& match) const {
    const Argument& argument = *match.argument;
    switch (argument.kind) {
        // Help and version end parsing at once, before later words are looked at, showing the
        // level where the option was met.
        case ArgKind::Help:
            throw HelpRequested{format_help()};
        case ArgKind::Version:
            throw HelpRequested{m_version + "\n"};
        case ArgKind::StoreTrue:
        case ArgKind::Invertible: {
            // StoreTrue always stores true; Invertible stores false only for the "--no-" spelling,
            // which a typed prefix of it also resolves to.
            state.values[argument.dest] =
                argument.kind == ArgKind::StoreTrue || !match.option_string.starts_with("--no-");
            if (!match.explicit_value) {
                return;
            }
            // "-wv": flags of one letter written together.
            if (!match.from_equals && !match.explicit_value->empty()) {
                std::optional<Match> next = match_option("-" + *match.explicit_value);
                if (next && next->argument != nullptr) {
                    consume_option(state, *next);
                    return;
                }
            }
            fail(fmt::format("argument {}: ignored explicit argument '{}'", argument_name(argument),
                             *match.explicit_value));
        }
        case ArgKind::Store:
            break;
    }

    // An attached or '=' value is the only one, even for OneOrMore; otherwise words are taken
    // until "--" or an option-like word, and One takes at most one: "--tag a b -v" gives a
    // OneOrMore tag ["a", "b"].
    std::vector<std::string> texts;
    if (match.explicit_value) {
        texts.push_back(*match.explicit_value);
    } else {
        while (state.index < state.words.size()) {
            const std::string& word = state.words[state.index];
            if (word == "--" || looks_like_option(word)) {
                break;
            }
            texts.push_back(word);
            ++state.index;
            if (argument.nargs == Nargs::One) {
                break;
            }
        }
    }
    if (texts.empty()) {
        fail(fmt::format("argument {}: {}", argument_name(argument),
                         argument.nargs == Nargs::One ? "expected one argument"
                                                      : "expected at least one argument"));
    }
    if (argument.nargs == Nargs::One) {
        state.values[argument.dest] = convert(argument, texts.front());
        return;
    }
    Value list = Value::array();
    for (const std::string& text : texts) {
        list.push_back(convert(argument, text));
    }
    state.values[argument.dest] = std::move(list);
}

void Parser::finish(State& state, Value& result) const {
    // Positionals take the collected words in order; a zero-or-more positional
    // takes all that remain.
    std::size_t next = 0;
    std::vector<std::string> missing;
    for (const Argument& argument : m_arguments) {
        if (!argument.positional()) {
            continue;
        }
        // Positionals are filled in the order they were added, and available counts the words not
        // yet assigned; a list positional takes every remaining word, so one added after it gets
        // none.
        std::size_t available = state.positionals.size() - next;
        switch (argument.nargs) {
            case Nargs::One:
                if (available == 0) {
                    missing.push_back(argument_name(argument));
                } else {
                    state.values[argument.dest] = convert(argument, state.positionals[next++]);
                }
                break;
            case Nargs::Optional:
                if (available > 0) {
                    state.values[argument.dest] = convert(argument, state.positionals[next++]);
                }
                break;
            case Nargs::ZeroOrMore:
            case Nargs::OneOrMore: {
                if (available == 0) {
                    // An empty ZeroOrMore positional with a non-null default stores nothing here
                    // and receives its default in the pass below.
                    if (argument.nargs == Nargs::OneOrMore) {
                        missing.push_back(argument_name(argument));
                    } else if (argument.default_value.is_null()) {
                        // Given nothing, a zero-or-more positional is an empty list.
                        state.values[argument.dest] = Value::array();
                    }
                    break;
                }
                Value list = Value::array();
                while (next < state.positionals.size()) {
                    list.push_back(convert(argument, state.positionals[next++]));
                }
                state.values[argument.dest] = std::move(list);
                break;
            }
        }
    }
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) {
            names += names.empty() ? "" : ", ";
            names += name;
        }
        fail("the following arguments are required: " + names);
    }
    // Surplus positionals are appended after the unknown options already recorded, and all are
    // reported in one error.
    for (; next < state.positionals.size(); ++next) {
        state.unrecognized.push_back(state.positionals[next]);
    }
    if (!state.unrecognized.empty()) {
        std::string words;
        for (const std::string& word : state.unrecognized) {
            words += words.empty() ? "" : " ";
            words += word;
        }
        fail("unrecognized arguments: " + words);
    }

    // Built in argument order: a given value wins, an unset only_when_set argument is left out, an
    // integer argument's text default is converted as if typed and can itself raise UsageError,
    // and otherwise the default is copied, null when none was set.
    for (const Argument& argument : m_arguments) {
        if (!argument.stores_value()) {
            continue;
        }
        auto given = state.values.find(argument.dest);
        if (given != state.values.end()) {
            result[argument.dest] = *given;
        } else if (argument.only_when_set) {
            continue;
        } else if (argument.integer && argument.default_value.is_string()) {
            // A default given as text (from an input file) is read as if it
            // had been typed; choices are not checked for defaults.
            result[argument.dest] = convert(argument, argument.default_value.get<std::string>());
        } else {
            result[argument.dest] = argument.default_value;
        }
    }
    for (const auto& [key, value] : m_extras.items()) {
        if (!result.contains(key)) {
            result[key] = value;
        }
    }
}

Value Parser::parse(std::span<const std::string> words) const {
    State state;
    state.words = words;
    const Subcommand* chosen = nullptr;
    std::span<const std::string> rest;
    while (state.index < words.size()) {
        const std::string& word = words[state.index];
        // Only the first "--" is special; it ends option matching, and any later "--" is a plain
        // word.
        if (!state.only_positionals && word == "--") {
            state.only_positionals = true;
            ++state.index;
            continue;
        }
        std::optional<Match> match;
        if (!state.only_positionals) {
            match = match_option(word);
        }
        // index moves past the option before consume_option runs, so values are read from the
        // following word.
        ++state.index;
        // Unknown options do not stop parsing, so finish can report all of them together.
        if (match && match->argument == nullptr) {
            state.unrecognized.push_back(word);
            continue;
        }
        if (match) {
            consume_option(state, *match);
            continue;
        }
        // The first plain word, even after "--", must name a subcommand, and every later word
        // belongs to it, so global options must come before it.
        if (!m_subcommands.empty()) {
            chosen = find_subcommand(word);
            if (chosen == nullptr) {
                std::vector<std::string> names;
                for (const Subcommand& subcommand : m_subcommands) {
                    names.push_back(subcommand.name);
                    names.insert(names.end(), subcommand.aliases.begin(), subcommand.aliases.end());
                }
                fail(fmt::format("argument subcommand: invalid choice: '{}' (choose from {})", word,
                                 quoted_choices(names)));
            }
            rest = words.subspan(state.index);
            break;
        }
        state.positionals.push_back(word);
    }

    Value sub_result;
    const Parser* sub_parser = nullptr;
    if (chosen != nullptr) {
        sub_parser = chosen->parser.get();
        // The subcommand is parsed before this level's finish, so its errors, help and version
        // come before this level's missing or unrecognized arguments.
        sub_result = sub_parser->parse(rest);
    }
    Value result = Value::object();
    finish(state, result);
    if (sub_parser != nullptr) {
        // The subcommand's own options win; its extra entries do not replace
        // what the global level already holds.
        for (const auto& [key, value] : sub_result.items()) {
            // A key the global result lacks is added, and a value-storing dest of the subcommand
            // overwrites even a global default; subcommand extras never replace a global key.
            if (!result.contains(key) || sub_parser->find_dest(key) != nullptr) {
                result[key] = value;
            }
        }
    }
    return result;
}

}  // namespace vorl::cli
