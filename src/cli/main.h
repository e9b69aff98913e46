#pragma once

namespace vorl::cli {

// The program: parses the command line, runs the chosen subcommand and returns
// the exit status. Every exit request unwinds to here.
int main(int argc, char** argv);

}  // namespace vorl::cli
