/*
 * Tests the install logger. It covers per-run log files with a link to the newest run, a console
 * captured in a file, long and short level names, console thresholds, the verbose location layout,
 * custom levels and writes from many threads. The fixture resets the logger's global state and
 * points the console at a temporary file. start_up follows the start-up order: file sink, stream
 * sink, TRACE level, then shortened names. file_lines checks and strips each line's time stamp, so
 * expectations compare only the rest.
 */
#include "logging/install_logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/run_log_dir.h"

namespace vorl::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Splits on newlines. A trailing newline gives no empty last entry and empty input gives no
// entries, so "a\nb\n" yields a and b.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Length of the time stamp and blank that start a file line
// (YYYY-MM-DDTHH:MM:SS[.ffffff]Z), or 0 when the line does not start with one.
std::size_t time_prefix_length(const std::string& line) {
    // Each d must be a digit and every other character must match exactly. A bare stamp gives 19 +
    // 2 = 21, and one with a six-digit fraction gives 19 + 7 + 2 = 28, counting the Z and the
    // blank.
    const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (line.size() < shape.size()) {
        return 0;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
            return 0;
        }
    }
    std::size_t pos = shape.size();
    if (pos < line.size() && line[pos] == '.') {
        const std::size_t digits = line.find_first_not_of("0123456789", pos + 1);
        // The first non-digit must sit seven places after the dot, which means exactly six digits.
        if (digits != pos + 7) {
            return 0;
        }
        pos = digits;
    }
    return line.compare(pos, 2, "Z ") == 0 ? pos + 2 : 0;
}

// Removes the time stamp of a file line, checking that it has the right shape.
std::string without_time(const std::string& line) {
    const std::size_t prefix = time_prefix_length(line);
    if (prefix == 0) {
        // Marks a missing stamp instead of failing, so expectations can show which lines lack one,
        // as continuation lines do.
        return "<no time stamp> " + line;
    }
    return line.substr(prefix);
}

