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

#include "cli/commands.h"
#include "cli/config_file.h"
#include "cli/parser.h"
#include "fuzz_check.h"
#include "support/errors.h"

using namespace vorl;

namespace {

std::filesystem::path input_file_path() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("vorl-cli-fuzz-" + std::to_string(::getpid()) + ".yaml");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused input files print "ERROR: ..." lines to standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file_part;
    words.push_back("-i");
    words.push_back(path.string());

    cli::Parser parser = cli::build_parser("vorl");
    cli::ConfigFile config_file;
    config_file.load_parser_defaults(parser);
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
    return 0;
}
