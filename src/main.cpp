/*
 * Entry point; passes the arguments to vorl::cli::main and returns its result.
 */
#include "cli/main.h"

int main(int argc, char** argv) {
    return vorl::cli::main(argc, argv);
}
