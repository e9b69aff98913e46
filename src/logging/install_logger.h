#pragma once

#include <chrono>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include "config/definitions.h"
#include "config/errors.h"

// The install logger: every diagnostic and progress line of the program goes
// through the logger named "install". It has two outputs, the per-run log file
// (everything from debug up) and the console on standard error (from the
// chosen level up). Each record is formatted once and written with a single
// write(2) per output, so records from several threads never interleave.
//
// Before any output is set up, records at warning and above reach standard
// error as the bare message and lower ones are dropped, so start-up failures
// are still seen when no activity (and so no log directory) is known.
namespace vorl::logging {

// Where a record was made. The C++ library provides std::source_location only
// to compilers with its builtin, which clang 14 (the sanitizer builds) lacks;
// there the same three facts come from the older builtins, with the plain
// function name in place of the full signature.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            unsigned line = __builtin_LINE()) noexcept {
        SourceLocation where;
        where.m_file = file;
        where.m_function = function;
        where.m_line = line;
        return where;
    }
    constexpr const char* file_name() const noexcept { return m_file; }
    constexpr const char* function_name() const noexcept { return m_function; }
    constexpr unsigned line() const noexcept { return m_line; }
    constexpr unsigned column() const noexcept { return 0; }

private:
    const char* m_file = "";
    const char* m_function = "";
    unsigned m_line = 0;
};
#endif

enum Level : int {
    TRACE = 9,
    DEBUG = 10,
    INFO = 20,
    DRYRUN = 21,
    WARNING = 30,
    ERROR = 40,
    CRITICAL = 50,
};

// addLoggingLevel refused a name that is taken.
class LoggingLevelError : public Error {
public:
    using Error::Error;
};

// A named logger. Module loggers ("install.<module>") have no outputs of their
// own and hand every record to "install"; the name shows in no output.
class Logger {
public:
    explicit Logger(std::string name) : m_name(std::move(name)) {}

    const std::string& name() const { return m_name; }

    // True when a record at `level` passes the install logger's threshold
    // (warning before set-up, debug once the file output exists).
    bool is_enabled_for(int level) const;

    void log(int level, std::string_view message,
             SourceLocation where = SourceLocation::current()) const;

    // TRACE lies below the logger's threshold once set up, so these records
    // never reach an output; the operation exists so callers can leave
    // tracing calls in place.
    void trace(std::string_view message, SourceLocation where = SourceLocation::current()) const {
        log(TRACE, message, where);
    }
    void debug(std::string_view message, SourceLocation where = SourceLocation::current()) const {
        log(DEBUG, message, where);
    }
    void info(std::string_view message, SourceLocation where = SourceLocation::current()) const {
        log(INFO, message, where);
    }
    void dryrun(std::string_view message, SourceLocation where = SourceLocation::current()) const {
        log(DRYRUN, message, where);
    }
    void warning(std::string_view message, SourceLocation where = SourceLocation::current()) const {
        log(WARNING, message, where);
    }
    void error(std::string_view message, SourceLocation where = SourceLocation::current()) const {
        log(ERROR, message, where);
    }
    void critical(std::string_view message,
                  SourceLocation where = SourceLocation::current()) const {
        log(CRITICAL, message, where);
    }

private:
    std::string m_name;
};

// The "install" logger, or with a module name the child "install.<module>".
// Loggers live for the whole process; the reference stays valid.
Logger& get_install_logger(std::string_view module = {});

// Sets up the file output: creates <log_dir>/<timestamp>, opens install.log in
// it for appending and re-points the <log_dir>/install.log link at it (with an
// absolute target). Called once per run, first. Failures reach the caller as
// std::filesystem::filesystem_error.
Logger& install_logger_file_init(const std::filesystem::path& log_dir, std::string_view timestamp,
                                 bool verbose);

// Sets up the console output on standard error at `log_console_level`.
Logger& install_logger_stream_init(int log_console_level = LOG_DEFAULT_CONSOLE_LEVEL,
                                   bool verbose = false);

// Adds a level under `levelName` (methodName defaults to its lower case): the
// name becomes the output name of `levelNum`. Refuses a name that is taken
// with "{name} already defined in logging module" or "{methodName} already
// defined in logger class" (LoggingLevelError).
//
// The facility's names are the standard level names (NOTSET, DEBUG, INFO,
// WARN, WARNING, ERROR, CRITICAL, FATAL), its operations (debug, info,
// warning, warn, error, exception, critical, fatal, log) and whatever was
// added; a logger's operations are those same operations plus name and
// is_enabled_for, and the added ones.
void addLoggingLevel(std::string_view levelName, int levelNum, std::string_view methodName = {});

// Gives the five standard levels their four-character output names.
void shorten_log_status();

// The name a record at `level` shows in output. A number nobody named shows
// as "Level {n}"; TRACE and DRYRUN show their own names even before they are
// registered, since the end-of-run report reads the level as one word.
std::string level_name(int level);

// "{log_dir}/{timestamp}/{name}.log"; LoggingError "{path} already exists."
// when the file is there already.
std::filesystem::path get_log_filename(const std::filesystem::path& log_dir,
                                       std::string_view timestamp, std::string_view name);

// The file the file output writes to; empty before install_logger_file_init.
std::filesystem::path log_file_path();

// A moment as the logging facility writes it: UTC, ISO 8601 extended form,
// six-digit microseconds, suffix Z; without the fraction when it is zero.
std::string format_timestamp(std::chrono::system_clock::time_point when);

// The bare function name from SourceLocation::function_name(), e.g.
// "bar" from "void vorl::Foo::bar(int) const". A lambda reports the function
// it is defined in.
std::string function_base_name(std::string_view pretty_name);

// Returns the logging facility to its state at process start (no outputs,
// long level names, no added levels, console on standard error). For tests.
void reset_for_tests();

// Sends the console output (and the bare pre-set-up output) to `fd` instead of
// standard error. For tests; reset_for_tests() restores standard error.
void set_console_fd_for_tests(int fd);

}  // namespace vorl::logging
