/*
 * Tests PodLogs in three parts. parse_str and level_of turn a pod log line into a level, a message
 * and a rewritten line. log_time_of and since_time_of read a line's time stamp and render the
 * second a follower resumes from. Followers stream a container's log into
 * argo_logs/<pod>-<container>.txt and the install log. ScriptedApi stands in for the API: each log
 * request takes the next queued Step, delivers its lines and ends as the Step says, while listings
 * report whether pod-1 still exists. The fixture's fake clock moves only through pauses and ticks,
 * so retry horizons and pause lengths can be counted exactly.
 */
#include "logging/pod_logs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "logging/install_logger.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = PodLogs::ParseResult;

// Each line has no line feed, so parse_str must give exactly one result. The third field is the
// time part, a space, the level and the message when a rule matched; the time part may be empty,
// as in " ERROR bad". Otherwise it is the line with colour codes removed.
TEST(PodLogsParse, EveryRule) {
    struct Case {
        const char* name;
        std::string line;
        Result expected;
    };
    // The kind of stamp the API puts before each line when time stamps are asked for.
    const std::string k8s = "2024-05-01T12:00:00.123456789Z";
    // Worked case: in msg="" x" the message starts after the first quote and runs to the next
    // quote that leaves at least one character, giving `" x`. INF and level=info both become
    // DEBUG.
    std::vector<Case> cases = {
        {"level word with colon",
         k8s + " INFO: hello world",
         {"INFO", "hello world", k8s + " INFO hello world"}},
        {"level word, many colons",
         k8s + " NOTICE:: done",
         {"NOTICE", "done", k8s + " NOTICE done"}},
        {"plain capital first word",
         k8s + " DEPLOYING now",
         {"DEPLOYING", "now", k8s + " DEPLOYING now"}},
        {"last Z wins", "aZ bZ WARNING x", {"WARNING", "x", "aZ bZ WARNING x"}},
        {"deployment tool, ERR with quoted error",
         k8s + " 2024-05-01T12:00:00Z ERR   failed error=\"no \"such\" file\" tail",
         {"ERROR", "no \"such\" file", k8s + " ERROR no \"such\" file"}},
        {"deployment tool, ERR without error=",
         k8s + " 2024-05-01T12:00:00Z ERR broke",
         {"ERROR", "broke", k8s + " ERROR broke"}},
        {"deployment tool, INF",
         k8s + " 2024-05-01T12:00:00Z INF\tstarted",
         {"DEBUG", "started", k8s + " DEBUG started"}},
        {"deployment tool, unclosed error quote",
         "aZ bZ ERR x error=\"open",
         {"ERROR", "x error=\"open", "aZ ERROR x error=\"open"}},
        {"key-value warning with msg",
         k8s + " time=x level=warning msg=\"disk low\" n=1",
         {"WARNING", "disk low", k8s + " WARNING disk low"}},
        {"key-value error, any case", "LEVEL=Error msg=\"bad\"", {"ERROR", "bad", " ERROR bad"}},
        {"key-value info is debug",
         k8s + " level=info msg=\"fine\"",
         {"DEBUG", "fine", k8s + " DEBUG fine"}},
        {"key-value without msg",
         "level=warning nothing quoted",
         {"WARNING", "level=warning nothing quoted", "level=warning nothing quoted"}},
        {"empty msg takes the shortest text of at least one character",
         "msg=\"\" x\" level=error",
         {"ERROR", "\" x", " ERROR \" x"}},
        {"no rule", "just some words", {"DEBUG", "just some words", "just some words"}},
        {"lower-case word after time",
         k8s + " starting",
         {"DEBUG", k8s + " starting", k8s + " starting"}},
        {"colour codes are removed",
         "\x1b[1;31m" + k8s + " ERROR\x1b[0m: \x1b[33mboom\x1b[0m",
         {"ERROR", "boom", k8s + " ERROR boom"}},
        {"two-character escapes too", "a\x1bMb\x1b_c", {"DEBUG", "abc", "abc"}},
        {"empty line", "", {"DEBUG", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Result> results = PodLogs::parse_str(c.line);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], c.expected);
    }
}

