#pragma once

#include <string_view>

// What the program prints directly (tables, reports, the "ERROR: ..." lines of
// the start-up checks) goes to standard output through here; log records go
// through the install logger to standard error. One module, so that every
// failed write to standard output is noticed and the end of the program can
// turn it into a failing status.
namespace vorl {

// Writes the text to standard output and flushes it. A failed write is not
// reported here: the program carries on, and the end of the program turns
// any failure into an error message and a failing status (stdout_errno).
void print_out(std::string_view text);

// Writes the text to standard error, after what is pending on standard output.
void print_err(std::string_view text);

// Writes "ERROR: <message>" and a line feed to standard output.
void print_error(std::string_view message);

// print_error, then ends the program with status 1 (throws ExitRequest{1}).
[[noreturn]] void fail_with_error(std::string_view message);

// Flushes standard output, noting a failure like print_out.
void flush_out();

// The errno of the first failed write to standard output, 0 while none
// failed. The stream's own error flag says that a write failed, not why.
int stdout_errno();

}  // namespace vorl
