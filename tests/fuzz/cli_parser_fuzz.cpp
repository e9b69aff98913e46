// Fuzz driver for the command-line parser. It builds random argument vectors
// from vorl's real option strings, subcommand names, choice values, stage
// names and junk (prefixes, attached values, '=', "--", negative numbers,
// bytes outside ASCII, very long words), parses each twice with defaults
// replaced in between (as an input file does), and lays out help and usage at
// random widths. Every few rounds it also writes a random input file (valid
// YAML built from the real section and option names, or damaged text) and
// applies it between the two parses as start-up does. The only outcomes
// allowed are a result, a syntax error, help, or an exit request with a
// message (a refused input file); anything else — another exception, a crash, a sanitizer report —
// is a failure.
//
//   cli_parser_fuzz [--iterations N] [--seconds S] [--seed N]
//
// Runs until either limit is reached (default: 20000 iterations).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/config_file.h"
#include "cli/parser.h"
#include "config/definitions.h"
#include "config/errors.h"
#include "input_file_start.h"
#include "yaml/yaml.h"

namespace {

using vorl::Value;
using vorl::cli::Argument;
using vorl::cli::Parser;

struct Vocabulary {
    std::vector<std::string> options;
    std::vector<std::string> subcommands;
    std::vector<std::string> values;
    std::vector<std::string> dests;
};

void collect(const Parser& parser, Vocabulary& words) {
    for (const Argument& argument : parser.arguments()) {
        for (const std::string& option : argument.option_strings) {
            words.options.push_back(option);
        }
        for (const std::string& choice : argument.choices) {
            words.values.push_back(choice);
        }
        words.dests.push_back(argument.dest);
    }
    for (const Parser::Subcommand& subcommand : parser.subcommands()) {
        words.subcommands.push_back(subcommand.name);
        for (const std::string& alias : subcommand.aliases) {
            words.subcommands.push_back(alias);
        }
        collect(*subcommand.parser, words);
    }
}

class Generator {
public:
    Generator(const Vocabulary& words, std::uint64_t seed) : m_words(words), m_random(seed) {}

    std::size_t below(std::size_t n) { return n == 0 ? 0 : m_random() % n; }

    const std::string& pick(const std::vector<std::string>& from) {
        return from[below(from.size())];
    }

    std::string junk() {
        static const std::vector<std::string> fixed = {"",
                                                       "-",
                                                       "--",
                                                       "---",
                                                       "=",
                                                       "-=",
                                                       "--=",
                                                       "-1",
                                                       "-0.5",
                                                       "-.5",
                                                       "--no-",
                                                       "a b",
                                                       "-a b",
                                                       "--x=",
                                                       "\xff\xfe",
                                                       "\xc3\xa9t\xc3\xa9",
                                                       "-\xe2\x82\xac",
                                                       "1_000",
                                                       "+7",
                                                       " 12 ",
                                                       "9999999999999999999999",
                                                       "-9223372036854775808",
                                                       "0x10"};
        switch (below(4)) {
            case 0:
                return pick(fixed);
            case 1: {
                std::string word(below(12), ' ');
                for (char& c : word) {
                    c = static_cast<char>(below(256));
                }
                return word;
            }
            case 2:
                return std::string(below(3000), static_cast<char>('a' + below(26)));
            default:
                return "-" + std::string(below(5), static_cast<char>('a' + below(26)));
        }
    }

    std::string word() {
        switch (below(10)) {
            case 0:
            case 1:
            case 2: {
                const std::string& option = pick(m_words.options);
                switch (below(5)) {
                    case 0:  // a prefix
                        return option.substr(0, 1 + below(option.size()));
                    case 1:  // an attached value
                        return option + (below(2) == 0 ? "=" : "") + pick(m_words.values);
                    default:
                        return option;
                }
            }
            case 3:
            case 4:
                return pick(m_words.subcommands);
            case 5:
            case 6:
                return pick(m_words.values);
            case 7: {
                std::string stage(vorl::STAGE_DICT[below(vorl::STAGE_DICT.size())].name);
                return stage;
            }
            default:
                return junk();
        }
    }

    std::vector<std::string> argv() {
        std::vector<std::string> words(below(12));
        for (std::string& each : words) {
            each = word();
        }
        return words;
    }

    Value value() {
        switch (below(7)) {
            case 0:
                return nullptr;
            case 1:
                return below(2) == 0;
            case 2:
                return static_cast<long long>(m_random()) - 1000;
            case 3:
                return word();
            case 4:
                return Value::array({word(), word()});
            case 5:
                return Value::object({{"k", word()}});
            default:
                return pick(m_words.values);
        }
    }

