/*
 * Tests CmdInterface, the runner that starts a program from a command string split like a shell
 * would. It reads the program's stdout and stderr at the same time into trimmed text. Failures are
 * reported as RunException, RunTimeoutError, CommandStartError or ShellSplitError. Each fixture
 * test gets a temporary directory with the install log set up in it, so the DBG and DRYRUN lines a
 * call writes can be compared without their time stamps. Further checks cover the copy file,
 * echoing to the console, dry runs, the time limit, line-length and UTF-8 limits, cleanup of
 * descriptors and children, interrupts during reading, and CmdMgr's shared, replaceable runner.
 */
#include "runner/cmd_interface.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/error_text.h"
#include "logging/install_logger.h"
#include "runner/fake_cmd_interface.h"
#include "runner/output_lines.h"
#include "support/interrupt.h"
#include "support/shellsplit.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    // Binary mode keeps carriage returns and all other bytes as the program wrote them.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts this process's open descriptors, skipping only "." and "..". opendir's own descriptor is
// counted on every call, so counts taken before and after still compare equal.
int open_fd_count() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count;
}

// Each test gets its own directory and an install log in it, so the log lines
// a call writes can be checked as the file shows them.
class CmdInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, hence a writable string.
        std::string pattern = (fs::temp_directory_path() / "vorl-runner-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // Resetting the logger before and after each test keeps one test's log setup and file from
        // reaching the next.
        logging::reset_for_tests();
        // A fixed run name puts the log at logs/<name>/install.log, the path log_text reads.
        logging::install_logger_file_init(m_dir / "logs", "20230601140322", false);
        // DRYRUN is registered so dry-run records carry that level name.
        logging::addLoggingLevel("DRYRUN", logging::DRYRUN);
        logging::shorten_log_status();
    }
    void TearDown() override {
        logging::reset_for_tests();
        fs::remove_all(m_dir);
    }

    // The install log without the time stamps that begin its records
    // (continuation lines of a record have none).
    std::string log_text() const {
        std::istringstream in(read_file(m_dir / "logs" / "20230601140322" / "install.log"));
        std::string text;
        std::string line;
        while (std::getline(in, line)) {
            // A stamped record has '-' at index 4, 'T' at index 10 and "Z " after the stamp.
            // Everything up to and including "Z " is dropped. Continuation lines of a record fail
            // this test and are kept whole.
            bool stamped = line.size() > 20 && line[4] == '-' && line[10] == 'T' &&
                           line.find("Z ") != std::string::npos;
            text += stamped ? line.substr(line.find("Z ") + 2) : line;
            text += '\n';
        }
        return text;
    }

    fs::path m_dir;
    CmdInterface m_runner;
};

struct OutputCase {
    std::string name;
    std::string cmd;
    std::string stdout_text;
    std::string stderr_text;
};

TEST_F(CmdInterfaceTest, CollectsTrimmedLinesOfBothPipes) {
    // Each line loses trailing blanks, tabs, carriage returns and even a non-ASCII space, and line
    // ends at the very end are dropped. Leading blanks and inner empty lines stay. No shell
    // expands the words, so $HOME and * reach printf as written.
    const std::vector<OutputCase> cases = {
        {"no output", "true", "", ""},
        {"last line without line end", "sh -c 'printf \"a\\nb\"'", "a\nb", ""},
        {"trailing white space and carriage return", "sh -c 'printf \"a  \\r\\nb\\t \\n\"'", "a\nb",
         ""},
        {"unicode space at line end", "printf 'x\\302\\240\\n'", "x", ""},
        {"leading blanks and empty lines kept", "printf '  a\\n\\n\\nb\\n'", "  a\n\n\nb", ""},
        {"both pipes", "sh -c 'echo out1; echo err1 >&2; echo out2; echo err2 >&2'", "out1\nout2",
         "err1\nerr2"},
        {"words reach the program unexpanded", "printf '%s|' $HOME '*' \"a b\"", "$HOME|*|a b|",
         ""},
        {"non-ASCII", "printf '\\303\\244\\342\\202\\254\\n'", "\xc3\xa4\xe2\x82\xac", ""},
    };
    for (const OutputCase& c : cases) {
        RunOutput result = m_runner.run(c.cmd);
        EXPECT_EQ(result.cmd, c.cmd) << c.name;
        // args must be exactly the shell split of the same string.
        EXPECT_EQ(result.args, shell_split(c.cmd)) << c.name;
        EXPECT_EQ(result.returncode, 0) << c.name;
        EXPECT_EQ(result.stdout_text, c.stdout_text) << c.name;
        EXPECT_EQ(result.stderr_text, c.stderr_text) << c.name;
    }
}

