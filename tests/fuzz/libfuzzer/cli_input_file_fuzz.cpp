// The command line with an input file: the bytes up to the first two NULs are
// the words (split at NULs), the rest is the input file. Start-up's two
// parses with the file applied between them give a result, a syntax error,
// help or an exit request with a message; nothing else.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "../input_file_start.h"
#include "cli/commands.h"
#include "cli/config_file.h"
#include "cli/parser.h"
#include "fuzz_check.h"
#include "support/errors.h"

using namespace vorl;

namespace {

// The file is written afresh for every input: unlinked, then created.
// Truncating it in place instead makes the file system flush the old
// contents at every close (a replace-by-truncate safeguard), which cost a
// quarter of a millisecond per input.
void write_input_file(const std::filesystem::path& path, std::string_view text) {
    ::unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << text;
}

std::filesystem::path input_file_path() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("vorl-cli-fuzz-" + std::to_string(::getpid()) + ".yaml");
    return path;
}

// The parser and the input file's option tables do not depend on the input,
// and building them took over half the time of an input. They are built
// once; each input gets a copy of the tables, and the defaults the input
// file set in the parser are put back afterwards. A parser whose extra
// entries grew cannot be put back: it is built afresh.
struct Defaults {
    std::vector<Value> arguments;  // default_value of each argument, in order
    Value extras;
};

struct Pristine {
    cli::Parser parser = cli::build_parser("vorl");
    cli::ConfigFile config_file;
    // The top-level parser's defaults, then each subcommand's.
    std::vector<Defaults> defaults;

    Pristine() {
        config_file.load_parser_defaults(parser);
        defaults.push_back(snapshot(parser));
        for (const cli::Parser::Subcommand& subcommand : parser.subcommands()) {
            defaults.push_back(snapshot(*subcommand.parser));
        }
    }

    static Defaults snapshot(const cli::Parser& parser) {
        Defaults defaults;
        for (const cli::Argument& argument : parser.arguments()) {
            defaults.arguments.push_back(argument.default_value);
        }
        defaults.extras = parser.extras();
        return defaults;
    }

    // Puts back the defaults of one parser; false when that cannot be done.
    static bool restore(cli::Parser& parser, const Defaults& defaults) {
        if (parser.extras() != defaults.extras) {
            return false;
        }
        const std::vector<cli::Argument>& arguments = parser.arguments();
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (arguments[i].default_value != defaults.arguments[i]) {
                // The input file sets a default the way this does: the first
                // argument with that dest that stores a value.
                parser.set_default(arguments[i].dest, defaults.arguments[i]);
                if (arguments[i].default_value != defaults.arguments[i]) {
                    return false;
                }
            }
        }
        return true;
    }

    void restore() {
        bool restored = restore(parser, defaults[0]);
        std::size_t index = 1;
        for (const cli::Parser::Subcommand& subcommand : parser.subcommands()) {
            restored = restored && restore(*subcommand.parser, defaults[index++]);
        }
        if (!restored) {
            parser = cli::build_parser("vorl");
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused input files print "ERROR: ..." lines to standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Pristine pristine;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t split = all.find(std::string_view("\0\0", 2));
    const std::string_view argv_part = all.substr(0, split);
    const std::string_view file_part =
        split == std::string_view::npos ? std::string_view() : all.substr(split + 2);

    std::vector<std::string> words;
    for (std::size_t begin = 0; begin <= argv_part.size() && words.size() < 64;) {
        const std::size_t end = std::min(argv_part.find('\0', begin), argv_part.size());
        words.emplace_back(argv_part.substr(begin, end - begin));
        begin = end + 1;
    }
    const std::filesystem::path path = input_file_path();
    write_input_file(path, file_part);
    words.push_back("-i");
    words.push_back(path.string());

    cli::Parser& parser = pristine.parser;
    cli::ConfigFile config_file = pristine.config_file;
    fuzzing::parse_with_input_file(parser, config_file, words);
    pristine.restore();
    return 0;
}