    const Vocabulary& words() const { return m_words; }

private:
    const Vocabulary& m_words;
    std::mt19937_64 m_random;
};

const std::vector<std::string> SECTIONS = {
    "global", "run",     "ls",       "list-stages", "abort",           "la",
    "resume", "restart", "activity", "workflow",    "list-activities", "mystery"};

// A random input file: mostly YAML of sections and options, sometimes cut
// short or with bytes flipped.
std::string input_file_text(Generator& generate) {
    Value file = Value::object();
    for (std::size_t i = generate.below(5); i > 0; --i) {
        const std::string& section = generate.pick(SECTIONS);
        if (generate.below(8) == 0) {
            file[section] = generate.value();  // not a mapping
            continue;
        }
        Value entries = Value::object();
        for (std::size_t j = generate.below(6); j > 0; --j) {
            entries[generate.pick(generate.words().dests)] = generate.value();
        }
        file[section] = entries;
    }
    std::string text = generate.below(10) == 0 ? generate.word() : vorl::yaml::dump(file);
    if (!text.empty() && generate.below(6) == 0) {
        text.resize(generate.below(text.size()));
    }
    if (!text.empty() && generate.below(6) == 0) {
        text[generate.below(text.size())] = static_cast<char>(generate.below(256));
    }
    return text;
}

// Start-up's use of an input file: record the defaults, parse, apply the
// file, parse again. A refused file ends in an exit request.
void input_file_round(Generator& generate, const std::filesystem::path& path) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input_file_text(generate);
    Parser parser = vorl::cli::build_parser("vorl");
    vorl::cli::ConfigFile config_file;
    config_file.load_parser_defaults(parser);
    std::vector<std::string> words = {"-i", path.string()};
    std::vector<std::string> more = generate.argv();
    words.insert(words.end(), more.begin(), more.end());
    vorl::fuzzing::parse_with_input_file(parser, config_file, words);
}

// One round: returns normally on a result, a syntax error or help.
void round(Generator& generate) {
    Parser parser = vorl::cli::build_parser("vorl");
    Parser::set_help_width_for_tests(static_cast<int>(generate.below(200)) + 1);
    const std::vector<std::string> words = generate.argv();
    for (int pass = 0; pass < 2; ++pass) {
        try {
            Value result = parser.parse(words);
            (void)result.dump(-1, ' ', false, Value::error_handler_t::replace);
        } catch (const vorl::cli::UsageError& error) {
            (void)error.text();
        } catch (const vorl::cli::HelpRequested& help) {
            (void)help.text.size();
        }
        // Replace some defaults, as an input file would, globally and for
        // every subcommand.
        for (std::size_t i = generate.below(4); i > 0; --i) {
            parser.set_default(generate.pick(generate.words().dests), generate.value());
        }
        for (const Parser::Subcommand& subcommand : parser.subcommands()) {
            if (generate.below(3) == 0) {
                const_cast<Parser&>(*subcommand.parser)
                    .set_default(generate.pick(generate.words().dests), generate.value());
            }
        }
    }
    if (generate.below(20) == 0) {
        (void)parser.format_help();
        for (const Parser::Subcommand& subcommand : parser.subcommands()) {
            (void)subcommand.parser->format_help();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    long iterations = -1;
    double seconds = -1;
    std::uint64_t seed = std::random_device{}();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--iterations") {
            iterations = std::atol(argv[i + 1]);
        } else if (flag == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (flag == "--seed") {
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--iterations N] [--seconds S] [--seed N]\n", argv[0]);
            return 2;
        }
    }
    if (iterations < 0 && seconds < 0) {
        iterations = 20000;
    }

    Vocabulary words;
    collect(vorl::cli::build_parser("vorl"), words);
    Generator generate(words, seed);
    // Refused input files print "ERROR: ..." lines; keep the report readable.
    std::FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    if (report == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("cli_parser_fuzz");
        return 1;
    }
    const std::filesystem::path input_file =
        std::filesystem::temp_directory_path() /
        ("cli_parser_fuzz-" + std::to_string(::getpid()) + ".yaml");
    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    while (true) {
        if (iterations >= 0 && done >= iterations) {
            break;
        }
        if (seconds >= 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                seconds) {
            break;
        }
        try {
            round(generate);
            if (done % 4 == 0) {
                input_file_round(generate, input_file);
            }
        } catch (const std::exception& error) {
            std::filesystem::remove(input_file);
            std::fprintf(stderr, "seed %llu, iteration %ld: unexpected exception: %s\n",
                         static_cast<unsigned long long>(seed), done, error.what());
            return 1;
        }
        ++done;
    }
    std::filesystem::remove(input_file);
    std::fprintf(report, "cli_parser_fuzz: %ld iterations, seed %llu, %.1f s, no failure\n", done,
                 static_cast<unsigned long long>(seed),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