TEST_F(CmdInterfaceTest, CopyFileGetsLinesUnchanged) {
    fs::path copy = m_dir / "copy.txt";
    RunOutput result =
        m_runner.sudo("sh -c 'printf \"a  \\r\\nb\"'", {.quiet = true, .store_output = copy});
    // stdout_text is trimmed, while the copy file holds the raw bytes including trailing blanks
    // and \r.
    EXPECT_EQ(result.stdout_text, "a\nb");
    EXPECT_EQ(read_file(copy), "a  \r\nb");

    // Lines of both pipes go to the one file; only each pipe's own order is
    // fixed, since the pipes are read concurrently.
    m_runner.sudo("sh -c 'echo o1; echo e1 >&2; echo o2'", {.quiet = true, .store_output = copy});
    std::string text = read_file(copy);
    // 9 bytes are "o1\n", "e1\n" and "o2\n". Only the order within stdout is checked.
    EXPECT_EQ(text.size(), 9u) << text;
    EXPECT_LT(text.find("o1\n"), text.find("o2\n")) << text;
    EXPECT_NE(text.find("e1\n"), std::string::npos) << text;
}

TEST_F(CmdInterfaceTest, NonZeroStatusAndSignalRaiseRunException) {
    struct Case {
        std::string cmd;
        int status;
        std::string message;
    };
    // A non-zero exit or a death by signal raises RunException with the output read so far. A
    // signal is reported as its negated number: kill -9 gives -9. The message names only the first
    // word of the command.
    const std::vector<Case> cases = {
        {"sh -c 'echo partial; echo why >&2; exit 2'", 2, "sh returned non-zero exit status: 2"},
        {"sh -c 'echo partial; echo why >&2; kill -9 $$'", -9,
         "sh returned non-zero exit status: -9"},
    };
    for (const Case& c : cases) {
        try {
            m_runner.run(c.cmd);
            ADD_FAILURE() << "no error for " << c.cmd;
        } catch (const RunException& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.returncode, c.status);
            EXPECT_EQ(e.cmd, c.cmd);
            EXPECT_EQ(e.args, shell_split(c.cmd));
            EXPECT_EQ(e.stdout_text, "partial");
            EXPECT_EQ(e.stderr_text, "why");
        }
    }
}

TEST_F(CmdInterfaceTest, ErrorTextNamesTheCommandAndTheFirstLineItSaid) {
    struct Case {
        std::string cmd;
        std::string text;
    };
    // error_text adds the whole command and the first non-empty stderr line, trimmed ("first").
    // Stdout never appears in it. With empty stderr the "it said" part is left out. For any other
    // exception it returns what() alone.
    const std::vector<Case> cases = {
        {"sh -c 'echo secret-output; printf \"\\n  first  \\nsecond\\n\" >&2; exit 1'",
         "sh returned non-zero exit status: 1 (command: sh -c 'echo secret-output; printf "
         "\"\\n  first  \\nsecond\\n\" >&2; exit 1'; it said: first)"},
        {"sh -c 'echo only-output; exit 3'",
         "sh returned non-zero exit status: 3 (command: sh -c 'echo only-output; exit 3')"},
    };
    for (const Case& c : cases) {
        try {
            m_runner.run(c.cmd);
            ADD_FAILURE() << "no error for " << c.cmd;
        } catch (const RunException& e) {
            EXPECT_EQ(error_text(e), c.text);
        }
    }
    EXPECT_EQ(error_text(std::runtime_error("plain")), "plain");
}

