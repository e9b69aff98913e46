/*
 * Tests exec_stage against a FakeActivity that records every state request, monitored workflow and
 * session query, and plays back an outcome and a session state that each test sets. Each test
 * builds a Config with config() and runs the stage with run(), which captures standard output and
 * turns an ExitRequest into a returned status. The test then checks the recorded requests, the
 * records in the install log, the stage history entry and the printed text. SetUp must install the
 * file logger before a test builds its config, because log_lines reads the file that logger
 * writes.
 */
#include "stages/stage_execution.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"
#include "stages/stages.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

// An activity that records the state requests and plays the workflow's
// outcome and the session's state.
class FakeActivity : public StageActivity {
public:
    // The request is recorded before the refusal check, so a refused request still shows in
    // requests. The reply is the request's timestamp when that is a string, otherwise "key-N" with
    // N counting this request: the stage entry, sent first without a timestamp, gets "key-1",
    // which is why later updates in these tests name "key-1".
    std::string state(const Value& request) override {
        requests.push_back(request);
        if (refuse_status && request.value("status", Value()) == *refuse_status) {
            throw StateError("Invalid status: " + *refuse_status);
        }
        const Value timestamp = request.value("timestamp", Value());
        return timestamp.is_string() ? timestamp.get<std::string>()
                                     : fmt::format("key-{}", requests.size());
    }
    // Tests replace outcome with a lambda that returns a workflow status or throws, to play a
    // failing monitor.
    std::string monitor_workflow(const std::string& workflow) override {
        monitored.push_back(workflow);
        return outcome();
    }
    // Tests set current_state to "in_progress", "transitioning", "debug" or null to choose whether
    // the session still counts as running.
    Value session_current_state(const std::string& sessionid) override {
        sessions.push_back(sessionid);
        return current_state;
    }

    std::vector<Value> requests;
    std::vector<std::string> monitored;
    std::vector<std::string> sessions;
    std::function<std::string()> outcome = [] { return std::string("Succeeded"); };
    Value current_state = "in_progress";
    // Left empty, no request is refused.
    std::optional<std::string> refuse_status;
};

class StageExecutionTest : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal. The logger's second argument names the log subdirectory, and log_lines reads
    // install.log from that same directory.
    void SetUp() override {
        logging::reset_for_tests();
        logging::shorten_log_status();
        char pattern[] = "/tmp/vorl-exec-stage-XXXXXX";
        m_dir = mkdtemp(pattern);
        fs::create_directories(m_dir / "state");
        fs::create_directories(m_dir / "log");
        // These arguments become the "command" of the stage entry and the command line of the
        // printed summary.
        set_program_arguments({"vorl", "-a", "a1", "run"});
        logging::install_logger_file_init(m_dir / "log", "20260101000000", false);
    }
    void TearDown() override {
        logging::reset_for_tests();
        fs::remove_all(m_dir);
    }

    // Each call replaces m_config, which destroys the previous Config, so a reference from an
    // earlier call must not be used afterwards. A null comment means none was given. func picks
    // the process function, which tests vary between process_install and process_resume.
    Config& config(Value comment = nullptr, const char* func = "process_install") {
        m_config = std::make_unique<Config>();
        m_config->set_args(Value{{"activity", "a1"},
                                 {"state_dir", (m_dir / "state").string()},
                                 {"log_dir", (m_dir / "log").string()},
                                 {"comment", std::move(comment)},
                                 {"func", func}});
        // The Stages use the same state directory that hist() reads.
        m_config->stages = std::make_unique<Stages>(stage_catalogue(), m_dir / "state");
        return *m_config;
    }

    // A record line starts with a digit, and everything up to its first space is dropped. For
    // example "<stamp> INFO STAGE..." gives "INFO STAGE...". Records starting "DBG " are dropped
    // unless with_debug is set.
    std::vector<std::string> log_lines(bool with_debug = false) {
        std::ifstream in(m_dir / "log" / "20260101000000" / "install.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] < '0' || line[0] > '9') {
                continue;  // a further line of a multi-line record
            }
            std::string record = line.substr(line.find(' ') + 1);
            if (with_debug || !record.starts_with("DBG ")) {
                out.push_back(record);
            }
        }
        return out;
    }

    // Runs exec_stage; returns the exit status it asked for, if any, and
    // keeps what it printed on standard output.
    std::optional<int> run(Config& config, const std::string& stage = "deploy-product") {
        ::testing::internal::CaptureStdout();
        // Stays nullopt when exec_stage returns normally. Only ExitRequest is caught, so any other
        // exception fails the test.
        std::optional<int> status;
        try {
            exec_stage(config, activity, "wf-1", "s-1", stage);
        } catch (const ExitRequest& exit) {
            status = exit.status;
        }
        printed = ::testing::internal::GetCapturedStdout();
        return status;
    }

    // at() throws when the stage has no history entry.
    Value hist(const std::string& stage) {
        return m_config->stages->stage_hist().status().at(stage);
    }

    fs::path m_dir;
    std::unique_ptr<Config> m_config;
    FakeActivity activity;
    std::string printed;
};

