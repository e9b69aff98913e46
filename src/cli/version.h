#pragma once

namespace vorl::cli {

// The program's version: the project version, followed by "+git." and what
// `git describe` says when the program was built from a git checkout. The
// definition is generated at build time (cmake/version.cmake).
const char* version();

}  // namespace vorl::cli
