/*
 * Runs exec_stage for workflow wf-1 of session s-1 in a real Activity and checks what it leaves
 * behind: history entries, the stage history, install log records, standard output and any exit
 * status it requests. kubectl is a FakeCmdInterface that answers the one allowed read of
 * Workflow/wf-1 with workflow_object, and the activity service is a FakeTransport answering with
 * queued session states. Each test builds its Config through config(), may change workflow_object,
 * on_read or the queued states, then calls run and inspects the results. The outcomes differ by
 * whether the workflow succeeded and, after a failure, by whether the session still runs when
 * asked.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "activity/activity.h"
#include "activity/stage_execution.h"
#include "backend/api_interface.h"
#include "config/config.h"
#include "config/errors.h"
#include "fake_transport.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"
#include "runner/fake_cmd_interface.h"
#include "stages/stages.h"
#include "support/interrupt.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using testing::FakeTransport;

// The workflow object kubectl prints for wf-1: completed with `phase`, or
// still running when `phase` is null; `nodes` is its node map.
std::string workflow_yaml(const char* phase, const std::string& nodes = "{}") {
    // fmt fills the braces in order with the completed label, the phase label and the node map; a
    // null phase gives completed 'false' and phase Running. The completed value is single-quoted
    // so YAML reads it as a string, not a boolean.
    return fmt::format(
        "metadata:\n"
        "  name: wf-1\n"
        "  labels:\n"
        "    stage: deploy-product\n"
        "    workflows.argoproj.io/completed: '{}'\n"
        "    workflows.argoproj.io/phase: {}\n"
        "status:\n"
        "  nodes: {}\n",
        phase != nullptr ? "true" : "false", phase != nullptr ? phase : "Running", nodes);
}

// A real Activity of a run configuration for activity a1, whose kubectl is a
// fake runner playing the workflow object and whose activity service is a
// recording transport playing the session's state.
class StageExecutionTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("VORL_API_URL");
        unsetenv("VORL_API_URL_RESOURCE");
        logging::reset_for_tests();
        logging::shorten_log_status();
        char pattern[] = "/tmp/vorl-exec-stage-XXXXXX";
        m_dir = mkdtemp(pattern);
        fs::create_directories(m_dir / "state");
        fs::create_directories(m_dir / "log");
        // These arguments reappear as the history entry's command, "vorl -a a1 run", as Success
        // checks.
        set_program_arguments({"vorl", "-a", "a1", "run"});
        logging::install_logger_file_init(m_dir / "log", "20260101000000", false);

        auto runner = std::make_unique<FakeCmdInterface>();
        m_runner = runner.get();
        // Any command other than reading wf-1 throws a RunException with return code 1 instead of
        // answering; on_read runs just before the answer is returned, which is where
        // interrupt_with raises its signal.
        m_runner->responder = [this](const FakeCmdInterface::Call& call) -> RunOutput {
            if (call.cmd != "kubectl -n argo get Workflow/wf-1 -o yaml") {
                throw RunException("unexpected command", call.cmd, {}, 1, "", "");
            }
            if (on_read) {
                on_read();
            }
            return RunOutput{call.cmd, {}, 0, workflow_object, ""};
        };
        m_previous_runner = CmdMgr::replace_for_tests(std::move(runner));
    }
    void TearDown() override {
        // Interrupt handling is cleared first, so a handler installed by interrupt_with is not
        // left in place for later tests.
        interrupt::set_handler(nullptr);
        interrupt::reset();
        m_config.reset();
        CmdMgr::replace_for_tests(std::move(m_previous_runner));
        logging::reset_for_tests();
        fs::remove_all(m_dir);
    }

    // Each call builds a new Config that replaces the previous one; `comment` and `func` go into
    // its arguments, and the stages keep their history in the test's state directory.
    Config& config(Value comment = nullptr, const char* func = "process_install") {
        m_config = std::make_unique<Config>();
        m_config->set_args(Value{{"activity", "a1"},
                                 {"state_dir", (m_dir / "state").string()},
                                 {"log_dir", (m_dir / "log").string()},
                                 {"dryrun", false},
                                 {"comment", std::move(comment)},
                                 {"func", func}});
        m_config->stages = std::make_unique<Stages>(stage_catalogue(), m_dir / "state");
        m_config->activity().set_api(
            std::make_unique<ApiInterface>("http://activity-service.test", "/vorl/v1",
                                           std::make_unique<FakeTransport>(m_service)));
        return *m_config;
    }

    // The session's current_state that the service answers next.
    void session_state(Value state) {
        m_service->outcomes.push_back(
            FakeTransport::answer(200, Value{{"current_state", std::move(state)}}.dump()));
    }

    // The sessions asked for, by the last part of their URL.
    std::vector<std::string> sessions_asked() const {
        std::vector<std::string> out;
        for (const http::Request& request : m_service->requests) {
            // The method and the part of the URL after its last slash, such as "GET s-1"; a URL
            // without a slash is kept whole, since npos plus one is zero.
            out.push_back(request.method + " " + request.url.substr(request.url.rfind('/') + 1));
        }
        return out;
    }

    // The history's entries, oldest first, without their command and
    // arguments.
    std::vector<Value> entries() const {
        std::vector<Value> out;
        // Only the five listed keys are kept, and null ones dropped, so tests compare whole
        // entries without command and args.
        for (const History::Entry* entry : m_config->activity().history().sorted()) {
            Value fields = Value::object();
            for (const char* key : {"state", "status", "session", "workflow_id", "comment"}) {
                const Value value = entry->second.value(key, Value());
                if (!value.is_null()) {
                    fields[key] = value;
                }
            }
            out.push_back(fields);
        }
        return out;
    }

    std::vector<std::string> log_lines(bool with_debug = false) {
        std::ifstream in(m_dir / "log" / "20260101000000" / "install.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // Only lines starting with a digit begin a record; the text after the first space is
            // kept, dropping the leading field, and DBG records are left out unless with_debug is
            // set.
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
        std::optional<int> status;
        try {
            exec_stage(config, "wf-1", "s-1", stage);
        } catch (const ExitRequest& exit) {
            status = exit.status;
        }
        printed = ::testing::internal::GetCapturedStdout();
        return status;
    }

    // The interrupt menu's stand-in: `action` runs at the monitor's first
    // wait, as the menu does after a Ctrl-C.
    void interrupt_with(std::function<void()> action) {
        interrupt::install();
        interrupt::set_handler(std::move(action));
        // The workflow reads as still running, so the monitor keeps waiting, and every read raises
        // SIGINT, which reaches `action` through the installed interrupt handling.
        workflow_object = workflow_yaml(nullptr);
        on_read = [] { std::raise(SIGINT); };
    }

    Value hist(const std::string& stage) {
        // The stage's record in the stage history, holding ran, succeeded and duration.
        return m_config->stages->stage_hist().status().at(stage);
    }

    fs::path m_dir;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<CmdInterface> m_previous_runner;
    FakeCmdInterface* m_runner = nullptr;
    std::shared_ptr<FakeTransport::Log> m_service = std::make_shared<FakeTransport::Log>();
    // By default the workflow has already succeeded, so the monitor ends on its first read.
    std::string workflow_object = workflow_yaml("Succeeded");
    std::function<void()> on_read;
    std::string printed;
};

// Log records carry the stage label as format_column renders it, so expectations build it with the
// same call.
const std::string PREFIX = format_column("STAGE: deploy-product");

// The stage entry exec_stage writes for wf-1, with the status given.
Value stage_entry(const char* status = "Running") {
    return Value{{"state", "in_progress"},
                 {"status", status},
                 {"session", "s-1"},
                 {"workflow_id", "wf-1"},
                 {"comment", "Run deploy-product"}};
}

TEST_F(StageExecutionTest, Success) {
    Config& c = config();
    EXPECT_EQ(run(c), std::nullopt);
    // A single kubectl read is enough when the workflow is already complete.
    EXPECT_EQ(m_runner->calls.size(), 1u);
    EXPECT_EQ(entries(), std::vector<Value>{stage_entry("Succeeded")});
    EXPECT_EQ(m_config->activity().history().sorted().front()->second.value("command", Value()),
              "vorl -a a1 run");
    // After a success the activity service is not asked about the session at all.
    EXPECT_TRUE(m_service->requests.empty());
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO " + PREFIX + " BEG Argo workflow: wf-1");
    EXPECT_EQ(lines[1], "INFO " + PREFIX + " END Succeeded in 0:00:00");
    EXPECT_EQ(hist("deploy-product"),
              (Value{{"ran", true}, {"succeeded", true}, {"duration", "0:00:00"}}));
    EXPECT_EQ(printed, "");
}

TEST_F(StageExecutionTest, FailureWhileTheSessionStillRuns) {
    Config& c = config();
    // Taken before both runs so that each can be compared with it.
    const Value before = hist("deploy-product");
    workflow_object = workflow_yaml("Failed");
    // In both states the service is asked once per run, hence two GETs; run returns without an
    // exit status and the failure only leaves a warning.
    for (const char* state : {"in_progress", "transitioning"}) {
        session_state(state);
        EXPECT_EQ(run(c), std::nullopt) << state;
        // The stage entry stays "Running"; the stage history is not touched.
        EXPECT_EQ(entries().back(), stage_entry()) << state;
        EXPECT_EQ(hist("deploy-product"), before);
        EXPECT_EQ(log_lines().back(),
                  "WARN The deploy-product stage failed, but argo must run to the completion of "
                  "the stage.");
    }
    EXPECT_EQ(sessions_asked(), (std::vector<std::string>{"GET s-1", "GET s-1"}));
}

TEST_F(StageExecutionTest, FailureAfterTheSessionEndedStopsTheInstall) {
    Config& c = config();
    // A debug session state counts as ended: run asks for exit status 1, and the stage history
    // records ran false with succeeded "Paused".
    workflow_object = workflow_yaml("Error");
    session_state("debug");
    EXPECT_EQ(run(c), 1);
    EXPECT_EQ(sessions_asked(), std::vector<std::string>{"GET s-1"});
    // The stage entry is set "Failed", then a debug entry of its own (the
    // same one when both fall in one second).
    const std::vector<Value> written = entries();
    // When both fall in one second, front and back are the same entry, which then carries both the
    // Failed status and the debug state.
    ASSERT_LE(written.size(), 2u);
    EXPECT_EQ(written.front().value("status", Value()), "Failed");
    EXPECT_EQ(written.front().value("comment", Value()), "Run deploy-product");
    EXPECT_EQ(written.back().value("state", Value()), "debug");
    EXPECT_EQ(hist("deploy-product"),
              (Value{{"ran", false}, {"succeeded", "Paused"}, {"duration", "0:00:00"}}));
    const std::vector<std::string> lines = log_lines();
    EXPECT_EQ(lines[1], "INFO " + PREFIX + " END Error in 0:00:00");
    // Only the start of the abort line is compared, since the elapsed time may reach a second; the
    // printed summary repeats the command line set in SetUp.
    EXPECT_TRUE(lines.back().starts_with("INFO Aborting install after 0:00:0")) << lines.back();
    EXPECT_EQ(printed, "\n\nInstall Summary\ncommand line: vorl -a a1 run\n");
}

TEST_F(StageExecutionTest, FailedCommandInsideTheMonitor) {
    Config& c = config();
    // A command run while the monitor waits (as the interrupt menu's may) fails.
    interrupt_with([] {
        throw RunException("failed", "kubectl -n argo get pods", {}, 3, "out one",
                           "err one\n\nerr two");
    });
    session_state("in_progress");
    EXPECT_EQ(run(c), std::nullopt);
    const std::vector<Value> written = entries();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front().value("status", Value()), "Failed");
    EXPECT_EQ(written.back().value("state", Value()), "debug");
    EXPECT_EQ(written.back().value("comment", Value()),
              "Exception occurred while executing kubectl -n argo get pods");
    // The stderr "err one\n\nerr two" is logged as two lines with the empty line dropped; the
    // stage ends Unknown, and since the session is in_progress the run returns without an exit
    // status.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "INFO " + PREFIX + " BEG Argo workflow: wf-1",
                               "ERR  " + PREFIX + " END Unknown in 0:00:00",
                               "CRIT The following command failed while executing deploy-product:",
                               "ERR     CMD: kubectl -n argo get pods",
                               "ERR  stdout: out one",
                               "ERR  stderr: err one",
                               "ERR  stderr: err two",
                               "ERR  returncode: 3",
                               "WARN The deploy-product stage failed, but argo must run to the "
                               "completion of the stage.",
                           }));
    EXPECT_EQ(printed, "\n\n");
    const std::vector<std::string> all = log_lines(true);
    // The exception itself is logged only at DBG level, so it shows only among the with_debug
    // lines.
    EXPECT_NE(std::find(all.begin(), all.end(), "DBG  Exception while executing deploy-product"),
              all.end());
}

TEST_F(StageExecutionTest, OtherErrorAfterTheSessionEnded) {
    Config& c = config();
    // A pod step needs the kubeconfig for its log followers, and there is none.
    const char* previous = std::getenv("KUBECONFIG");
    // The old value is copied because the text getenv points to may not stay valid once setenv
    // changes the variable.
    const std::string saved = previous != nullptr ? previous : "";
    setenv("KUBECONFIG", (m_dir / "no-such-kubeconfig").c_str(), 1);
    workflow_object = workflow_yaml(
        "Succeeded",
        R"({"wf-1": {"id": "wf-1", "displayName": "wf-1", "children": ["wf-1-7"]},)"
        R"( "wf-1-7": {"id": "wf-1-7", "type": "Pod", "templateName": "t", "displayName": "p"}})");
    // A null current_state is treated like an ended session: the run asks for exit status 1.
    session_state(nullptr);
    const std::optional<int> status = run(c);
    // KUBECONFIG is restored right after the run, before any assertion, so a failing ASSERT cannot
    // leave it pointing at the missing file.
    if (previous != nullptr) {
        setenv("KUBECONFIG", saved.c_str(), 1);
    } else {
        unsetenv("KUBECONFIG");
    }
    EXPECT_EQ(status, 1);
    const std::string message =
        "Cannot read the kubeconfig " + (m_dir / "no-such-kubeconfig").string();
    // Failed, a debug entry with the error, Failed again and a debug entry
    // without comment: within a second or two, so the debug entries may be one.
    const std::vector<Value> written = entries();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front().value("status", Value()), "Failed");
    EXPECT_EQ(written.front().value("workflow_id", Value()), "wf-1");
    EXPECT_EQ(written.back().value("state", Value()), "debug");
    bool error_recorded = false;
    for (const Value& entry : written) {
        error_recorded = error_recorded || entry.value("comment", Value()) == message;
    }
    // If the debug entries fell into one second the error comment may not survive, so a single
    // entry is accepted too.
    EXPECT_TRUE(error_recorded || written.size() == 1u);
    const std::vector<std::string> lines = log_lines();
    EXPECT_EQ(lines[1], "ERR  " + PREFIX + " END Unknown in 0:00:00");
    // The error message is split over two CRIT records.
    EXPECT_EQ(lines[2], "CRIT A '" + message + "' error");
    EXPECT_EQ(lines[3], "CRIT occurred while executing deploy-product");
}

TEST_F(StageExecutionTest, AnExitRequestPassesThrough) {
    Config& c = config();
    // The interrupt menu's disconnect ends the program from inside the monitor.
    interrupt_with([] { throw ExitRequest{0}; });
    // The ExitRequest leaves exec_stage unchanged with status 0; the entry stays Running and the
    // service is never asked.
    EXPECT_EQ(run(c), 0);
    EXPECT_EQ(entries(), std::vector<Value>{stage_entry()});
    EXPECT_TRUE(m_service->requests.empty());
}

TEST_F(StageExecutionTest, CommentGoesIntoAnAnnotationEntryASecondBefore) {
    // An array comment is joined with spaces, and func process_resume gives the annotation entry
    // the status "resume".
    Config& c = config(Value::array({"two", "words"}), "process_resume");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(c), std::nullopt);
    // The annotation entry must sit a second before the stage entry, so the run takes at least one
    // second of real time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(entries(),
              (std::vector<Value>{
                  {{"status", "resume"}, {"workflow_id", "wf-1"}, {"comment", "two words"}},
                  stage_entry("Succeeded")}));
}

TEST_F(StageExecutionTest, CommentOfARunIsKeptWithoutAStatusTheHistoryRefuses) {
    // For process_install the annotation keeps the comment and the workflow id but no status.
    Config& c = config("why", "process_install");
    EXPECT_EQ(run(c), std::nullopt);
    EXPECT_EQ(entries(), (std::vector<Value>{{{"workflow_id", "wf-1"}, {"comment", "why"}},
                                             stage_entry("Succeeded")}));
}

}  // namespace
}  // namespace vorl
