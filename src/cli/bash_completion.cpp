// The bash completion script, written from the same parser that prints
// `--help`, so that it offers exactly the options the program accepts.
#include "cli/bash_completion.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace vorl::cli {

namespace {

// One word for bash, quoted when it holds anything but safe characters.
std::string shell_word(std::string_view word) {
    bool safe = !word.empty();
    for (char c : word) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '/' || c == ',' || c == ':' ||
                     c == '+' || c == '=' || c == '@';
        safe = safe && plain;
    }
    if (safe) {
        return std::string(word);
    }
    std::string out = "'";
    for (char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        out += out.empty() ? "" : " ";
        out += word;
    }
    return out;
}

// What follows an argument on the command line: "F" file names, "D"
// directory names, "W word ..." these words, "N" anything (nothing offered).
std::string value_action(const Argument& argument) {
    const std::vector<std::string>& words =
        argument.choices.empty() ? argument.suggestions : argument.choices;
    if (!words.empty()) {
        return "W " + joined(words);
    }
    switch (argument.value_hint) {
        case ValueHint::File:
            return "F";
        case ValueHint::Directory:
            return "D";
        case ValueHint::None:
            break;
    }
    return "N";
}

// The case arms of `_prog_option LEVEL OPTION`: for every option that takes
// values, "one ACTION" or "many ACTION" (values up to the next option).
std::string option_arms(const std::string& level, const Parser& parser) {
    std::string out;
    for (const Argument& argument : parser.arguments()) {
        if (argument.positional() || argument.kind != ArgKind::Store) {
            continue;
        }
        std::vector<std::string> patterns;
        for (const std::string& option_string : argument.option_strings) {
            patterns.push_back(shell_word(level + " " + option_string));
        }
        std::string pattern;
        for (const std::string& each : patterns) {
            pattern += pattern.empty() ? "" : "|";
            pattern += each;
        }
        const char* count = argument.nargs == Nargs::One ? "one" : "many";
        out += fmt::format("        {}) echo {} {} ;;\n", pattern, count,
                           shell_word(value_action(argument)));
    }
    return out;
}

std::vector<std::string> visible_options(const Parser& parser) {
    std::vector<std::string> out;
    for (const Argument& argument : parser.arguments()) {
        if (argument.hidden) {
            continue;
        }
        for (const std::string& option_string : argument.option_strings) {
            out.push_back(option_string);
        }
    }
    return out;
}

std::string positional_action(const Parser& parser) {
    for (const Argument& argument : parser.arguments()) {
        if (argument.positional()) {
            return value_action(argument);
        }
    }
    return "N";
}

}  // namespace

std::string render_bash_completion(const Parser& parser) {
    std::string name;
    for (char c : parser.prog()) {
        name += (c == '-' || c == '.') ? '_' : c;
    }
    const std::string fn = "_" + name;

    std::string subcommand_words;  // every name and alias
    std::string canonical_arms;    // alias -> subcommand
    std::string options_arms;      // level -> visible options
    std::string positional_arms;   // level -> action for a positional
    std::string value_arms = option_arms("global", parser);
    options_arms +=
        fmt::format("        global) echo {} ;;\n", shell_word(joined(visible_options(parser))));
    for (const Parser::Subcommand& subcommand : parser.subcommands()) {
        std::vector<std::string> names = {subcommand.name};
        names.insert(names.end(), subcommand.aliases.begin(), subcommand.aliases.end());
        subcommand_words += (subcommand_words.empty() ? "" : " ") + joined(names);
        std::string pattern;
        for (const std::string& each : names) {
            pattern += (pattern.empty() ? "" : "|") + shell_word(each);
        }
        canonical_arms +=
            fmt::format("        {}) echo {} ;;\n", pattern, shell_word(subcommand.name));
        const Parser& sub = *subcommand.parser;
        options_arms += fmt::format("        {}) echo {} ;;\n", shell_word(subcommand.name),
                                    shell_word(joined(visible_options(sub))));
        positional_arms += fmt::format("        {}) echo {} ;;\n", shell_word(subcommand.name),
                                       shell_word(positional_action(sub)));
        value_arms += option_arms(subcommand.name, sub);
    }

    return fmt::format(
        R"BASH(# bash completion for {prog}
# Generated from the program's option tables; do not edit.

# The subcommand that a name or alias stands for, or nothing.
{fn}_subcommand() {{
    case $1 in
{canonical}    esac
}}

# For an option that takes values at LEVEL ("global" or a subcommand):
# "one|many ACTION", where ACTION is F (files), D (directories), N (nothing
# to offer) or W followed by the words to offer. Nothing for a flag.
{fn}_option() {{
    case "$1 $2" in
{values}    esac
}}

{fn}_options() {{
    case $1 in
{options}    esac
}}

{fn}_positional() {{
    case $1 in
{positionals}    *) echo N ;;
    esac
}}

# Fills COMPREPLY with what ACTION offers for the word CUR.
{fn}_offer() {{
    local action=$1 cur=$2
    case $action in
        F) compopt -o filenames 2>/dev/null
           mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
        D) compopt -o filenames 2>/dev/null
           mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
        W\ *) mapfile -t COMPREPLY < <(compgen -W "${{action#W }}" -- "$cur") ;;
        *) COMPREPLY=() ;;
    esac
}}

{fn}() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}}
    local level=global word sub i
    local pending=  # "one|many ACTION" of the option whose values come next
    local only_positionals=
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${{COMP_WORDS[i]}}
        if [[ -z $only_positionals && $word == -- ]]; then
            only_positionals=1
            pending=
        elif [[ -z $only_positionals && $word == -?* ]]; then
            pending=$({fn}_option "$level" "$word")
        elif [[ $pending == one\ * ]]; then
            pending=
        elif [[ -n $pending ]]; then
            :  # one more value of an option taking several
        elif [[ $level == global ]]; then
            sub=$({fn}_subcommand "$word")
            [[ -n $sub ]] && level=$sub
        fi
    done
    if [[ -n $pending && ( $pending == one\ * || $cur != -* ) ]]; then
        {fn}_offer "${{pending#* }}" "$cur"
    elif [[ -z $only_positionals && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$({fn}_options "$level")" -- "$cur")
    elif [[ $level == global ]]; then
        mapfile -t COMPREPLY < <(compgen -W {subcommands} -- "$cur")
    else
        {fn}_offer "$({fn}_positional "$level")" "$cur"
    fi
    return 0
}}

complete -F {fn} {prog}
)BASH",
        fmt::arg("prog", shell_word(parser.prog())), fmt::arg("fn", fn),
        fmt::arg("canonical", canonical_arms), fmt::arg("values", value_arms),
        fmt::arg("options", options_arms), fmt::arg("positionals", positional_arms),
        fmt::arg("subcommands", shell_word(subcommand_words)));
}

}  // namespace vorl::cli
