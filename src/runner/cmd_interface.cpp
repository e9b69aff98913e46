/*
 * Wraps command execution with dry-run handling and install-log lines, and holds the process-wide
 * runner. sudo decides per call whether to run at all. It opens the optional output copy file only
 * for a real run and hands the command to run, and so to the overridable execute. It writes debug
 * lines on success and on failure, and rethrows any failure. CmdMgr creates one CmdInterface on
 * first use and lets tests swap it.
 */
#include "runner/cmd_interface.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/install_logger.h"
#include "support/shellsplit.h"

namespace vorl {

namespace {

// The logger is looked up on the first call only; the function-local static reference then serves
// every later call.
logging::Logger& logger() {
    static logging::Logger& instance = logging::get_install_logger("cmd_interface");
    return instance;
}

// What the dry-run line shows for the working directory when none was given.
constexpr std::string_view NO_CWD = "(current directory)";

// Owns the descriptor of the output copy file for one sudo call. With no path it holds -1, which
// run reads as no copy. The destructor closes the file on normal return and on every exception
// path.
class OutputFile {
public:
    explicit OutputFile(const std::optional<std::filesystem::path>& path) {
        if (!path) {
            return;
        }
        // O_TRUNC empties an existing file, so each call's copy starts fresh. O_CLOEXEC keeps this
        // descriptor out of the started program, which receives only its two pipes.
        m_fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            throw CommandStartError(
                fmt::format("Cannot create {}: {}", path->string(), std::strerror(errno)));
        }
    }
    ~OutputFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

}  // namespace

std::unique_ptr<CmdInterface> CmdMgr::connection;

CmdInterface& CmdMgr::get_cmd_interface() {
    if (!connection) {
        connection = std::make_unique<CmdInterface>();
    }
    return *connection;
}

// After the swap, replacement holds the previous runner and is returned so the caller can restore
// it. Passing nullptr makes get_cmd_interface build a fresh runner on next use.
std::unique_ptr<CmdInterface> CmdMgr::replace_for_tests(std::unique_ptr<CmdInterface> replacement) {
    std::swap(connection, replacement);
    return replacement;
}

RunOutput CmdInterface::sudo(const std::string& cmd, const SudoOptions& options) {
    logging::Logger& log = logger();
    // The per-call flag wins when set: dryrun=false forces a real run even when the runner is in
    // dry-run mode, as git's user-name query does.
    if (options.dryrun.value_or(dryrun)) {
        // The dry-run result still carries the split arguments, so a command that cannot be split
        // throws here before anything is logged.
        RunOutput result{cmd, shell_split(cmd), 0, "", "Dryrun, command not executed"};
        if (!options.quiet) {
            log.dryrun(fmt::format("  >>   cmd      : {}", cmd));
            log.dryrun(fmt::format("  >>>> cwd      : {}",
                                   options.cwd ? options.cwd->string() : std::string(NO_CWD)));
        }
        return result;
    }

    // Opened before run, so a file that cannot be created fails the call as CommandStartError
    // before the program starts.
    OutputFile file(options.store_output);
    RunOutput result;
    try {
        result = run(cmd, {.output = file.fd(),
                           .cwd = options.cwd,
                           .timeout = options.timeout,
                           .tee = options.tee,
                           .env = options.env});
    } catch (const RunException& e) {
        log.debug(fmt::format("  >>   cmd      : {}", e.cmd));
        if (options.store_output) {
            log.debug(fmt::format("  >>>> log      : {}", options.store_output->string()));
        } else {
            log.debug(fmt::format("  >>>> stdout   : {}", e.stdout_text));
            log.debug(fmt::format("  >>>> stderr   : {}", e.stderr_text));
        }
        log.debug(fmt::format("  >>>> exit code: {}", e.returncode));
        throw;
    } catch (const RunTimeoutError&) {
        log.debug(fmt::format("  >>   cmd      : {}", cmd));
        log.debug(fmt::format("  >>   error    : Execution time exceeded {} seconds",
                              options.timeout.value_or(0)));
        throw;
    }

    // quiet suppresses only these success lines; the failure lines above are written regardless of
    // it.
    if (!options.quiet) {
        log.debug(fmt::format("  >>   cmd      : {}", result.cmd));
        if (options.store_output) {
            log.debug(fmt::format("  >>>> log      : {}", options.store_output->string()));
        } else {
            log.debug(fmt::format("  >>>> stdout   : {}", result.stdout_text));
            log.debug(fmt::format("  >>>> stderr   : {}", result.stderr_text));
        }
        log.debug(fmt::format("  >>>> exit code: {}", result.returncode));
    }
    return result;
}

}  // namespace vorl
