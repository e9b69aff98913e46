// Stage estimates: the median of the latest successful runs in the stage
// histories of the activities kept side by side, and the `Usual` column.
#include "stages/stage_estimates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "stages/stages.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class StageEstimatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("vorl-estimates-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        set_program_arguments({"vorl", "-a", "x", "ls"});
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes <root>/<activity>/state/stage_hist.yaml with `status` entries
    // and dates it `age` seconds back, so that the order of runs is known.
    fs::path history(const std::string& activity, const std::string& status, int age) {
        const fs::path dir = root / activity / "state";
        fs::create_directories(dir);
        const fs::path path = dir / "stage_hist.yaml";
        std::ofstream(path) << "status:\n" << status << "summary: {}\n";
        fs::last_write_time(path, fs::file_time_type::clock::now() - seconds(age));
        return path;
    }

    static std::string succeeded(const std::string& stage, const std::string& duration) {
        return "  " + stage + ":\n    ran: true\n    succeeded: true\n    duration: " + duration +
               "\n";
    }

    StageEstimates estimates_of(const std::string& own) {
        return estimate_stages(
            stage_histories(root / own, root / own / "state" / "stage_hist.yaml"));
    }

    fs::path root;
};

TEST(StageEstimates, DurationTexts) {
    EXPECT_EQ(parse_duration("0:00:07"), seconds(7));
    EXPECT_EQ(parse_duration("1:05:12"), seconds(3912));
    EXPECT_EQ(parse_duration("1 day, 2:03:04"), seconds(93784));
    EXPECT_EQ(parse_duration("3 days, 0:00:05"), seconds(259205));
    for (const char* bad : {"N/A", "Unknown", "", "1:5:12", "1:05", ":05:12", "1:65:00",
                            "2 weeks, 0:00:01", "x:00:00", "-1:00:00"}) {
        EXPECT_EQ(parse_duration(bad), std::nullopt) << bad;
    }
}

TEST(StageEstimates, MedianOfOddAndEvenCounts) {
    EXPECT_EQ(median_duration({}), std::nullopt);
    EXPECT_EQ(median_duration({seconds(9)}), seconds(9));
    EXPECT_EQ(median_duration({seconds(30), seconds(10), seconds(20)}), seconds(20));
    // The mean of the middle two, rounded down.
    EXPECT_EQ(median_duration({seconds(10), seconds(40), seconds(21), seconds(100)}), seconds(30));
}

TEST_F(StageEstimatesTest, MedianOfTheLatestFiveSuccessfulRunsAcrossActivities) {
    // Seven activities ran deploy-product; the two oldest took far longer and
    // fall out of the latest five.
    const int minutes[] = {10, 12, 11, 30, 13, 90, 95};
    for (int i = 0; i < 7; ++i) {
        history("a" + std::to_string(i),
                succeeded("deploy-product", "'0:" + std::to_string(minutes[i]) + ":00'"),
                100 * (i + 1));
    }
    const StageEstimates estimates = estimates_of("a0");
    ASSERT_EQ(estimates.count("deploy-product"), 1U);
    EXPECT_EQ(estimates.at("deploy-product"), seconds(12 * 60));  // of 10, 12, 11, 30, 13
    EXPECT_EQ(estimates.size(), 1U);
}

TEST_F(StageEstimatesTest, FailedPausedAndSkippedRunsAreLeftOut) {
    history("own",
            succeeded("prepare-images", "'0:10:00'") +
                "  deploy-product:\n    ran: true\n    succeeded: false\n    duration: "
                "'9:00:00'\n"
                "  deliver-product:\n    ran: false\n    succeeded: Paused\n    duration: "
                "'8:00:00'\n"
                "  process-media:\n    ran: Skipped\n    succeeded: Skipped\n    duration: N/A\n",
            10);
    history("other", succeeded("prepare-images", "'0:20:00'") + succeeded("deploy-product", "N/A"),
            20);
    const StageEstimates estimates = estimates_of("own");
    // Fewer than five runs: the median of those there are.
    EXPECT_EQ(estimates, (StageEstimates{{"prepare-images", seconds(15 * 60)}}));
}

TEST_F(StageEstimatesTest, UnquotedDurationsAndBrokenHistories) {
    // An unquoted 1:05:12 reads as a number of seconds in YAML 1.1.
    history("a", succeeded("deploy-product", "1:05:12"), 10);
    history("b", "  deploy-product: [unclosed\n", 20);
    history("c", "", 30);
    fs::create_directories(root / "not-an-activity");
    std::ofstream(root / "stray-file") << "x";
    EXPECT_EQ(estimates_of("a"), (StageEstimates{{"deploy-product", seconds(3912)}}));
    // An activity without a history yet learns from the others.
    EXPECT_EQ(estimates_of("new"), (StageEstimates{{"deploy-product", seconds(3912)}}));
}

TEST_F(StageEstimatesTest, UsualColumnOnlyWithAnEstimate) {
    history("other", succeeded("deploy-product", "'0:12:03'"), 10);
    fs::create_directories(root / "own" / "state");
    Stages own(stage_catalogue(), root / "own" / "state");
    const std::string before = own.get(true, true);
    EXPECT_EQ(before.find("Usual"), std::string::npos);
    own.estimates(root / "own");
    const std::string table = own.get(true, true);
    EXPECT_NE(table.find("| Usual   |"), std::string::npos) << table;
    EXPECT_NE(table.find("| N/A      | 0:12:03 |"), std::string::npos) << table;
    // Without the status columns there is no Usual column either.
    EXPECT_EQ(own.get(true, false).find("Usual"), std::string::npos);

    fs::create_directories(root / "alone" / "base" / "state");
    Stages alone(stage_catalogue(), root / "alone" / "base" / "state");
    alone.estimates(root / "alone" / "base");
    EXPECT_EQ(alone.get(true, true), before);
}

}  // namespace
}  // namespace vorl
