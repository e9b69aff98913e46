// Two writers of one activity's state files, as two vorl processes are (an
// annotation from a second terminal while a run records its stages): each
// change is made on the file as it is, so neither loses the other's entries.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "activity/activity.h"
#include "activity/activity_file.h"
#include "config/config.h"
#include "logging/install_logger.h"
#include "stages/stage_hist.h"
#include "support/read_file.h"
#include "yaml/yaml.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

// mkdtemp needs a writable array for its pattern. No logger is installed, unlike the stage
// execution tests.
class StateFilesConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::reset_for_tests();
        char pattern[] = "/tmp/vorl-state-files-XXXXXX";
        dir = mkdtemp(pattern);
        fs::create_directories(dir / "state");
        fs::create_directories(dir / "log");
        set_program_arguments({"vorl", "-a", "a1", "activity"});
    }
    void TearDown() override {
        logging::reset_for_tests();
        fs::remove_all(dir);
    }

    // Each call makes an independent Config. Two of them over the same state directory act as two
    // vorl processes writing the same files.
    std::unique_ptr<Config> config() const {
        auto made = std::make_unique<Config>();
        made->set_args(Value{{"activity", "a1"},
                             {"state_dir", (dir / "state").string()},
                             {"log_dir", (dir / "log").string()},
                             {"dryrun", false},
                             {"func", "process_activity"}});
        return made;
    }

    // Reads the activity file directly, so the result does not depend on the memory of any
    // Activity.
    Value states_on_disk() const {
        ActivityFileContent content = parse_activity_file(
            *read_file(dir / "state" / "activity_dict.yaml"), "activity_dict.yaml");
        return content.states;
    }

    // Builds a request for a new paused entry keyed by the given timestamp.
    static Value annotation(const std::string& time, const std::string& comment) {
        return Value{
            {"timestamp", time}, {"create", true}, {"state", "paused"}, {"comment", comment}};
    }

    fs::path dir;
};

// The writes alternate between two Activity objects, and each must find the other's entries on
// disk before adding its own.
TEST_F(StateFilesConcurrencyTest, TwoActivitiesKeepEachOthersEntries) {
    std::unique_ptr<Config> run = config();
    std::unique_ptr<Config> terminal = config();
    Activity& first = run->activity();
    Activity& second = terminal->activity();

    first.state(annotation("2026-01-01t10:00:00", "run 1"));
    second.state(annotation("2026-01-01t10:00:01", "terminal 1"));
    first.state(annotation("2026-01-01t10:00:02", "run 2"));
    // Amending an entry the other process made keeps its fields.
    second.state(Value{{"timestamp", "2026-01-01t10:00:02"}, {"status", "Succeeded"}});

    const Value states = states_on_disk();
    ASSERT_EQ(states.size(), 3u) << states.dump();
    EXPECT_EQ(states["2026-01-01t10:00:00"]["comment"], "run 1");
    EXPECT_EQ(states["2026-01-01t10:00:01"]["comment"], "terminal 1");
    EXPECT_EQ(states["2026-01-01t10:00:02"]["comment"], "run 2");
    EXPECT_EQ(states["2026-01-01t10:00:02"]["status"], "Succeeded");
    // Each process's memory is the file as of its own last change.
    EXPECT_EQ(first.history().size(), 3u);
    // first last read the file before second added the status, so its copy of that entry still has
    // a null status.
    EXPECT_TRUE(first.history().find("2026-01-01t10:00:02")->at("status").is_null());
    EXPECT_EQ(second.history().find("2026-01-01t10:00:02")->at("status"), "Succeeded");
}

TEST_F(StateFilesConcurrencyTest, ARefusedRequestChangesNothingOnDisk) {
    std::unique_ptr<Config> run = config();
    run->activity().state(annotation("2026-01-01t10:00:00", "kept"));
    const std::string before = *read_file(dir / "state" / "activity_dict.yaml");
    // A request with only a timestamp is refused with StateError, and the file stays byte for byte
    // as before.
    EXPECT_THROW(run->activity().state(Value{{"timestamp", "2026-01-01t11:00:00"}}), StateError);
    EXPECT_EQ(*read_file(dir / "state" / "activity_dict.yaml"), before);
}

// Timestamps differ by day (process + 1) and minute (i), so the 80 keys are distinct and any lost
// write shows as a smaller count.
TEST_F(StateFilesConcurrencyTest, ForkedProcessesLoseNoAnnotation) {
    // Two processes, each adding 40 entries as fast as it can.
    std::unique_ptr<Config> made = config();
    made->activity();  // the file exists before the race
    made.reset();
    std::vector<pid_t> children;
    for (int process = 0; process < 2; ++process) {
        const pid_t child = ::fork();
        // In the child, any exception becomes exit status 1. _exit leaves without running atexit
        // handlers or static destructors copied from the test process.
        if (child == 0) {
            int status = 0;
            try {
                std::unique_ptr<Config> own = config();
                for (int i = 0; i < 40; ++i) {
                    own->activity().state(
                        annotation(fmt::format("2026-01-0{}t10:{:02}:00", process + 1, i), "x"));
                }
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    // Each child must exit normally with status 0; otherwise one of its writes failed.
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(states_on_disk().size(), 80u);
}

// Two StageHist objects over one directory interleave stage updates and summary keys. The file
// must hold all five changes, with stages in the order of the list given to the constructor even
// though deliver-product was written before process-media.
TEST_F(StateFilesConcurrencyTest, TwoStageHistoriesKeepEachOthersEntriesAndSummaries) {
    const std::vector<std::string> stages = {"process-media", "deliver-product", "deploy-product"};
    StageHist run(dir / "state", stages);
    StageHist other(dir / "state", stages);

    run.set_summary("activity", "a1");
    other.update("deliver-product", "Skipped", "Skipped", "N/A");
    run.update("process-media", true, true, "0:04:31");
    other.set_summary("media_dir", "/m");
    other.update("deploy-product", false, "Paused", "0:01:00");

    const Value file = yaml::load(*read_file(dir / "state" / "stage_hist.yaml"));
    EXPECT_EQ(file["status"]["process-media"]["succeeded"], true);
    EXPECT_EQ(file["status"]["deliver-product"]["ran"], "Skipped");
    EXPECT_EQ(file["status"]["deploy-product"]["succeeded"], "Paused");
    EXPECT_EQ(file["summary"]["activity"], "a1");
    EXPECT_EQ(file["summary"]["media_dir"], "/m");
    // The file keeps its order: the catalogue's.
    std::vector<std::string> order;
    for (const auto& [stage, entry] : file["status"].items()) {
        order.push_back(stage);
    }
    EXPECT_EQ(order, stages);
}

}  // namespace
}  // namespace vorl