// The column-formatted stage label that exec_stage puts in front of its BEG and END log records.
const std::string PREFIX = format_column("STAGE: deploy-product");

// This is the first request exec_stage sends for the stage. The session and workflow_id come from
// run(), and the command comes from the program arguments set in SetUp.
Value stage_entry() {
    return Value{{"state", "in_progress"},
                 {"status", "Running"},
                 {"session", "s-1"},
                 {"workflow_id", "wf-1"},
                 {"comment", "Run deploy-product"},
                 {"command", "vorl -a a1 run"}};
}

// On success exactly two requests go out: the entry, then an update of its key to Succeeded. The
// session is never asked about, and the history records a run that succeeded.
TEST_F(StageExecutionTest, Success) {
    Config& c = config();
    EXPECT_EQ(run(c), std::nullopt);
    EXPECT_EQ(activity.monitored, std::vector<std::string>{"wf-1"});
    EXPECT_EQ(
        activity.requests,
        (std::vector<Value>{stage_entry(), {{"timestamp", "key-1"}, {"status", "Succeeded"}}}));
    EXPECT_TRUE(activity.sessions.empty());
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO " + PREFIX + " BEG Argo workflow: wf-1");
    EXPECT_EQ(lines[1], "INFO " + PREFIX + " END Succeeded in 0:00:00");
    EXPECT_EQ(hist("deploy-product"),
              (Value{{"ran", true}, {"succeeded", true}, {"duration", "0:00:00"}}));
    EXPECT_EQ(printed, "");
}

// One config serves both rounds. requests is cleared each round but sessions is not, so the
// session queries add up to two.
TEST_F(StageExecutionTest, FailureWhileTheSessionStillRuns) {
    Config& c = config();
    const Value before = hist("deploy-product");
    for (const char* state : {"in_progress", "transitioning"}) {
        activity.requests.clear();
        activity.outcome = [] { return std::string("Failed"); };
        activity.current_state = state;
        EXPECT_EQ(run(c), std::nullopt) << state;
        // The stage entry stays "Running"; the history is not touched.
        EXPECT_EQ(activity.requests, std::vector<Value>{stage_entry()});
        EXPECT_EQ(hist("deploy-product"), before);
        EXPECT_EQ(log_lines().back(),
                  "WARN The deploy-product stage failed, but argo must run to the completion of "
                  "the stage.");
    }
    EXPECT_EQ(activity.sessions, (std::vector<std::string>{"s-1", "s-1"}));
}

// When the outcome is a failure and the session is in "debug", the entry is marked Failed and a
// "debug" state request follows. The history gets ran false and succeeded "Paused", the run exits
// with 1 and the summary is printed.
TEST_F(StageExecutionTest, FailureAfterTheSessionEndedStopsTheInstall) {
    Config& c = config();
    activity.outcome = [] { return std::string("Error"); };
    activity.current_state = "debug";
    EXPECT_EQ(run(c), 1);
    EXPECT_EQ(activity.requests, (std::vector<Value>{stage_entry(),
                                                     {{"timestamp", "key-1"}, {"status", "Failed"}},
                                                     {{"state", "debug"}}}));
    EXPECT_EQ(hist("deploy-product"),
              (Value{{"ran", false}, {"succeeded", "Paused"}, {"duration", "0:00:00"}}));
    const std::vector<std::string> lines = log_lines();
    EXPECT_EQ(lines[1], "INFO " + PREFIX + " END Error in 0:00:00");
    // Only the start is compared, since the elapsed time written after it can vary.
    EXPECT_TRUE(lines.back().starts_with("INFO Aborting install after 0:00:0")) << lines.back();
    EXPECT_EQ(printed, "\n\nInstall Summary\ncommand line: vorl -a a1 run\n");
}

