#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include "config/definitions.h"

// The install logger: every diagnostic and progress line of the program goes
// through the logger named "install". It has two outputs, the per-run log file
// (everything from debug up) and the console on standard error (from the
// chosen level up). Each record is formatted once and written with a single
// write(2) per output, so records from several threads never interleave.
namespace vorl::logging {

enum Level : int {
    TRACE = 9,
    DEBUG = 10,
    INFO = 20,
    DRYRUN = 21,
    WARNING = 30,
    ERROR = 40,
    CRITICAL = 50,
};

// A named logger. Module loggers ("install.<module>") have no outputs of their
// own and hand every record to "install"; the name shows in no output.
class Logger {
public:
    explicit Logger(std::string name) : m_name(std::move(name)) {}

    const std::string& name() const { return m_name; }

    // True when a record at `level` would reach at least one output.
    bool is_enabled_for(int level) const;

    void log(int level, std::string_view message,
             std::source_location where = std::source_location::current()) const;

    void trace(std::string_view message,
               std::source_location where = std::source_location::current()) const {
        log(TRACE, message, where);
    }
    void debug(std::string_view message,
               std::source_location where = std::source_location::current()) const {
        log(DEBUG, message, where);
    }
    void info(std::string_view message,
              std::source_location where = std::source_location::current()) const {
        log(INFO, message, where);
    }
    void dryrun(std::string_view message,
                std::source_location where = std::source_location::current()) const {
        log(DRYRUN, message, where);
    }
    void warning(std::string_view message,
                 std::source_location where = std::source_location::current()) const {
        log(WARNING, message, where);
    }
    void error(std::string_view message,
               std::source_location where = std::source_location::current()) const {
        log(ERROR, message, where);
    }
    void critical(std::string_view message,
                  std::source_location where = std::source_location::current()) const {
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
// absolute target). Called once per run, first. Failures reach the caller.
Logger& install_logger_file_init(const std::filesystem::path& log_dir, std::string_view timestamp,
                                 bool verbose);

// Sets up the console output on standard error at `log_console_level`.
Logger& install_logger_stream_init(int log_console_level = LOG_DEFAULT_CONSOLE_LEVEL,
                                   bool verbose = false);

// Adds a level under `levelName` (methodName defaults to its lower case).
// Refuses a name that is taken with "{name} already defined in logging module"
// or "{methodName} already defined in logger class".
void addLoggingLevel(std::string_view levelName, int levelNum, std::string_view methodName = {});

// Gives the five standard levels their four-character output names.
void shorten_log_status();

// "{log_dir}/{timestamp}/{name}.log"; LoggingError "{path} already exists."
// when the file is there already.
std::filesystem::path get_log_filename(const std::filesystem::path& log_dir,
                                       std::string_view timestamp, std::string_view name);

// Returns the logging facility to its state at process start (no outputs,
// long level names, no added levels). For tests only.
void reset_for_tests();

}  // namespace vorl::logging