TEST(PodLogsParse, BlockSplitsAtLineFeedsAndCarriesTheTime) {
    // The trailing line feed leaves an empty last line, which gives a third result. The second
    // line has no stamp of its own and is given the one from the line before.
    std::vector<Result> results =
        PodLogs::parse_str("2024-05-01T00:00:00Z started here\nlevel=error msg=\"later\"\n");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].level, "DEBUG");
    EXPECT_EQ(results[1], (Result{"ERROR", "later", "2024-05-01T00:00:00Z ERROR later"}));
    EXPECT_EQ(results[2], (Result{"DEBUG", "", ""}));
    // A time from a deployment-tool line carries over as well.
    results = PodLogs::parse_str("t1Z t2Z INF x\nmsg=\"m\"");
    // Of the two stamps before INF, only the first is carried over, just as such lines are
    // rewritten with only their first stamp.
    EXPECT_EQ(results[1], (Result{"DEBUG", "m", "t1Z DEBUG m"}));
}

TEST(PodLogsParse, LevelMapping) {
    // Only these four words get a level of their own. Every other word, including WARN, ERR and
    // CRITICAL, maps to DEBUG.
    EXPECT_EQ(PodLogs::level_of("INFO"), logging::INFO);
    EXPECT_EQ(PodLogs::level_of("NOTICE"), logging::INFO);
    EXPECT_EQ(PodLogs::level_of("WARNING"), logging::WARNING);
    EXPECT_EQ(PodLogs::level_of("ERROR"), logging::ERROR);
    for (const char* word : {"DEBUG", "WARN", "CRITICAL", "ERR", "X"}) {
        EXPECT_EQ(PodLogs::level_of(word), logging::DEBUG) << word;
    }
}

// A Kubernetes API for followers: answers log requests from a script and pod
// listings with the pods that still exist. Thread-safe.
class ScriptedApi {
public:
    // One scripted log request: the lines to deliver, then how the stream ends. Each value other
    // than finish picks an exception to throw.
    struct Step {
        std::vector<std::string> lines;
        enum { finish, read_timeout, api_error, connection_error, other_error } then = finish;
        bool pod_gone = false;  // the pod disappears while this request runs
    };

    // Returns a copy taken under the lock, since the follower's thread appends while the test
    // reads.
    std::vector<std::string> log_requests() {
        std::lock_guard lock(m_mutex);
        return m_log_requests;
    }
    void push(Step step) {
        std::lock_guard lock(m_mutex);
        m_steps.push_back(std::move(step));
    }
    // These flags are atomics rather than guarded by the mutex, because send() reads them without
    // taking the lock.
    void set_pod_exists(bool exists) { m_pod_exists = exists; }
    int listings() const { return m_listings; }
    void fail_listings(bool fail) { m_fail_listings = fail; }
    // Called with each line's index just before that line is delivered, so a test can raise a stop
    // at an exact point in the stream.
    std::function<void(std::size_t)> before_line;

