#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/errors.h"

// The command runner: every external program vorl starts (kubectl, git) goes
// through the process's single CmdInterface. Commands are one string, split
// by shell quoting rules and started directly, never through a shell.
namespace vorl {

// The result of one command. `stdout_text` and `stderr_text` are the output
// lines without trailing white space, joined with line feeds, no final one.
struct RunOutput {
    std::string cmd;
    std::vector<std::string> args;
    int returncode = 0;
    std::string stdout_text;
    std::string stderr_text;
};

using Environment = std::map<std::string, std::string>;

struct RunOptions {
    // Open descriptor that receives a copy of every output line, line end
    // included, as soon as the line is complete; -1 for none.
    int output = -1;
    std::optional<std::filesystem::path> cwd{};
    // Seconds allowed for reading the output; no limit when absent.
    std::optional<double> timeout{};
    // Echo the trimmed lines on vorl's own standard output and error.
    bool tee = false;
    // The program's whole environment; vorl's own when absent.
    std::optional<Environment> env{};
};

struct SudoOptions {
    // Overrides the runner's dryrun flag for this call when given.
    std::optional<bool> dryrun{};
    std::optional<std::filesystem::path> cwd{};
    // No log lines for a successful or dry-run call.
    bool quiet = false;
    // File created (or truncated) to receive a copy of every output line.
    std::optional<std::filesystem::path> store_output{};
    bool tee = false;
    std::optional<double> timeout{};
    std::optional<Environment> env{};
};

// A command that could not be started: nothing to run, the program cannot be
// found or executed, the working directory is missing, or the output copy
// cannot be created.
class CommandStartError : public Error {
public:
    using Error::Error;
};

class CmdInterface {
public:
    virtual ~CmdInterface() = default;

    // Runs `cmd` and returns its output, without any log line and whatever the
    // dryrun flag says. Throws RunException on a non-zero exit status,
    // RunTimeoutError when the time limit passes, ShellSplitError or
    // CommandStartError when nothing could be started.
    RunOutput run(const std::string& cmd, const RunOptions& options = {}) {
        return execute(cmd, options);
    }

    // `run` with the dry-run decision, the optional copy file and the debug
    // lines in the install log. In a dry run nothing is started and no file
    // is opened.
    RunOutput sudo(const std::string& cmd, const SudoOptions& options = {});

    // Set once at the start of a run from the run configuration.
    bool dryrun = false;

protected:
    // The execution behind `run`. Tests of other modules override it with a
    // recording fake (see runner/fake_cmd_interface.h); `sudo` then keeps
    // its real dry-run and logging behaviour.
    virtual RunOutput execute(const std::string& cmd, const RunOptions& options);
};

// Holder of the process's single runner.
class CmdMgr {
public:
    // The runner, created with dryrun false on first use.
    static CmdInterface& get_cmd_interface();

    // Puts `replacement` in place of the runner (nullptr: a fresh real one on
    // next use) and returns the previous one. For tests only.
    static std::unique_ptr<CmdInterface> replace_for_tests(
        std::unique_ptr<CmdInterface> replacement);

private:
    static std::unique_ptr<CmdInterface> connection;
};

}  // namespace vorl