TEST_F(CmdInterfaceTest, SuccessfulSudoLogsCommandOutputAndStatus) {
    // A successful, non-quiet sudo logs the command, stdout, stderr and exit code at DBG. Later
    // lines of stdout continue the record without stamps.
    m_runner.sudo("sh -c 'echo one; echo two; echo err >&2'");
    EXPECT_EQ(log_text(),
              "DBG    >>   cmd      : sh -c 'echo one; echo two; echo err >&2'\n"
              "DBG    >>>> stdout   : one\ntwo\n"
              "DBG    >>>> stderr   : err\n"
              "DBG    >>>> exit code: 0\n");
}

TEST_F(CmdInterfaceTest, SudoWithCopyFileLogsItsPath) {
    fs::path copy = m_dir / "out.log";
    // With a copy file, the log names the file instead of the output lines.
    m_runner.sudo("echo hi", {.store_output = copy});
    EXPECT_EQ(log_text(), fmt::format("DBG    >>   cmd      : echo hi\n"
                                      "DBG    >>>> log      : {}\n"
                                      "DBG    >>>> exit code: 0\n",
                                      copy.string()));
    EXPECT_EQ(read_file(copy), "hi\n");
}

TEST_F(CmdInterfaceTest, FailingSudoLogsEvenWhenQuiet) {
    fs::path copy = m_dir / "out.log";
    const std::string cmd = "sh -c 'echo o; echo e >&2; exit 3'";
    // quiet suppresses the log only on success; a failure logs the same lines either way.
    EXPECT_THROW(m_runner.sudo(cmd, {.quiet = true}), RunException);
    EXPECT_THROW(m_runner.sudo(cmd, {.quiet = true, .store_output = copy}), RunException);
    EXPECT_EQ(log_text(), fmt::format("DBG    >>   cmd      : {0}\n"
                                      "DBG    >>>> stdout   : o\n"
                                      "DBG    >>>> stderr   : e\n"
                                      "DBG    >>>> exit code: 3\n"
                                      "DBG    >>   cmd      : {0}\n"
                                      "DBG    >>>> log      : {1}\n"
                                      "DBG    >>>> exit code: 3\n",
                                      cmd, copy.string()));
}

// A quiet call that succeeds writes no log line, in a dry run as well.
TEST_F(CmdInterfaceTest, QuietSuccessWritesNoLogLine) {
    m_runner.sudo("echo hi", {.quiet = true});
    m_runner.dryrun = true;
    m_runner.sudo("echo hi", {.quiet = true});
    EXPECT_EQ(log_text(), "");
}

TEST_F(CmdInterfaceTest, DryRunStartsNothingAndOpensNoFile) {
    fs::path marker = m_dir / "marker";
    fs::path copy = m_dir / "copy.txt";
    const std::string cmd = fmt::format("touch '{}'", marker.string());
    m_runner.dryrun = true;
    // A dry run returns exit 0, empty stdout and a fixed note on stderr. It starts nothing and
    // does not create the copy file.
    RunOutput result = m_runner.sudo(cmd, {.store_output = copy});
    EXPECT_EQ(result.cmd, cmd);
    EXPECT_EQ(result.args, (std::vector<std::string>{"touch", marker.string()}));
    EXPECT_EQ(result.returncode, 0);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "Dryrun, command not executed");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(copy));

    m_runner.sudo(cmd, {.cwd = m_dir});
    EXPECT_FALSE(fs::exists(marker));
    // Each non-quiet dry run logs the command and the working directory, written as "(current
    // directory)" when none was given.
    EXPECT_EQ(log_text(), fmt::format("DRYRUN   >>   cmd      : {0}\n"
                                      "DRYRUN   >>>> cwd      : (current directory)\n"
                                      "DRYRUN   >>   cmd      : {0}\n"
                                      "DRYRUN   >>>> cwd      : {1}\n",
                                      cmd, m_dir.string()));

    // A read-only command passes dryrun false and runs even in a dry run; a
    // dry-run override runs nothing in a normal run.
    m_runner.sudo(cmd, {.dryrun = false, .quiet = true});
    EXPECT_TRUE(fs::exists(marker));
    fs::remove(marker);
    m_runner.dryrun = false;
    // The per-call dryrun overrides the runner's flag in both directions.
    m_runner.sudo(cmd, {.dryrun = true, .quiet = true});
    EXPECT_FALSE(fs::exists(marker));
}