    class Transport : public http::Transport {
    public:
        explicit Transport(ScriptedApi& api) : m_api(api) {}
        // Serves every non-streaming request and counts each one, the service lookup included.
        // While fail_listings is set, all of them throw a ConnectionError.
        http::Response send(const http::Request& request) override {
            ++m_api.m_listings;
            if (m_api.m_fail_listings) {
                throw http::ConnectionError("refused");
            }
            // The service lookup is answered with 404, which produces the missing-service debug
            // line the first follow test looks for.
            if (request.url.find("/services/") != std::string::npos) {
                return {404, R"({"message":"services \"elasticsearch\" not found"})"};
            }
            // Any other request is treated as a pod listing: "other" is always listed, and pod-1
            // only while it exists.
            Value list = {{"items", Value::array()}};
            list["items"].push_back({{"metadata", {{"name", "other"}}}});
            if (m_api.m_pod_exists) {
                list["items"].push_back({{"metadata", {{"name", "pod-1"}}}});
            }
            return {200, list.dump()};
        }
        http::StreamEnd stream(const http::Request& request, const http::LineHandler& on_line,
                               const http::CancelCheck& cancelled) override {
            // With the queue empty the request fails as an API error, so a test that queues
            // nothing sees every request fail.
            Step step;
            {
                std::lock_guard lock(m_api.m_mutex);
                m_api.m_log_requests.push_back(request.url);
                if (!m_api.m_steps.empty()) {
                    step = std::move(m_api.m_steps.front());
                    m_api.m_steps.pop_front();
                    // The pod vanishes as soon as this request is taken, so the listing made after
                    // the stream ends finds it gone.
                    if (step.pod_gone) {
                        m_api.m_pod_exists = false;
                    }
                } else {
                    step.then = Step::api_error;
                }
            }
            for (std::size_t i = 0; i < step.lines.size(); ++i) {
                if (m_api.before_line) {
                    m_api.before_line(i);
                }
                // A false return means the follower wants no more lines, so delivery stops and the
                // stream reports stopped.
                if (!on_line(step.lines[i])) {
                    return http::StreamEnd::stopped;
                }
            }
            switch (step.then) {
                case Step::finish:
                    break;
                case Step::read_timeout:
                    // When the follower's cancel check is already true, the quiet stream ends as
                    // cancelled instead of throwing the timeout.
                    if (cancelled && cancelled()) {
                        return http::StreamEnd::cancelled;
                    }
                    throw http::ReadTimeout("quiet");
                case Step::api_error:
                    throw http::HttpError(400, "container not started", "HTTP status 400");
                case Step::connection_error:
                    throw http::ConnectionError("refused");
                case Step::other_error:
                    throw http::OtherError("connection broke mid-answer");
            }
            return http::StreamEnd::finished;
        }

    private:
        ScriptedApi& m_api;
    };

private:
    std::mutex m_mutex;
    std::deque<Step> m_steps;
    std::vector<std::string> m_log_requests;
    std::atomic<bool> m_pod_exists{true};
    std::atomic<bool> m_fail_listings{false};
    std::atomic<int> m_listings{0};
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class PodLogsFollowTest : public ::testing::Test {
protected:
    // Each test logs into a fresh temporary directory, so the install log and pod files start
    // empty.
    void SetUp() override {
        logging::reset_for_tests();
        logging::shorten_log_status();
        char pattern[] = "/tmp/vorl-podlogs-XXXXXX";
        m_dir = mkdtemp(pattern);
        logging::install_logger_file_init(m_dir / "logs", "20260101000000", false);
    }
    void TearDown() override {
        logging::reset_for_tests();
        fs::remove_all(m_dir);
    }

    // A fake clock: each pause moves it on by the pause's length, each read
    // by `tick`.
    PodLogs::Environment environment() {
        PodLogs::Environment env;
        // The last field, "tok", is the text the first follow test checks never shows up in the
        // install log.
        env.access = {"https://k8s", "", false, "", "", "tok"};
        // Each follower makes its own transport, and all of them share m_api.
        env.make_transport = [this] { return std::make_unique<ScriptedApi::Transport>(m_api); };
        // m_tick is zero unless a test sets it, so by default time moves only through pauses and
        // retry horizons are counted in pauses alone.
        env.now = [this] {
            std::lock_guard lock(m_clock_mutex);
            m_clock += m_tick;
            return m_clock;
        };
        // during_pause runs before the clock moves and gets the pause's stop token, so a test can
        // end the workflow mid-pause and see whether that token reports it.
        env.pause = [this](std::chrono::milliseconds d, std::stop_token token) {
            if (during_pause) {
                during_pause(token);
            }
            std::lock_guard lock(m_clock_mutex);
            m_clock += d;
            ++m_pauses;
            m_pause_lengths.push_back(d);
        };
        return env;
    }
    std::string install_log() {
        return read_file(m_dir / "logs" / "20260101000000" / "install.log");
    }
    fs::path run_dir() { return m_dir / "logs" / "20260101000000"; }

    fs::path m_dir;
    ScriptedApi m_api;
    std::mutex m_clock_mutex;
    std::chrono::steady_clock::time_point m_clock{};
    std::chrono::milliseconds m_tick{0};
    int m_pauses = 0;
    std::vector<std::chrono::milliseconds> m_pause_lengths;
    std::function<void(std::stop_token)> during_pause;
};

