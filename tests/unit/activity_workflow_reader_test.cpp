/*
 * Tests reading a workflow object with kubectl through FakeCmdInterface, whose responder returns
 * output or throws run errors. read_workflow_status reduces the YAML to a phase and a finish time.
 * read_workflow returns nothing when the command fails and lets YAML errors through, while
 * try_read_workflow turns every failure into a cause and a not-found flag. WorkflowReadRetry takes
 * a stream of such reads at times given by an injected clock. It logs a warning for a spell of
 * failures that lasts a minute and throws WorkflowLost once not-found or failing reads go on too
 * long; the fixture reads warnings back from the install log.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "activity/workflow_reader.h"
#include "logging/install_logger.h"
#include "runner/fake_cmd_interface.h"
#include "yaml/yaml.h"

namespace vorl {
namespace {

// Builds a successful answer: exit status zero and `out` as the command's output.
RunOutput answer(const std::string& cmd, const std::string& out) {
    return RunOutput{cmd, {}, 0, out, ""};
}

// Reading changes nothing in the cluster, so the command must run even with dryrun set.
TEST(WorkflowReader, ReadsThroughRunEvenInADryRun) {
    FakeCmdInterface runner;
    runner.dryrun = true;
    runner.responder = [](const FakeCmdInterface::Call& call) {
        return answer(call.cmd,
                      "metadata:\n"
                      "  labels:\n"
                      "    workflows.argoproj.io/phase: Running\n"
                      "status:\n"
                      "  finishedAt: null\n");
    };
    const WorkflowStatus status = read_workflow_status(runner, "w1");
    ASSERT_EQ(runner.calls.size(), 1u);
    // The exact command line is fixed: namespace argo, the Workflow resource named after the id,
    // YAML output.
    EXPECT_EQ(runner.calls[0].cmd, "kubectl -n argo get Workflow/w1 -o yaml");
    EXPECT_EQ(status.phase, "Running");
    EXPECT_EQ(status.finished_at, std::nullopt);
}

TEST(WorkflowReader, StatusKeepsWhatWasReadBeforeTheFirstMissingPiece) {
    struct Case {
        const char* output;
        const char* phase;
        std::optional<std::string> finished;
    };
    // The phase is read from the metadata label and the finish time from status. Where the label
    // is missing, the phase is Unknown and finishedAt is not read even when it is there; output
    // that is empty, not a mapping or not YAML also gives Unknown.
    const std::vector<Case> cases = {
        {"metadata:\n  labels:\n    workflows.argoproj.io/phase: Succeeded\n"
         "status:\n  finishedAt: '2023-06-01T10:14:20Z'\n",
         "Succeeded", "2023-06-01T10:14:20Z"},
        // Timestamps stay text when unquoted too.
        {"metadata:\n  labels:\n    workflows.argoproj.io/phase: Failed\n"
         "status:\n  finishedAt: 2023-06-01T10:14:20Z\n",
         "Failed", "2023-06-01T10:14:20Z"},
        {"metadata:\n  labels:\n    workflows.argoproj.io/phase: Error\n", "Error", std::nullopt},
        {"metadata:\n  labels: {}\nstatus:\n  finishedAt: '2023-06-01T10:14:20Z'\n", "Unknown",
         std::nullopt},
        {"metadata: {}\n", "Unknown", std::nullopt},
        {"", "Unknown", std::nullopt},
        {"- a list\n", "Unknown", std::nullopt},
        {"metadata: [\n", "Unknown", std::nullopt},  // not YAML
    };
    for (const Case& c : cases) {
        FakeCmdInterface runner;
        // The responder refers to the current case by reference, and each loop pass makes its own
        // runner.
        runner.responder = [&](const FakeCmdInterface::Call& call) {
            return answer(call.cmd, c.output);
        };
        const WorkflowStatus status = read_workflow_status(runner, "w");
        EXPECT_EQ(status.phase, c.phase) << c.output;
        EXPECT_EQ(status.finished_at, c.finished) << c.output;
    }
}

TEST(WorkflowReader, FailingCommandGivesNothingAndUnknown) {
    FakeCmdInterface runner;
    runner.responder = [](const FakeCmdInterface::Call& call) -> RunOutput {
        throw RunException("Error from server (NotFound)", call.cmd, {}, 1, "", "NotFound");
    };
    // A failing command gives no object from read_workflow, and Unknown with no finish time from
    // read_workflow_status.
    EXPECT_EQ(read_workflow(runner, "nosuch"), std::nullopt);
    const WorkflowStatus status = read_workflow_status(runner, "nosuch");
    EXPECT_EQ(status.phase, "Unknown");
    EXPECT_EQ(status.finished_at, std::nullopt);
}

TEST(WorkflowReader, OutputThatIsNotYamlReachesTheCaller) {
    FakeCmdInterface runner;
    runner.responder = [](const FakeCmdInterface::Call& call) {
        return answer(call.cmd, "metadata: [\n");
    };
    // Unlike read_workflow_status, read_workflow does not absorb a YAML parse error; the caller
    // has to handle it.
    EXPECT_THROW(read_workflow(runner, "w"), yaml::ParseError);
}

TEST(WorkflowReader, TryReadSaysWhyAndWhetherTheWorkflowIsGone) {
    struct Case {
        std::function<RunOutput(const FakeCmdInterface::Call&)> respond;
        bool read;
        bool not_found;
        const char* cause;
    };
    // Traces: on a NotFound failure, the cause is the "Error from server" line of the error
    // output, with the warning line before it dropped. Other server errors keep their line but are
    // not not_found. With empty error output, or on a timeout, the cause is the exception's
    // message.
    const std::vector<Case> cases = {
        {[](const FakeCmdInterface::Call& call) { return answer(call.cmd, "metadata: {}\n"); },
         true, false, ""},
        {[](const FakeCmdInterface::Call& call) -> RunOutput {
             throw RunException("kubectl returned non-zero exit status: 1", call.cmd, {}, 1, "",
                                "W1217 a warning first\nError from server (NotFound): "
                                "workflows.argoproj.io \"w\" not found\n");
         },
         false, true, "Error from server (NotFound): workflows.argoproj.io \"w\" not found"},
        {[](const FakeCmdInterface::Call& call) -> RunOutput {
             throw RunException("kubectl returned non-zero exit status: 1", call.cmd, {}, 1, "",
                                "Error from server (InternalError): an error on the server");
         },
         false, false, "Error from server (InternalError): an error on the server"},
        {[](const FakeCmdInterface::Call& call) -> RunOutput {
             throw RunException("kubectl returned non-zero exit status: 1", call.cmd, {}, 1, "",
                                "");
         },
         false, false, "kubectl returned non-zero exit status: 1"},
        {[](const FakeCmdInterface::Call& call) -> RunOutput {
             throw RunTimeoutError("kubectl execution time exceeded 10 seconds", call.cmd, {}, "",
                                   "");
         },
         false, false, "kubectl execution time exceeded 10 seconds"},
    };
    for (const Case& c : cases) {
        FakeCmdInterface runner;
        runner.responder = c.respond;
        const WorkflowRead read = try_read_workflow(runner, "w");
        EXPECT_EQ(read.object.has_value(), c.read) << c.cause;
        EXPECT_EQ(read.not_found, c.not_found) << c.cause;
        EXPECT_EQ(read.cause, c.cause);
    }
    // Output that is not YAML is a failed read, not an error.
    FakeCmdInterface runner;
    runner.responder = [](const FakeCmdInterface::Call& call) {
        return answer(call.cmd, "metadata: [\n");
    };
    const WorkflowRead read = try_read_workflow(runner, "w");
    EXPECT_FALSE(read.object);
    EXPECT_FALSE(read.not_found);
    EXPECT_FALSE(read.cause.empty());
}

// Plays reads against a clock of its own and reads back the warnings.
class WorkflowReadRetryTest : public ::testing::Test {
protected:
    // Logging is reset and pointed at a fresh temporary directory, so each test sees only its own
    // warnings in the log file.
    void SetUp() override {
        logging::reset_for_tests();
        logging::shorten_log_status();
        char pattern[] = "/tmp/vorl-read-retry-XXXXXX";
        m_dir = mkdtemp(pattern);
        logging::install_logger_file_init(m_dir, "20260101000000", false);
    }
    void TearDown() override {
        logging::reset_for_tests();
        std::filesystem::remove_all(m_dir);
    }

    // Default limits, with a clock that returns m_now, so each read happens at whatever second
    // read_at has set.
    WorkflowReadRetry retry() {
        return WorkflowReadRetry("wf-1", "a1", WorkflowReadRetry::Limits{},
                                 [this] { return m_now; });
    }

    // The read at second `at`; the message of WorkflowLost when it ends the patience.
    std::optional<std::string> read_at(WorkflowReadRetry& r, int at, const WorkflowRead& read) {
        // Times are seconds counted from the clock's epoch.
        m_now = WorkflowReadRetry::Clock::time_point(std::chrono::seconds(at));
        try {
            r.record(read);
        } catch (const WorkflowLost& lost) {
            return lost.what();
        }
        return std::nullopt;
    }

    std::vector<std::string> warnings() {
        std::ifstream in(m_dir / "20260101000000" / "install.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // Only warning lines are kept, cut from "WARN " onward so the line prefix does not
            // enter the comparison.
            if (line.find(" WARN ") != std::string::npos) {
                out.push_back(line.substr(line.find("WARN ")));
            }
        }
        return out;
    }

    std::filesystem::path m_dir;
    WorkflowReadRetry::Clock::time_point m_now;
};

// A successful read, a not-found failure and some other failure, as try_read_workflow would report
// them.
const WorkflowRead OK{Value::object(), false, ""};
const WorkflowRead GONE{std::nullopt, true, "Error from server (NotFound): not found"};
const WorkflowRead FAILING{std::nullopt, false, "Error from server (InternalError): boom"};

// The not-found spell starts at the first GONE read at second 10 and reaches five minutes exactly
// at 310; every earlier read passes.
TEST_F(WorkflowReadRetryTest, NotFoundForFiveMinutesInARowEndsIt) {
    WorkflowReadRetry r = retry();
    EXPECT_EQ(read_at(r, 0, OK), std::nullopt);
    for (int second = 10; second < 310; ++second) {
        ASSERT_EQ(read_at(r, second, GONE), std::nullopt) << second;
    }
    const std::optional<std::string> lost = read_at(r, 310, GONE);
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost,
              "Workflow wf-1 has not been found for 5 minutes (Error from server (NotFound): not "
              "found). It was deleted, or the cluster lost it, so vorl stops following activity "
              "a1 here. See what the cluster has with 'kubectl -n argo get workflows', then "
              "follow the activity again with 'vorl -a a1 resume'.");
    // One warning, after a minute, with the cause.
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "WARN Workflow wf-1 could not be read for 1 minute (Error from "
                              "server (NotFound): not found). Still trying."});
}

// FAILING falls at seconds 199, 399, 599 and 799, so no not-found spell lasts five minutes. Every
// read from second 0 fails, though, so the fifteen-minute limit is reached at 900.
TEST_F(WorkflowReadRetryTest, OtherFailuresBreakTheNotFoundSpellButCountAsFailing) {
    WorkflowReadRetry r = retry();
    // Not found and server errors by turns: never five minutes of not found in
    // a row, but fifteen minutes of failing reads.
    for (int second = 0; second < 900; ++second) {
        ASSERT_EQ(read_at(r, second, second % 200 == 199 ? FAILING : GONE), std::nullopt) << second;
    }
    const std::optional<std::string> lost = read_at(r, 900, FAILING);
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost,
              "Workflow wf-1 could not be read for 15 minutes (Error from server (InternalError): "
              "boom), so vorl stops following activity a1 here. Check that kubectl reaches the "
              "cluster ('kubectl -n argo get Workflow/wf-1'), then follow the activity again "
              "with 'vorl -a a1 resume'.");
}

// Each round has 299 seconds of GONE followed by OK, so no round reaches five minutes. Each
// round's spell passes one minute, giving one warning per round.
TEST_F(WorkflowReadRetryTest, AReadThatWorksStartsTheCountAgain) {
    WorkflowReadRetry r = retry();
    for (int round = 0; round < 3; ++round) {
        const int start = round * 1000;
        for (int second = start; second < start + 299; ++second) {
            ASSERT_EQ(read_at(r, second, GONE), std::nullopt) << second;
        }
        EXPECT_EQ(read_at(r, start + 299, OK), std::nullopt);
    }
    // A warning for each spell of failures that lasted a minute.
    EXPECT_EQ(warnings().size(), 3u);
    // Failures spanning only 49 seconds stay under a minute, so no fourth warning appears.
    for (int second = 5000; second < 5050; ++second) {
        ASSERT_EQ(read_at(r, second, FAILING), std::nullopt);
    }
    EXPECT_EQ(warnings().size(), 3u);
}

// Whole minutes are spoken as minutes, singular at one; 90 seconds is not a whole number of
// minutes, so it stays in seconds.
TEST(WorkflowReader, SpokenDurations) {
    EXPECT_EQ(spoken_duration(std::chrono::seconds(300)), "5 minutes");
    EXPECT_EQ(spoken_duration(std::chrono::seconds(60)), "1 minute");
    EXPECT_EQ(spoken_duration(std::chrono::seconds(90)), "90 seconds");
    EXPECT_EQ(spoken_duration(std::chrono::seconds(1)), "1 second");
}

}  // namespace
}  // namespace vorl