// Points our standard output and error at files while a call runs.
class CapturedConsole {
public:
    // Flushes the C stdio buffers first, so earlier output is not written into the capture files.
    // The dup'd originals are kept for restore.
    explicit CapturedConsole(const fs::path& dir) : m_dir(dir) {
        std::fflush(stdout);
        std::fflush(stderr);
        m_saved_out = dup(STDOUT_FILENO);
        m_saved_err = dup(STDERR_FILENO);
        redirect(STDOUT_FILENO, dir / "stdout");
        redirect(STDERR_FILENO, dir / "stderr");
    }
    ~CapturedConsole() { restore(); }
    // Restoring twice is harmless: -1 marks it done, so the destructor after an explicit restore
    // does nothing. Flushing first moves buffered output into the files before the originals
    // return.
    void restore() {
        if (m_saved_out < 0) {
            return;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_saved_out, STDOUT_FILENO);
        dup2(m_saved_err, STDERR_FILENO);
        close(m_saved_out);
        close(m_saved_err);
        m_saved_out = m_saved_err = -1;
    }
    std::string out() const { return read_file(m_dir / "stdout"); }
    std::string err() const { return read_file(m_dir / "stderr"); }

private:
    static void redirect(int target, const fs::path& path) {
        // O_CLOEXEC covers only the temporary descriptor, which is closed right after dup2. The
        // duplicate on the target does not carry the flag.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, target);
        close(fd);
    }
    fs::path m_dir;
    int m_saved_out = -1;
    int m_saved_err = -1;
};

TEST_F(CmdInterfaceTest, TeeEchoesTrimmedLinesOnTheMatchingStream) {
    const std::string cmd = "sh -c 'printf \"o1 \\r\\no2\\n\"; printf \"e1\\t\\n\" >&2'";
    {
        // restore runs before the files are read, so all echoed output has been flushed into them.
        CapturedConsole console(m_dir);
        // With tee, each trimmed line goes to this process's stdout or stderr, matching the pipe
        // it came from. Without tee nothing is echoed.
        m_runner.run(cmd, {.tee = true});
        console.restore();
        EXPECT_EQ(console.out(), "o1\no2\n");
        EXPECT_EQ(console.err(), "e1\n");
    }
    {
        CapturedConsole console(m_dir);
        m_runner.run(cmd);
        console.restore();
        EXPECT_EQ(console.out(), "");
        EXPECT_EQ(console.err(), "");
    }
}

TEST_F(CmdInterfaceTest, TimeLimitGivesOutputSoFar) {
    const std::string cmd = "sh -c 'echo first; echo oops >&2; exec sleep 60'";
    try {
        // On timeout, RunTimeoutError carries the output read so far, and its returncode is
        // compared with the text "-1". The log gets the command and an error line instead of the
        // output.
        m_runner.sudo(cmd, {.timeout = 2.5});
        ADD_FAILURE() << "no time-out";
    } catch (const RunTimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "sh execution time exceeded 2.5 seconds");
        EXPECT_EQ(e.returncode, "-1");
        EXPECT_EQ(e.cmd, cmd);
        EXPECT_EQ(e.args, shell_split(cmd));
        EXPECT_EQ(e.stdout_text, "first");
        EXPECT_EQ(e.stderr_text, "oops");
    }
    EXPECT_EQ(log_text(),
              fmt::format("DBG    >>   cmd      : {}\n"
                          "DBG    >>   error    : Execution time exceeded 2.5 seconds\n",
                          cmd));
}

TEST_F(CmdInterfaceTest, TimeLimitCoversOnlyTheReading) {
    // The program closes both pipes at once and exits later: its status is
    // awaited without the limit.
    try {
        // exec >&- 2>&- closes both pipes at once, so reading ends at once. The wait for exit
        // status 4, three seconds later, is not cut off by the one-second limit.
        m_runner.run("sh -c 'exec >&- 2>&-; sleep 3; exit 4'", {.timeout = 1});
        ADD_FAILURE() << "no error";
    } catch (const RunException& e) {
        EXPECT_EQ(e.returncode, 4);
    }
    // A limit too far away to matter is no limit.
    EXPECT_EQ(m_runner.run("echo hi", {.timeout = 1e300}).stdout_text, "hi");
}