const std::string PREFIX = "[step-one                                                 ]";

TEST_F(PodLogsFollowTest, StreamsIntoItsFileAndTheLogAtTheLineLevel) {
    m_api.push({{"2024-05-01T00:00:00Z INFO: one", "2024-05-01T00:00:01Z level=error msg=\"two\"",
                 "2024-05-01T00:00:02Z WARNING three", "2024-05-01T00:00:03Z plain four",
                 std::string("2024-05-01T00:00:04Z NOTICE bad \xff byte")},
                ScriptedApi::Step::finish});
    m_api.set_pod_exists(false);
    PodLogs logs(run_dir(), "act", environment());
    EXPECT_TRUE(fs::is_directory(run_dir() / "argo_logs"));
    // join() returns once the follower ends. Here that happens after the one finished stream,
    // because the pod no longer exists.
    logs.start_follower("pod-1", "main", PREFIX, {}).join();

    // The invalid byte is replaced in both the file and the log. A line matching no level rule
    // goes to the log whole at DEBUG.
    EXPECT_EQ(read_file(run_dir() / "argo_logs" / "pod-1-main.txt"),
              "2024-05-01T00:00:00Z INFO one\n"
              "2024-05-01T00:00:01Z ERROR two\n"
              "2024-05-01T00:00:02Z WARNING three\n"
              "2024-05-01T00:00:03Z plain four\n"
              "2024-05-01T00:00:04Z NOTICE bad \xEF\xBF\xBD byte\n");
    std::string log = install_log();
    EXPECT_NE(log.find("DBG  Unable to find elasticsearch service.\n"), std::string::npos);
    EXPECT_NE(log.find("INFO " + PREFIX + "       one\n"), std::string::npos);
    EXPECT_NE(log.find("ERR  " + PREFIX + "       two\n"), std::string::npos);
    EXPECT_NE(log.find("WARN " + PREFIX + "       three\n"), std::string::npos);
    EXPECT_NE(log.find("DBG  " + PREFIX + "       2024-05-01T00:00:03Z plain four\n"),
              std::string::npos);
    EXPECT_NE(log.find("INFO " + PREFIX + "       bad \xEF\xBF\xBD byte\n"), std::string::npos);
    // The token must never be written to the install log.
    EXPECT_EQ(log.find("tok"), std::string::npos);
}

