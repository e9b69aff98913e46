// Writes the manual page or the bash completion script of vorl, built at
// build time from the same parser that prints `vorl --help`.
//
//   vorl_docgen man FILE | vorl_docgen bash-completion FILE
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "cli/bash_completion.h"
#include "cli/commands.h"
#include "cli/man_page.h"
#include "cli/version.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s man|bash-completion FILE\n", argv[0]);
        return 2;
    }
    const std::string_view what = argv[1];
    const vorl::cli::Parser parser = vorl::cli::build_parser("vorl");
    std::string text;
    if (what == "man") {
        text = vorl::cli::render_man_page(parser, std::string("vorl ") + vorl::cli::version());
    } else if (what == "bash-completion") {
        text = vorl::cli::render_bash_completion(parser);
    } else {
        std::fprintf(stderr, "%s: unknown output %s\n", argv[0], argv[1]);
        return 2;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