// Each test gets its own log directory and a console captured in a file.
class InstallLoggerTest : public ::testing::Test {
protected:
    // reset_for_tests runs first so levels and sinks left by an earlier test are gone before the
    // console is redirected.
    void SetUp() override {
        reset_for_tests();
        char pattern[] = "/tmp/vorl-logger-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_console_path = m_dir / "console.txt";
        m_console_fd = ::open(m_console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(m_console_fd, 0);
        set_console_fd_for_tests(m_console_fd);
    }

    void TearDown() override {
        reset_for_tests();
        ::close(m_console_fd);
        fs::remove_all(m_dir);
    }

    // Set-up as start-up does it, without a dry run.
    void start_up(int console_level, bool verbose = false) {
        // The run stamp names the subdirectory holding install.log, and file_lines reads that same
        // path.
        install_logger_file_init(m_dir / "logs", "20260101120000", verbose);
        install_logger_stream_init(console_level, verbose);
        addLoggingLevel("TRACE", TRACE);
        // Shortening comes last, so records logged after start_up use the four-character names.
        shorten_log_status();
    }

    std::vector<std::string> file_lines() {
        std::vector<std::string> lines;
        for (const std::string& line :
             lines_of(read_file(m_dir / "logs" / "20260101120000" / "install.log"))) {
            lines.push_back(without_time(line));
        }
        return lines;
    }

    std::vector<std::string> console_lines() { return lines_of(read_file(m_console_path)); }

    fs::path m_dir;
    fs::path m_console_path;
    int m_console_fd = -1;
};

// Debug reaches only the file because the console threshold is INFO. Short names fill four
// characters, so DBG and ERR are followed by two blanks before the text.
TEST_F(InstallLoggerTest, ShortNamesInFileAndConsole) {
    start_up(INFO);
    Logger& log = get_install_logger("stages");
    log.debug("only in the file");
    log.info("progress");
    log.error("it broke");
    EXPECT_THAT(file_lines(),
                ElementsAre("DBG  only in the file", "INFO progress", "ERR  it broke"));
    EXPECT_THAT(console_lines(), ElementsAre("INFO progress", "ERR  it broke"));
}

// Before shorten_log_status the console shows WARNING, and the same call afterwards shows WARN, so
// the switch affects only later records.
TEST_F(InstallLoggerTest, LongNamesBeforeShortening) {
    install_logger_file_init(m_dir / "logs", "20260101120000", false);
    install_logger_stream_init();
    get_install_logger().info("starting");
    get_install_logger().warning("careful");
    shorten_log_status();
    get_install_logger().warning("careful");
    EXPECT_THAT(console_lines(), ElementsAre("INFO starting", "WARNING careful", "WARN careful"));
}

// The file keeps DEBUG and above whatever the console level, and trace appears nowhere.
TEST_F(InstallLoggerTest, ConsoleThresholdWarning) {
    start_up(WARNING);
    Logger& log = get_install_logger();
    log.trace("t");
    log.debug("d");
    log.info("i");
    log.warning("w");
    log.error("e");
    log.critical("c");
    EXPECT_THAT(console_lines(), ElementsAre("WARN w", "ERR  e", "CRIT c"));
    EXPECT_THAT(file_lines(), ElementsAre("DBG  d", "INFO i", "WARN w", "ERR  e", "CRIT c"));
}

// Even at console level TRACE, trace is not enabled, so both sinks get only debug and above.
TEST_F(InstallLoggerTest, TraceNeverWrittenEvenAtTraceLevel) {
    start_up(TRACE);
    Logger& log = get_install_logger();
    log.trace("hidden");
    log.debug("shown");
    EXPECT_FALSE(log.is_enabled_for(TRACE));
    EXPECT_THAT(console_lines(), ElementsAre("DBG  shown"));
    EXPECT_THAT(file_lines(), ElementsAre("DBG  shown"));
}

// Without shortening, the registered DRYRUN level is written under its full name to both sinks.
TEST_F(InstallLoggerTest, DryrunLevelOnceRegistered) {
    install_logger_file_init(m_dir / "logs", "20260101120000", false);
    install_logger_stream_init();
    addLoggingLevel("DRYRUN", DRYRUN);
    get_install_logger().dryrun("Dryrun enabled");
    EXPECT_THAT(file_lines(), ElementsAre("DRYRUN Dryrun enabled"));
    EXPECT_THAT(console_lines(), ElementsAre("DRYRUN Dryrun enabled"));
}

// Only the first line of a message carries the stamp and level; the following lines are written
// bare to both sinks.
TEST_F(InstallLoggerTest, MultiLineMessageKeepsContinuationLinesBare) {
    start_up(INFO);
    get_install_logger().info("first\nsecond\nthird");
    EXPECT_THAT(file_lines(),
                ElementsAre("INFO first", "<no time stamp> second", "<no time stamp> third"));
    EXPECT_THAT(console_lines(), ElementsAre("INFO first", "second", "third"));
}

void log_from_helper(int* line) {
    *line = __LINE__ + 1;
    get_install_logger("helper").warning("where am I");
}

// The verbose layout puts the file stem, function and line between the level and the message.
TEST_F(InstallLoggerTest, VerboseLayoutsNameFileFunctionAndLine) {
    start_up(INFO, true);
    int line = 0;
    log_from_helper(&line);
    const std::string where = fmt::format("install_logger_test.log_from_helper:{}", line);
    EXPECT_THAT(file_lines(), ElementsAre("WARN " + where + " where am I"));
    EXPECT_THAT(console_lines(), ElementsAre("WARN " + where + " where am I"));
}

// With no set-up at all, only warnings and above reach the console, and they carry no level
// prefix.
TEST_F(InstallLoggerTest, BeforeSetUpWarningsAreBareAndLowerLevelsDropped) {
    Logger& log = get_install_logger("cli");
    log.debug("d");
    log.info("i");
    log.warning("no activity named");
    log.error("ERROR-ish text");
    EXPECT_THAT(console_lines(), ElementsAre("no activity named", "ERROR-ish text"));
}

// The link in the log directory holds an absolute target, follows each new run, and is replaced
// even when its target has been deleted.
TEST_F(InstallLoggerTest, LinkPointsAtTheNewestRunAlsoWhenDangling) {
    // A relative log directory still gives a link that resolves from anywhere.
    const fs::path old_cwd = fs::current_path();
    // Changing into m_dir makes the relative path "logs" resolve inside the test directory, and
    // the old directory is restored at once.
    fs::current_path(m_dir);
    install_logger_file_init("logs", "20260101120000", false);
    fs::current_path(old_cwd);
    const fs::path link = m_dir / "logs" / "install.log";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::read_symlink(link).is_absolute());
    EXPECT_TRUE(fs::equivalent(link, m_dir / "logs" / "20260101120000" / "install.log"));