TEST_F(PodLogsFollowTest, ReconnectsFromTheLastWrittenLineUntilThePodIsGone) {
    // Each request answers from the second it was asked for, as a real API
    // does: lines already written come again and are dropped, counting the
    // lines that share one time stamp.
    m_api.push({{"2024-05-01T00:00:04.5Z a", "2024-05-01T00:00:05.25Z b"},
                ScriptedApi::Step::read_timeout});
    // Second answer: b is already written once at its stamp and is dropped, while both c lines are
    // new.
    m_api.push(
        {{"2024-05-01T00:00:05.25Z b", "2024-05-01T00:00:05.25Z c", "2024-05-01T00:00:05.25Z c"},
         ScriptedApi::Step::other_error});
    // Third answer: the line stamped before the last written one is dropped. b and two c lines
    // match the three lines already written at 05.25; the third c and d are new.
    m_api.push(
        {{"2024-05-01T00:00:05.1Z before", "2024-05-01T00:00:05.25Z b", "2024-05-01T00:00:05.25Z c",
          "2024-05-01T00:00:05.25Z c", "2024-05-01T00:00:05.25Z c", "2024-05-01T00:00:06Z d"},
         ScriptedApi::Step::api_error});
    // The repeated d is dropped, and pod_gone makes the following listing end the follower.
    m_api.push({{"2024-05-01T00:00:06Z d"}, ScriptedApi::Step::finish, true});
    PodLogs logs(run_dir(), "act", environment());
    logs.start_follower("pod-1", "init", PREFIX, {}).join();

    std::vector<std::string> requests = m_api.log_requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::string base =
        "https://k8s/api/v1/namespaces/argo/pods/pod-1/log?container=init&follow=true&pretty=true";
    EXPECT_EQ(requests[0], base + "&timestamps=true");
    // The resume point is the second of the last written line, with its fraction dropped and
    // colons encoded as %3A. After the line stamped 05.25 seconds, sinceTime names second 05.
    EXPECT_EQ(requests[1], base + "&sinceTime=2024-05-01T00%3A00%3A05Z&timestamps=true");
    EXPECT_EQ(requests[2], base + "&sinceTime=2024-05-01T00%3A00%3A05Z&timestamps=true");
    EXPECT_EQ(requests[3], base + "&sinceTime=2024-05-01T00%3A00%3A06Z&timestamps=true");
    EXPECT_EQ(read_file(run_dir() / "argo_logs" / "pod-1-init.txt"),
              "2024-05-01T00:00:04.5Z a\n2024-05-01T00:00:05.25Z b\n2024-05-01T00:00:05.25Z c\n"
              "2024-05-01T00:00:05.25Z c\n2024-05-01T00:00:05.25Z c\n2024-05-01T00:00:06Z d\n");
    std::string log = install_log();
    // An OtherError is logged at DEBUG with its type name and message, and following goes on.
    EXPECT_NE(log.find("DBG  Caught unhandled exception in PodLogs:\n"), std::string::npos);
    EXPECT_NE(log.find("DBG  \tname=OtherError\n"), std::string::npos);
    EXPECT_NE(log.find("DBG  \tException=connection broke mid-answer\n"), std::string::npos);
}

TEST_F(PodLogsFollowTest, PiecesOfALongLineGoWithTheirLine) {
    // A line longer than the transport's limit arrives in pieces; only the
    // first carries the time stamp. Dropped again as a whole on a reconnect.
    m_api.push({{"2024-05-01T00:00:01Z long", "-piece-two", "2024-05-01T00:00:02Z next"},
                ScriptedApi::Step::other_error});
    // The first three lines repeat what is already written, so only the new line and its piece are
    // appended.
    m_api.push({{"2024-05-01T00:00:01Z long", "-piece-two", "2024-05-01T00:00:02Z next",
                 "2024-05-01T00:00:03Z new", "-its-piece"},
                ScriptedApi::Step::finish,
                true});
    PodLogs logs(run_dir(), "act", environment());
    logs.start_follower("pod-1", "main", PREFIX, {}).join();
    EXPECT_EQ(read_file(run_dir() / "argo_logs" / "pod-1-main.txt"),
              "2024-05-01T00:00:01Z long\n-piece-two\n2024-05-01T00:00:02Z next\n"
              "2024-05-01T00:00:03Z new\n-its-piece\n");
}