TEST_F(CmdInterfaceTest, OverlongLineEndsThatPipesCollection) {
    // A line of exactly 2 MiB is accepted, one byte more ends the collection;
    // the program is not stalled by the rest of its output, and the other
    // pipe goes on.
    const std::string cmd = fmt::format(
        "sh -c 'head -c {0} /dev/zero | tr \"\\0\" x; echo; echo next; "
        "head -c {1} /dev/zero | tr \"\\0\" y; echo; echo after; "
        "head -c 5000000 /dev/zero | tr \"\\0\" z; echo; "
        "echo e1 >&2; sleep 0.2; echo e2 >&2'",
        runner::MAX_LINE_BYTES, runner::MAX_LINE_BYTES + 1);
    fs::path copy = m_dir / "copy.txt";
    RunOutput result = m_runner.sudo(cmd, {.quiet = true, .store_output = copy});
    EXPECT_EQ(result.stdout_text, std::string(runner::MAX_LINE_BYTES, 'x') + "\nnext");
    EXPECT_EQ(result.stderr_text, "e1\ne2");
    // The copy holds the x line and its newline, "next\n" (5 bytes) and "e1\ne2\n" (6 bytes). The
    // overlong y line ends stdout collection, so "after" and the z line are not kept. stderr keeps
    // reading across the sleep.
    EXPECT_EQ(fs::file_size(copy), runner::MAX_LINE_BYTES + 1 + 5 + 6);
}

TEST_F(CmdInterfaceTest, InvalidUtf8EndsThatPipesCollection) {
    // Each entry is a byte sequence that is not valid UTF-8.
    const std::vector<std::string> bad = {"\\377", "\\300\\200", "\\355\\240\\200",
                                          "\\364\\220\\200\\200", "\\342\\202"};
    for (const std::string& bytes : bad) {
        fs::path copy = m_dir / "copy.txt";
        const std::string cmd = fmt::format(
            "sh -c 'printf \"ok\\nX{}Y\\nlater\\n\"; echo err >&2; echo err2 >&2'", bytes);
        RunOutput result = m_runner.sudo(cmd, {.quiet = true, .store_output = copy});
        EXPECT_EQ(result.stdout_text, "ok") << bytes;
        EXPECT_EQ(result.stderr_text, "err\nerr2") << bytes;
        // 12 bytes: "ok\n" (3), "err\n" (4) and "err2\n" (5). Nothing from the bad line onward on
        // stdout reaches the copy.
        EXPECT_EQ(fs::file_size(copy), 3 + 4 + 5) << bytes;
    }
}