    install_logger_file_init(m_dir / "logs", "20260101120500", false);
    EXPECT_TRUE(fs::equivalent(link, m_dir / "logs" / "20260101120500" / "install.log"));

    fs::remove_all(m_dir / "logs" / "20260101120500");
    // Deleting the newest run leaves the link dangling, and exists follows the link, so it reports
    // false.
    ASSERT_FALSE(fs::exists(link));  // dangling
    install_logger_file_init(m_dir / "logs", "20260101121000", false);
    EXPECT_TRUE(fs::equivalent(link, m_dir / "logs" / "20260101121000" / "install.log"));
}

// Initialising twice with the same stamp appends to the existing file instead of truncating it.
TEST_F(InstallLoggerTest, SameSecondAppendsAndRegularFileBlocksTheLink) {
    start_up(INFO);
    get_install_logger().info("first run");
    install_logger_file_init(m_dir / "logs", "20260101120000", false);
    get_install_logger().info("second run");
    EXPECT_THAT(file_lines(), ElementsAre("INFO first run", "INFO second run"));

    fs::create_directories(m_dir / "other");
    std::ofstream(m_dir / "other" / "install.log") << "not a link\n";
    // A regular file named install.log where the link belongs makes initialisation throw
    // filesystem_error, and the file is left as it was.
    try {
        install_logger_file_init(m_dir / "other", "20260101120000", false);
        ADD_FAILURE() << "a regular install.log must block the link";
    } catch (const fs::filesystem_error& error) {
        // The user is told which file is in the way and why.
        EXPECT_THAT(error.what(), HasSubstr((m_dir / "other" / "install.log").string() +
                                            " at the new log file: it exists and is not a "
                                            "symbolic link"));
    }
    EXPECT_EQ(read_file(m_dir / "other" / "install.log"), "not a link\n");
}

TEST_F(InstallLoggerTest, CommandsInOneSecondEachGetTheirOwnRunDirectory) {
    // The log directory itself is made when missing.
    const fs::path logs = m_dir / "new" / "logs";
    // Repeated stamps in one second get the suffixes -2, -3 and so on, a new stamp starts again
    // without a suffix, and missing parents are created.
    EXPECT_EQ(make_run_log_dir(logs, "20260101120000"), "20260101120000");
    EXPECT_EQ(make_run_log_dir(logs, "20260101120000"), "20260101120000-2");
    EXPECT_EQ(make_run_log_dir(logs, "20260101120000"), "20260101120000-3");
    EXPECT_EQ(make_run_log_dir(logs, "20260101120001"), "20260101120001");
    for (const char* name : {"20260101120000", "20260101120000-2", "20260101120000-3"}) {
        EXPECT_TRUE(fs::is_directory(logs / name)) << name;
    }
    // Something that is not a directory under the log directory's name.
    std::ofstream(m_dir / "plain") << "a file\n";
    // A regular file at the log directory's path makes creation fail with filesystem_error.
    EXPECT_THROW(make_run_log_dir(m_dir / "plain", "20260101120000"), fs::filesystem_error);
}