TEST_F(PodLogsFollowTest, WithoutAWrittenLineAReconnectAsksForTheWholeLog) {
    m_api.push({{}, ScriptedApi::Step::api_error});
    m_api.push({{}, ScriptedApi::Step::read_timeout});
    m_api.push({{"2024-05-01T00:00:01Z first"}, ScriptedApi::Step::finish, true});
    PodLogs logs(run_dir(), "act", environment());
    logs.start_follower("pod-1", "wait", PREFIX, {}).join();
    // With nothing written there is no stamp to resume from, so no request may carry a since
    // parameter.
    for (const std::string& request : m_api.log_requests()) {
        EXPECT_EQ(request.find("since"), std::string::npos) << request;
    }
    EXPECT_EQ(read_file(run_dir() / "argo_logs" / "pod-1-wait.txt"),
              "2024-05-01T00:00:01Z first\n");
}

TEST(PodLogsTime, LogTimeOfALine) {
    using LogTime = PodLogs::LogTime;
    struct Case {
        const char* line;
        std::optional<LogTime> time;
    };
    // The cases show fractions past nine digits cut off, and a +02:00 offset giving the same
    // instant as the matching Z stamp. A leap day is accepted. A missing zone, a dot without
    // digits, text right after the zone, month 13, an unstamped piece and an empty line are
    // refused.
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z x", LogTime{0, 0}},
        {"2024-05-01T00:00:05.25Z x", LogTime{1714521605, 250000000}},
        {"2024-05-01T00:00:05.123456789Z", LogTime{1714521605, 123456789}},
        {"2024-05-01T00:00:05.1234567891Z x", LogTime{1714521605, 123456789}},
        {"2024-05-01T02:00:05+02:00 x", LogTime{1714521605, 0}},
        {"2024-02-29T23:59:59.5Z x", LogTime{1709251199, 500000000}},
        {"2024-05-01T00:00:05 x", std::nullopt},
        {"2024-05-01T00:00:05.Z x", std::nullopt},
        {"2024-05-01T00:00:05Zx", std::nullopt},
        {"2024-13-01T00:00:05Z x", std::nullopt},
        {"-piece of a long line", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PodLogs::log_time_of(c.line), c.time) << c.line;
    }
    // Only whole seconds are kept: 999999999 nanoseconds do not round up to the next second.
    EXPECT_EQ(PodLogs::since_time_of(LogTime{1714521605, 999999999}), "2024-05-01T00:00:05Z");
}

TEST_F(PodLogsFollowTest, GivesUpOnApiErrors1200SecondsAfterTheStart) {
    // Every request fails; each costs the half-second pause.
    PodLogs logs(run_dir(), "act", environment());
    logs.start_follower("pod-1", "main", PREFIX, {}).join();
    EXPECT_EQ(m_pauses, 2400);
    EXPECT_EQ(m_api.log_requests().size(), 2401u);
    EXPECT_NE(install_log().find("DBG  Giving up following the log for pod pod-1!\n"),
              std::string::npos);
}

TEST_F(PodLogsFollowTest, LateErrorGivesUpAtOnce) {
    m_tick = 1300s;  // the first read is already past the horizon
    m_api.push({{"x"}, ScriptedApi::Step::finish});
    // Each call to now() adds 1300 s. By the time the connection error comes the horizon has
    // passed, so the follower ends with no retry pause.
    m_api.push({{}, ScriptedApi::Step::connection_error});
    PodLogs logs(run_dir(), "act", environment());
    logs.start_follower("pod-1", "main", PREFIX, {}).join();
    EXPECT_EQ(m_api.log_requests().size(), 2u);
    // Only the pause after the stream that ended by itself, none for the error.
    EXPECT_EQ(m_pause_lengths, std::vector{PodLogs::ENDED_STREAM_PAUSE});
}

