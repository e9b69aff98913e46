/*
 * Builds the text of an error for the user: for a failed or timed-out command it adds the command
 * and the first non-blank line of its error output to what(), and other exceptions give what()
 * alone.
 */
#include "config/errors.h"

#include <fmt/format.h>

#include <string_view>

#include "config/error_text.h"

namespace vorl {

namespace {

std::string_view first_line(std::string_view text) {
    // Skips lines that are empty or hold only blanks, tabs and carriage returns, and trims leading
    // ones: "\n  boom\nmore" gives "boom", while trailing spaces stay.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos) {
            return line.substr(first);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return {};
}

// Only the error output: standard output may hold what a command reads
// (secrets among it), and stays in the debug lines of install.log.
std::string with_command(const std::exception& error, const std::string& cmd,
                         const std::string& stderr_text) {
    const std::string_view said = first_line(stderr_text);
    if (said.empty()) {
        return fmt::format("{} (command: {})", error.what(), cmd);
    }
    return fmt::format("{} (command: {}; it said: {})", error.what(), cmd, said);
}

}  // namespace

std::string error_text(const std::exception& error) {
    // RunException is tested first, so an error matching both types is described by its
    // RunException fields.
    if (const auto* failed = dynamic_cast<const RunException*>(&error)) {
        return with_command(error, failed->cmd, failed->stderr_text);
    }
    if (const auto* late = dynamic_cast<const RunTimeoutError*>(&error)) {
        return with_command(error, late->cmd, late->stderr_text);
    }
    return error.what();
}

}  // namespace vorl