// The error names the run directory that could not be made, and the blocking file keeps its
// content.
TEST_F(InstallLoggerTest, LogDirectoryThatCannotBeCreatedIsNamed) {
    start_up(INFO);
    std::ofstream(m_dir / "plain") << "a file, not a directory\n";
    try {
        install_logger_file_init(m_dir / "plain", "20260101120000", false);
        ADD_FAILURE() << "a log directory under a regular file cannot be created";
    } catch (const fs::filesystem_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("cannot create the log directory " +
                                            (m_dir / "plain" / "20260101120000").string()));
    }
    EXPECT_EQ(read_file(m_dir / "plain"), "a file, not a directory\n");
}

// Eight threads each write 100 records of more than 6000 characters. Every captured line must be
// whole, and each thread's records must stay in order.
TEST_F(InstallLoggerTest, ManyThreadsNeverInterleave) {
    start_up(INFO);
    constexpr int THREADS = 8;
    constexpr int RECORDS = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            // Thread t repeats the letter a + t, 6000 + 100·t times. A line that mixes two threads
            // therefore cannot match the rebuilt expected text.
            const std::string body(6000 + t * 100, static_cast<char>('a' + t));
            for (int r = 0; r < RECORDS; ++r) {
                get_install_logger("worker").info(fmt::format("{}:{}:{}", t, r, body));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::vector<std::string>& lines : {file_lines(), console_lines()}) {
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * RECORDS));
        // next holds, for each thread, the record number expected next from it.
        std::vector<int> next(THREADS, 0);
        for (const std::string& line : lines) {
            int t = -1;
            int r = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "INFO %d:%d:", &t, &r), 2) << line.substr(0, 80);
            ASSERT_TRUE(t >= 0 && t < THREADS);
            EXPECT_EQ(r, next[t]++) << "records of one thread keep their order";
            const std::string expected = fmt::format(
                "INFO {}:{}:{}", t, r, std::string(6000 + t * 100, static_cast<char>('a' + t)));
            ASSERT_EQ(line, expected);
        }
    }
}

TEST_F(InstallLoggerTest, LongRecordReachesANonBlockingConsoleWhole) {
    // A record far larger than a pipe's buffer, on a console another program
    // left in non-blocking mode: the write must wait for the reader, not cut.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // With O_NONBLOCK on the write end, a plain write stops short once the pipe buffer fills. The
    // logger must keep writing until the whole record is out.
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    set_console_fd_for_tests(fds[1]);
    start_up(INFO);
    const std::string message(300000, 'x');
    get_install_logger().error(message);
    // The console is switched back before the write end is closed, so no later record goes to a
    // closed descriptor and the reader sees end of file.
    set_console_fd_for_tests(m_console_fd);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, "ERR  " + message + "\n");
}

// Whole seconds print no fraction, and any other fraction prints six digits. Parts below a
// microsecond are cut off, not rounded, as 999999 µs plus 900 ns shows.
TEST(InstallLoggerFormat, TimestampsInUtcWithMicrosecondsUnlessZero) {
    using namespace std::chrono;
    const sys_seconds noon = sys_days{2023y / 6 / 1} + 14h + 3min + 22s;
    EXPECT_EQ(format_timestamp(noon), "2023-06-01T14:03:22Z");
    EXPECT_EQ(format_timestamp(noon + 123456us), "2023-06-01T14:03:22.123456Z");
    EXPECT_EQ(format_timestamp(noon + 1us), "2023-06-01T14:03:22.000001Z");
    EXPECT_EQ(format_timestamp(noon + 999999us + 900ns), "2023-06-01T14:03:22.999999Z");
    EXPECT_EQ(format_timestamp(sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 500000us),
              "1999-12-31T23:59:59.500000Z");
}