TEST_F(PodLogsFollowTest, AnEndedContainerIsAskedAgainLessOftenWhileNothingNewComes) {
    // The pause after a stream that ended by itself doubles while the
    // requests bring nothing new, up to its most, and is short again once a
    // line comes.
    m_api.push({{"2024-05-01T00:00:01Z one"}, ScriptedApi::Step::finish});
    // These five answers repeat the known line and bring nothing new, so the pause doubles from
    // 1000 ms up to its cap of 8000 ms.
    for (int quiet = 0; quiet < 5; ++quiet) {
        m_api.push({{"2024-05-01T00:00:01Z one"}, ScriptedApi::Step::finish});
    }
    m_api.push(
        {{"2024-05-01T00:00:01Z one", "2024-05-01T00:00:02Z two"}, ScriptedApi::Step::finish});
    m_api.push({{"2024-05-01T00:00:02Z two"}, ScriptedApi::Step::finish, true});
    PodLogs logs(run_dir(), "act", environment());
    logs.start_follower("pod-1", "main", PREFIX, {}).join();
    EXPECT_EQ(m_api.log_requests().size(), 8u);
    using std::chrono::milliseconds;
    // 1000 after the first line. Then 2000, 4000 and 8000 three times for the five quiet answers.
    // Back to 1000 after "two" arrives, and 2000 after the last answer, which only repeats it.
    EXPECT_EQ(m_pause_lengths,
              (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                         milliseconds(8000), milliseconds(8000), milliseconds(8000),
                                         milliseconds(1000), milliseconds(2000)}));
    EXPECT_EQ(read_file(run_dir() / "argo_logs" / "pod-1-main.txt"),
              "2024-05-01T00:00:01Z one\n2024-05-01T00:00:02Z two\n");
}

TEST_F(PodLogsFollowTest, TheEndOfTheWorkflowCutsThePauseShortForTheFinalRead) {
    std::stop_source finish;
    bool pause_cut_short = false;
    // Raising the finish stop inside the pause, then reading the pause's token, shows whether the
    // pause can see the workflow's end and stop early.
    during_pause = [&](std::stop_token token) {
        finish.request_stop();  // the workflow ends while the follower waits
        pause_cut_short = token.stop_requested();
    };
    m_api.push({{"2024-05-01T00:00:01Z one"}, ScriptedApi::Step::finish});
    m_api.push(
        {{"2024-05-01T00:00:01Z one", "2024-05-01T00:00:02Z last"}, ScriptedApi::Step::finish});
    PodLogs logs(run_dir(), "act", environment());
    // The fifth argument is the workflow's finish token, separate from the stop token passed
    // fourth as empty.
    logs.start_follower("pod-1", "main", PREFIX, {}, finish.get_token()).join();
    EXPECT_TRUE(pause_cut_short);
    std::vector<std::string> requests = m_api.log_requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request is the final read: no longer following.
    EXPECT_EQ(requests[1].find("follow=true"), std::string::npos) << requests[1];
    EXPECT_EQ(read_file(run_dir() / "argo_logs" / "pod-1-main.txt"),
              "2024-05-01T00:00:01Z one\n2024-05-01T00:00:02Z last\n");
}

TEST_F(PodLogsFollowTest, StopsAfterTheLineThatSawTheSignal) {
    std::stop_source stop;
    m_api.push({{"one", "two", "three"}, ScriptedApi::Step::finish});
    // before_line(1) fires just before "two" is delivered. "two" is still written, "three" is
    // refused, and no further request follows.
    m_api.before_line = [&](std::size_t index) {
        if (index == 1) {
            stop.request_stop();  // raised while "two" is on its way
        }
    };
    PodLogs logs(run_dir(), "act", environment());
    logs.start_follower("pod-1", "main", PREFIX, stop.get_token()).join();
    EXPECT_EQ(read_file(run_dir() / "argo_logs" / "pod-1-main.txt"), "one\ntwo\n");
    EXPECT_EQ(m_api.log_requests().size(), 1u);
}

