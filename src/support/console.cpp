/*
 * Sends the program's direct output to standard output and standard error, and records the first
 * failed write to standard output. print_out and flush_out clear errno before each stdio call, so
 * note_stdout_failure keeps that call's errno, or EIO when none was set. Only the first failure is
 * stored, and only it reaches the hook set by on_stdout_failure.
 */
#include "support/console.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/console_failure.h"
#include "support/errors.h"
#include "support/status_line.h"

namespace vorl {

namespace {

int first_stdout_errno = 0;
std::function<void(int)> stdout_failure_hook;

void note_stdout_failure() {
    if (first_stdout_errno == 0) {
        // Some stdio failures leave errno at 0; EIO keeps the stored value nonzero, since 0 means
        // no failure.
        first_stdout_errno = errno != 0 ? errno : EIO;
        if (stdout_failure_hook) {
            stdout_failure_hook(first_stdout_errno);
        }
    }
}

}  // namespace

void on_stdout_failure(std::function<void(int)> hook) {
    stdout_failure_hook = std::move(hook);
}

int stdout_errno() {
    return first_stdout_errno;
}

void flush_out() {
    errno = 0;
    if (std::fflush(stdout) != 0) {
        note_stdout_failure();
    }
}

void print_out(std::string_view text) {
    // Standard output may share the terminal with the status line.
    status_line::clear_for_output();
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        note_stdout_failure();
    }
    flush_out();
}

void print_err(std::string_view text) {
    status_line::clear_for_output();
    // Pending standard output goes out first, so the two streams appear in the order they were
    // written.
    flush_out();
    // Failures on standard error are not recorded.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void print_error(std::string_view message) {
    std::string line = "ERROR: ";
    line += message;
    line += '\n';
    print_out(line);
}

void fail_with_error(std::string_view message) {
    print_error(message);
    throw ExitRequest{1};
}

}  // namespace vorl