// function_base_name reduces a compiler's pretty function signature to the bare name. It drops the
// return type, namespaces, parameters, template arguments and lambda suffixes, and operator names
// keep their symbol.
TEST(InstallLoggerFormat, FunctionBaseNames) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"int main()", "main"},
        {"void vorl::Foo::bar(int)", "bar"},
        {"void vorl::Foo::bar(int) const", "bar"},
        {"std::vector<std::basic_string<char> > vorl::{anonymous}::split(std::string_view)",
         "split"},
        {"vorl::Foo::Foo(std::function<void(int)>)", "Foo"},
        {"void vorl::run(T) [with T = int]", "run"},
        {"T vorl::Box<T>::get() const [with T = int]", "get"},
        {"vorl::Monitor::start()::<lambda()>", "start"},
        {"bool vorl::Ver::operator<(const vorl::Ver&) const", "operator<"},
        {"void vorl::Call::operator()(int)", "operator()"},
        {"void f<int>()", "f"},
    };
    for (const auto& [pretty, expected] : cases) {
        EXPECT_EQ(function_base_name(pretty), expected) << pretty;
    }
}

// Each case clashes in a different way: a registered level, a short name such as WARN, a given
// method name, the lower-cased level name as a method (Debug fails as debug), or a method of the
// logger class, which gets its own message.
TEST(InstallLoggerLevels, AddLoggingLevelRefusesTakenNames) {
    reset_for_tests();
    addLoggingLevel("DRYRUN", DRYRUN);
    addLoggingLevel("TRACE", TRACE);
    const struct {
        std::string_view level;
        int number;
        std::string_view method;
        std::string_view message;
    } cases[] = {
        {"DRYRUN", 22, "", "DRYRUN already defined in logging module"},
        {"INFO", 20, "", "INFO already defined in logging module"},
        {"WARN", 31, "", "WARN already defined in logging module"},
        {"VERBOSE", 15, "trace", "trace already defined in logging module"},
        {"LOUD", 45, "exception", "exception already defined in logging module"},
        {"Debug", 11, "", "debug already defined in logging module"},
        {"QUIET", 5, "is_enabled_for", "is_enabled_for already defined in logger class"},
    };
    for (const auto& c : cases) {
        try {
            addLoggingLevel(c.level, c.number, c.method);
            ADD_FAILURE() << c.level << " was accepted";
        } catch (const LoggingLevelError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A refused name changes nothing.
    EXPECT_EQ(level_name(20), "INFO");
    // Level 15 stays unnamed, so the refused VERBOSE left nothing behind.
    EXPECT_EQ(level_name(15), "Level 15");
    reset_for_tests();
}

TEST(InstallLoggerLevels, NamesOfLevels) {
    reset_for_tests();
    EXPECT_EQ(level_name(DEBUG), "DEBUG");
    EXPECT_EQ(level_name(DRYRUN), "DRYRUN");  // even before it is registered
    EXPECT_EQ(level_name(33), "Level 33");
    // A custom level keeps its name after shortening; only the built-in names change.
    addLoggingLevel("NOTICE", 33);
    EXPECT_EQ(level_name(33), "NOTICE");
    shorten_log_status();
    EXPECT_EQ(level_name(DEBUG), "DBG ");
    EXPECT_EQ(level_name(ERROR), "ERR ");
    EXPECT_EQ(level_name(CRITICAL), "CRIT");
    EXPECT_EQ(level_name(33), "NOTICE");
    reset_for_tests();
}

// get_log_filename builds dir / stamp / name.log and refuses a path that already exists with
// LoggingError.
TEST(InstallLoggerFiles, GetLogFilenameRefusesExistingFile) {
    char pattern[] = "/tmp/vorl-logname-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path expected = dir / "20260101120000" / "podlogs.log";
    EXPECT_EQ(get_log_filename(dir, "20260101120000", "podlogs"), expected);
    fs::create_directories(expected.parent_path());
    std::ofstream(expected) << "x";
    try {
        get_log_filename(dir, "20260101120000", "podlogs");
        ADD_FAILURE() << "existing file accepted";
    } catch (const LoggingError& e) {
        EXPECT_EQ(std::string(e.what()), expected.string() + " already exists.");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vorl::logging
