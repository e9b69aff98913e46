#include <gtest/gtest.h>

#include "activity/workflow_reader.h"
#include "runner/fake_cmd_interface.h"
#include "yaml/yaml.h"

namespace vorl {
namespace {

RunOutput answer(const std::string& cmd, const std::string& out) {
    return RunOutput{cmd, {}, 0, out, ""};
}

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
    EXPECT_THROW(read_workflow(runner, "w"), yaml::ParseError);
}

}  // namespace
}  // namespace vorl