TEST_F(CmdInterfaceTest, StartFailuresReachTheCallerWithoutLogLines) {
    struct Case {
        std::string cmd;
        SudoOptions options;
        std::string message;
    };
    // A missing program, a script looked up relative to cwd, a missing cwd, a copy file that
    // cannot be created and an empty command each raise CommandStartError with these messages.
    const std::vector<Case> cases = {
        {"vorl-no-such-program --version",
         {},
         "Cannot start vorl-no-such-program: No such file or directory"},
        {"./no-such-script",
         {.cwd = "/"},
         "Cannot start ./no-such-script: No such file or directory"},
        {"true",
         {.cwd = "/no/such/dir"},
         "Cannot start true: working directory /no/such/dir does not exist"},
        {"true",
         {.store_output = "/no/such/dir/copy"},
         "Cannot create /no/such/dir/copy: No such file or directory"},
        {"", {}, "Nothing to run in the command \"\""},
    };
    for (const Case& c : cases) {
        try {
            m_runner.sudo(c.cmd, c.options);
            ADD_FAILURE() << "no error for " << c.cmd;
        } catch (const CommandStartError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // An unclosed quote fails while splitting, with ShellSplitError even in a dry run. None of
    // these failures writes a log line.
    EXPECT_THROW(m_runner.sudo("echo 'open"), ShellSplitError);
    m_runner.dryrun = true;
    EXPECT_THROW(m_runner.sudo("echo 'open"), ShellSplitError);
    EXPECT_EQ(log_text(), "");
}

TEST_F(CmdInterfaceTest, CwdAndEnvironment) {
    EXPECT_EQ(m_runner.run("pwd", {.cwd = m_dir}).stdout_text, m_dir.string());
    // The given environment is the whole environment.
    setenv("VORL_RUNNER_TEST_INHERITED", "yes", 1);
    Environment env{{"ONLY", "one"}, {"SECOND", "two words"}};
    // The given environment replaces the inherited one entirely. Without it, the child sees
    // variables set here, such as the one set above.
    EXPECT_EQ(m_runner.run("env", {.env = env}).stdout_text, "ONLY=one\nSECOND=two words");
    EXPECT_NE(m_runner.run("env").stdout_text.find("VORL_RUNNER_TEST_INHERITED=yes"),
              std::string::npos);
    unsetenv("VORL_RUNNER_TEST_INHERITED");
}

TEST_F(CmdInterfaceTest, LeavesNoDescriptorOrZombieBehind) {
    // A success, a failure, two start errors, a timeout and a copy file must each close every
    // descriptor they opened.
    int before = open_fd_count();
    m_runner.run("echo hi");
    EXPECT_THROW(m_runner.run("false"), RunException);
    EXPECT_THROW(m_runner.run("vorl-no-such-program"), CommandStartError);
    EXPECT_THROW(m_runner.run("true", {.cwd = "/no/such/dir"}), CommandStartError);
    EXPECT_THROW(m_runner.run("sleep 60", {.timeout = 0.1}), RunTimeoutError);
    m_runner.sudo("echo hi", {.store_output = m_dir / "copy"});
    EXPECT_EQ(open_fd_count(), before);
    // Children still running (the timed-out sleep) may remain; none may be
    // left finished but unreaped.
    int status;
    // waitpid with WNOHANG returns 0 while children still run and -1 when there are none. A
    // positive pid would be a finished child nobody reaped.
    EXPECT_LE(waitpid(-1, &status, WNOHANG), 0);
}

TEST_F(CmdInterfaceTest, InterruptSafePointRunsInsideTheReadLoop) {
    // SIGINT sent by the child to its parent, this process, runs the handler once from inside the
    // read loop, and the call still completes.
    interrupt::install();
    interrupt::reset();
    int calls = 0;
    interrupt::set_handler([&calls] { ++calls; });
    // The program interrupts vorl and goes on; the menu returns and the call
    // finishes normally.
    RunOutput result = m_runner.run("sh -c 'kill -INT $PPID; sleep 0.5; echo after'");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.stdout_text, "after");

    // An exit request from the menu unwinds through the call without leaking.
    int before = open_fd_count();
    // A handler that throws unwinds out of run with the descriptors closed. Handler and state are
    // reset afterwards so later tests see no interrupt.
    interrupt::set_handler([] { throw ExitRequest{1}; });
    EXPECT_THROW(m_runner.run("sh -c 'kill -INT $PPID; exec sleep 60'"), ExitRequest);
    EXPECT_EQ(open_fd_count(), before);
    interrupt::set_handler(nullptr);
    interrupt::reset();
}

TEST(CmdMgr, HandsOutOneRunnerThatTestsCanReplace) {
    // get_cmd_interface returns the same object on each call, and it starts with dryrun off.
    CmdInterface& first = CmdMgr::get_cmd_interface();
    EXPECT_FALSE(first.dryrun);
    EXPECT_EQ(&first, &CmdMgr::get_cmd_interface());

    auto fake = std::make_unique<FakeCmdInterface>();
    FakeCmdInterface* recorder = fake.get();
    recorder->responder = [](const FakeCmdInterface::Call& call) {
        return RunOutput{call.cmd, shell_split(call.cmd), 0, "answer", ""};
    };
    // replace_for_tests returns the previous runner, so it can be put back at the end.
    std::unique_ptr<CmdInterface> previous = CmdMgr::replace_for_tests(std::move(fake));
    CmdInterface& runner = CmdMgr::get_cmd_interface();
    runner.dryrun = true;
    runner.sudo("kubectl delete x");
    // With dryrun on, the delete reaches no responder and is not recorded. The get overrides
    // dryrun to false, is recorded and returns the responder's answer.
    EXPECT_EQ(runner.sudo("kubectl get x", {.dryrun = false, .quiet = true}).stdout_text, "answer");
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0].cmd, "kubectl get x");
    CmdMgr::replace_for_tests(std::move(previous));
}

}  // namespace
}  // namespace vorl