TEST_F(PodLogsFollowTest, AStopNeverCutsALongLineInTwo) {
    // A line longer than the transport's limit comes in pieces; the stop
    // signal raised while its first piece is on its way lets the rest of
    // that line in, but no further line.
    std::stop_source stop;
    // The stamp and its space take 21 characters, so first is exactly http::MAX_LINE bytes long.
    const std::string first = "2024-05-01T00:00:01Z " + std::string(http::MAX_LINE - 21, 'x');
    m_api.push({{first, "-end-of-it", "2024-05-01T00:00:02Z next"}, ScriptedApi::Step::finish});
    m_api.before_line = [&](std::size_t index) {
        if (index == 0) {
            stop.request_stop();
        }
    };
    PodLogs logs(run_dir(), "act", environment());
    logs.start_follower("pod-1", "main", PREFIX, stop.get_token()).join();
    EXPECT_EQ(read_file(run_dir() / "argo_logs" / "pod-1-main.txt"), first + "\n-end-of-it\n");
}

TEST_F(PodLogsFollowTest, AFailedWriteIsSaidOnceAndFollowingGoesOn) {
    // A full disk: every write to the pod log file fails with ENOSPC.
    fs::create_directories(run_dir() / "argo_logs");
    // Writes through this link to /dev/full fail every time, while opening the file still works.
    fs::create_symlink("/dev/full", run_dir() / "argo_logs" / "pod-1-main.txt");
    m_api.push({{"2024-05-01T00:00:00Z INFO: one", "2024-05-01T00:00:01Z INFO: two",
                 "2024-05-01T00:00:02Z INFO: three"},
                ScriptedApi::Step::finish});
    m_api.set_pod_exists(false);
    PodLogs logs(run_dir(), "act", environment());
    logs.start_follower("pod-1", "main", PREFIX, {}).join();
    const std::string log = install_log();
    const std::string error = "ERR  Unable to write the pod log " +
                              (run_dir() / "argo_logs" / "pod-1-main.txt").string() +
                              ": No space left on device\n";
    // The error is found once, and not again after that position, so it was logged a single time
    // for three failed lines.
    const std::size_t at = log.find(error);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(error, at + 1), std::string::npos) << "said more than once";
    // The lines still reach the install log.
    EXPECT_NE(log.find("INFO " + PREFIX + "       three\n"), std::string::npos);
}

TEST_F(PodLogsFollowTest, StopEndsAQuietStream) {
    std::stop_source stop;
    // The stop is raised before the first request. The quiet stream's timeout then ends it as
    // cancelled, with no reconnect.
    stop.request_stop();
    m_api.push({{}, ScriptedApi::Step::read_timeout});
    PodLogs logs(run_dir(), "act", environment());
    logs.start_follower("pod-1", "main", PREFIX, stop.get_token()).join();
    EXPECT_EQ(m_api.log_requests().size(), 1u);
    EXPECT_EQ(read_file(run_dir() / "argo_logs" / "pod-1-main.txt"), "");
}

TEST_F(PodLogsFollowTest, ListingRetriesThenCountsThePodAsGone) {
    PodLogs logs(run_dir(), "act", environment());
    m_api.fail_listings(true);
    // listings() counts every send, so only the difference from this point is checked.
    int before = m_api.listings();
    EXPECT_FALSE(logs.list_namespaced_pod("pod-1"));
    // One first try and 100 retries, each retry after a pause; then the pod is counted as gone.
    EXPECT_EQ(m_api.listings() - before, 101);
    EXPECT_EQ(m_pauses, 100);
    // is_running lists again on each call: false while listings fail, true once they work and
    // pod-1 is listed, and false once it is not.
    EXPECT_FALSE(logs.is_running("pod-1"));
    EXPECT_NE(install_log().find("DBG  Could not list pods.  Giving up on pod pod-1.\n"),
              std::string::npos);
    m_api.fail_listings(false);
    EXPECT_TRUE(logs.is_running("pod-1"));
    EXPECT_FALSE(logs.is_running("pod-2"));
    m_api.set_pod_exists(false);
    EXPECT_FALSE(logs.is_running("pod-1"));
}

}  // namespace
}  // namespace vorl