// When the monitor throws a RunException, the command, stdout, return code and each non-blank
// stderr line each get their own record. The blank line between the two stderr lines makes no
// record. The END status is Unknown, and the debug request's comment names the failed command.
TEST_F(StageExecutionTest, FailedCommandInsideTheMonitor) {
    Config& c = config();
    activity.outcome = []() -> std::string {
        throw RunException("failed", "kubectl -n argo get Workflow/wf-1 -o yaml", {}, 3, "out one",
                           "err one\n\nerr two");
    };
    activity.current_state = "in_progress";
    // The session is still "in_progress", so the install goes on with a warning instead of
    // exiting.
    EXPECT_EQ(run(c), std::nullopt);
    EXPECT_EQ(activity.requests,
              (std::vector<Value>{stage_entry(),
                                  {{"timestamp", "key-1"}, {"status", "Failed"}},
                                  {{"state", "debug"},
                                   {"comment",
                                    "Exception occurred while executing kubectl -n argo "
                                    "get Workflow/wf-1 -o yaml"}}}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "INFO " + PREFIX + " BEG Argo workflow: wf-1",
                               "ERR  " + PREFIX + " END Unknown in 0:00:00",
                               "CRIT The following command failed while executing deploy-product:",
                               "ERR     CMD: kubectl -n argo get Workflow/wf-1 -o yaml",
                               "ERR  stdout: out one",
                               "ERR  stderr: err one",
                               "ERR  stderr: err two",
                               "ERR  returncode: 3",
                               "WARN The deploy-product stage failed, but argo must run to the "
                               "completion of the stage.",
                           }));
    EXPECT_EQ(printed, "\n\n");
    // The exception line is written only at debug level, so it is searched among all records.
    const std::vector<std::string> all = log_lines(true);
    EXPECT_NE(std::find(all.begin(), all.end(), "DBG  Exception while executing deploy-product"),
              all.end());
}

// A plain exception while the session state is null leads to exit status 1. The Failed/debug pair
// is sent twice, first with the error text as comment and then without one.
TEST_F(StageExecutionTest, OtherErrorAfterTheSessionEnded) {
    Config& c = config();
    activity.outcome = []() -> std::string { throw std::runtime_error("kubeconfig is gone"); };
    activity.current_state = nullptr;
    EXPECT_EQ(run(c), 1);
    EXPECT_EQ(activity.requests,
              (std::vector<Value>{stage_entry(),
                                  {{"timestamp", "key-1"}, {"status", "Failed"}},
                                  {{"state", "debug"}, {"comment", "kubeconfig is gone"}},
                                  {{"timestamp", "key-1"}, {"status", "Failed"}},
                                  {{"state", "debug"}}}));
    const std::vector<std::string> lines = log_lines();
    EXPECT_EQ(lines[1], "ERR  " + PREFIX + " END Unknown in 0:00:00");
    EXPECT_EQ(lines[2], "CRIT A 'kubeconfig is gone' error");
    EXPECT_EQ(lines[3], "CRIT occurred while executing deploy-product");
}

// An ExitRequest thrown by the monitor comes out of exec_stage with its status unchanged, and no
// Failed update follows the entry.
TEST_F(StageExecutionTest, AnExitRequestPassesThrough) {
    Config& c = config();
    activity.outcome = []() -> std::string { throw ExitRequest{0}; };
    EXPECT_EQ(run(c), 0);
    EXPECT_EQ(activity.requests, std::vector<Value>{stage_entry()});
}

// The comment list is joined with spaces into "two words". Under process_resume it goes into an
// annotation entry with status "resume" ahead of the stage entry, and the run takes at least a
// second.
TEST_F(StageExecutionTest, CommentGoesIntoAnAnnotationEntryASecondBefore) {
    Config& c = config(Value::array({"two", "words"}), "process_resume");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(c), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    ASSERT_EQ(activity.requests.size(), 3u);
    EXPECT_EQ(activity.requests[0],
              (Value{{"comment", "two words"}, {"workflow_id", "wf-1"}, {"status", "resume"}}));
    EXPECT_EQ(activity.requests[1], stage_entry());
}

// The fake refuses the annotation whose status is "install" but records it first, as requests[0].
// The same comment is then sent again with a null status, which makes four requests: refused,
// accepted, stage entry, final update.
TEST_F(StageExecutionTest, CommentOfARunIsKeptWithoutAStatusTheHistoryRefuses) {
    Config& c = config("why", "process_install");
    activity.refuse_status = "install";
    EXPECT_EQ(run(c), std::nullopt);
    ASSERT_EQ(activity.requests.size(), 4u);
    EXPECT_EQ(activity.requests[1],
              (Value{{"comment", "why"}, {"workflow_id", "wf-1"}, {"status", nullptr}}));
    EXPECT_EQ(activity.requests[2], stage_entry());
}

}  // namespace
}  // namespace vorl
