// Stage selection, status rules, the stage table, the summary and the stage
// history file.
#include "stages/stages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/errors.h"
#include "yaml/yaml.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

// The directory name carries the process id and the test name, so concurrent test processes and
// separate tests never share one. It is removed first in case an earlier run left it behind.
class StagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vorl-stages-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // These arguments give the summary's command line, "vorl -a x run".
        set_program_arguments({"vorl", "-a", "x", "run"});
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string file_text() const {
        std::ifstream in(dir / "stage_hist.yaml");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir;
};

// validate expects the run and skip options as Value arrays of stage names.
Value names(std::initializer_list<const char*> list) {
    Value array = Value::array();
    for (const char* name : list) {
        array.push_back(name);
    }
    return array;
}

// begin and end are a stage name or null, run and skip are lists, and selection is the expected
// run list in catalogue order.
struct SelectionCase {
    Value begin, end, run, skip;
    std::vector<std::string> selection;
};

// The cases cover these rules. A begin stage cuts off the stages before it; "deliver-product" is
// third in the catalogue, hence all.begin() + 2. A begin after the end gives nothing. Skipped
// stages are removed. A run list is put in catalogue order with its duplicates dropped. A stage
// both run and skipped is not run.
TEST_F(StagesTest, SelectionFollowsTheOptionsInCatalogueOrder) {
    const std::vector<std::string> all = Stages(stage_catalogue(), dir).get_list();
    const std::vector<SelectionCase> cases = {
        {nullptr, nullptr, Value::array(), Value::array(), all},
        {"deliver-product", nullptr, Value::array(), Value::array(),
         std::vector<std::string>(all.begin() + 2, all.end())},
        {nullptr,
         "deliver-product",
         Value::array(),
         Value::array(),
         {"process-media", "pre-install-check", "deliver-product"}},
        {"prepare-images",
         "deploy-product",
         Value::array(),
         Value::array(),
         {"prepare-images", "management-nodes-rollout", "deploy-product"}},
        {"deploy-product", "prepare-images", Value::array(), Value::array(), {}},
        {"process-media",
         nullptr,
         Value::array(),
         names({"pre-install-check", "update-kesh-config"}),
         {"process-media", "deliver-product", "update-fenric-config", "prepare-images",
          "management-nodes-rollout", "deploy-product", "post-install-service-check",
          "managed-nodes-rollout", "post-install-check"}},
        {nullptr,
         nullptr,
         names({"post-install-check", "process-media", "process-media"}),
         Value::array(),
         {"process-media", "post-install-check"}},
        {nullptr,
         nullptr,
         names({"deliver-product", "deploy-product"}),
         names({"deploy-product"}),
         {"deliver-product"}},
        {nullptr, nullptr, names({"deliver-product"}), names({"deliver-product"}), {}},
        {"", "", nullptr, nullptr, all},  // empty texts count as not given
    };
    // Each case gets a new Stages, and the history file is deleted after it because validate
    // records skipped stages there; otherwise a later case would start from an earlier case's
    // history.
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.begin.dump() + " " + c.end.dump() + " " + c.run.dump() + " " +
                     c.skip.dump());
        Stages stages(stage_catalogue(), dir);
        stages.validate(dir, c.begin, c.end, c.run, c.skip);
        EXPECT_EQ(stages.get_list(false), c.selection);
        EXPECT_EQ(stages.stages(), c.selection);
        fs::remove(dir / "stage_hist.yaml");
    }
}

// Each case is refused: a begin stage together with a run list, an unknown name in any option, or
// a run or skip option given as a string rather than a list. Each must end with an ExitRequest of
// status 1, and an accepted case adds a failure.
TEST_F(StagesTest, InvalidOptionsEndWithStatusOne) {
    struct Case {
        Value begin, end, run, skip;
    };
    const std::vector<Case> cases = {
        {"process-media", nullptr, names({"deliver-product"}), Value::array()},
        {"bogus", nullptr, Value::array(), Value::array()},
        {nullptr, "bogus", Value::array(), Value::array()},
        {nullptr, nullptr, names({"deliver-product", "bogus"}), Value::array()},
        {nullptr, nullptr, Value::array(), names({"bogus", "other"})},
        {nullptr, nullptr, "deliver-product", Value::array()},  // not a list
        {nullptr, nullptr, Value::array(), "deliver-product"},  // not a list
    };
    for (const Case& c : cases) {
        Stages stages(stage_catalogue(), dir);
        try {
            stages.validate(dir, c.begin, c.end, c.run, c.skip);
            ADD_FAILURE() << "accepted";
        } catch (const ExitRequest& request) {
            EXPECT_EQ(request.status, 1);
        }
    }
}

// The skip list is written to the history before the bad begin stage is rejected, unknown name
// included.
TEST_F(StagesTest, SkippedStagesAreRecordedEvenWhenValidationFails) {
    Stages stages(stage_catalogue(), dir);
    EXPECT_THROW(
        stages.validate(dir, "bogus", nullptr, Value::array(), names({"deliver-product", "nope"})),
        ExitRequest);
    Value file = yaml::load(file_text());
    EXPECT_EQ(file["status"]["deliver-product"],
              (Value{{"ran", "Skipped"}, {"succeeded", "Skipped"}, {"duration", "N/A"}}));
    // An unknown name is recorded too, after the catalogue's stages; the
    // stage table still lists the catalogue only.
    ASSERT_TRUE(file["status"].contains("nope"));
    // Catalogue stages keep catalogue order in the file, and the unknown name is appended last;
    // --end() reaches that last key.
    EXPECT_EQ(file["status"].items().begin().key(), "process-media");
    EXPECT_EQ((--file["status"].end()).key(), "nope");
    EXPECT_EQ(file["status"]["nope"]["ran"], "Skipped");
    EXPECT_EQ(stages.run_status("deliver-product"), "Skipped");
    EXPECT_EQ(stages.get(true, true).find("nope"), std::string::npos);
}

// run_status maps ran and succeeded as follows: true/true gives Succeeded, true/false gives
// Failed, and a non-boolean succeeded such as "odd" gives N/A. "Skipped" and "Paused" show as
// themselves. All-null fields, a stage with no entry and a name outside the catalogue all give
// N/A.
TEST_F(StagesTest, StatusRules) {
    Stages stages(stage_catalogue(), dir);
    StageHist& hist = stages.stage_hist();
    hist.update("process-media", true, true, "0:04:31");
    hist.update("pre-install-check", true, false, "0:00:02");
    hist.update("deliver-product", true, "odd", nullptr);
    hist.update("update-fenric-config", "Skipped", "Skipped", "N/A");
    hist.update("update-kesh-config", false, "Paused", "1:05:12");
    hist.update("prepare-images", nullptr, nullptr, nullptr);
    EXPECT_EQ(stages.run_status("process-media"), "Succeeded");
    EXPECT_EQ(stages.run_status("pre-install-check"), "Failed");
    EXPECT_EQ(stages.run_status("deliver-product"), "N/A");
    EXPECT_EQ(stages.run_status("update-fenric-config"), "Skipped");
    EXPECT_EQ(stages.run_status("update-kesh-config"), "Paused");
    EXPECT_EQ(stages.run_status("prepare-images"), "N/A");
    EXPECT_EQ(stages.run_status("deploy-product"), "N/A");
    EXPECT_EQ(stages.run_status("not-a-stage"), "N/A");

    // One record comes per catalogue stage, 11 in all. The ran column shows the run status
    // ("Paused") rather than the stored false.
    Value records = stages.get_stage_status("x");
    ASSERT_EQ(records.size(), 11u);
    EXPECT_EQ(records[4],
              (Value{{"stage", "update-kesh-config"},
                     {"description", "Update KESH configuration utilizing yorp bootprep"},
                     {"ran", "Paused"},
                     {"succeeded", "Paused"},
                     {"duration", "1:05:12"}}));
}

// The inner scope ends the first Stages before the file is read and a second instance loads it
// back.
TEST_F(StagesTest, HistoryFileExactFormAndDurationsReadBackAsText) {
    {
        Stages stages(stage_catalogue(), dir);
        stages.stage_hist().update("process-media", true, true, "1:05:12");
        stages.set_skipped({"deliver-product"});
        stages.set_paused("deploy-product");
        stages.set_summary("media_dir", "/media/x");
        stages.stage_hist().update("pre-install-check", true, true, "0:04:31");
    }
    const std::string text = file_text();
    // Entries follow catalogue order, not write order: pre-install-check, updated last, sits
    // before deliver-product. The first duration is written quoted and the second bare, yet both
    // read back as text.
    EXPECT_TRUE(
        text.starts_with("status:\n"
                         "  process-media:\n"
                         "    ran: true\n"
                         "    succeeded: true\n"
                         "    duration: '1:05:12'\n"
                         "  pre-install-check:\n"
                         "    ran: true\n"
                         "    succeeded: true\n"
                         "    duration: 0:04:31\n"
                         "  deliver-product:\n"
                         "    ran: Skipped\n"
                         "    succeeded: Skipped\n"
                         "    duration: N/A\n"))
        << text;
    // set_paused stores ran false, succeeded "Paused" and a null duration.
    EXPECT_NE(text.find("  deploy-product:\n"
                        "    ran: false\n"
                        "    succeeded: Paused\n"
                        "    duration: null\n"),
              std::string::npos);
    EXPECT_TRUE(
        text.ends_with("summary:\n"
                       "  command line: vorl -a x run\n"
                       "  media_dir: /media/x\n"))
        << text;

    Stages again(stage_catalogue(), dir);
    EXPECT_EQ(again.stage_hist().status()["process-media"]["duration"], "1:05:12");
    EXPECT_EQ(again.stage_hist().status()["pre-install-check"]["duration"], "0:04:31");
}

// A fresh Stages over the new file has an empty summary, while this instance also holds the
// command line. get_summary prints "Install Summary", then the command line, then the other keys
// with underscores turned to spaces ("media_dir" becomes "media dir"), and leaves out ran_stages.
TEST_F(StagesTest, SummaryText) {
    Stages stages(stage_catalogue(), dir);
    // The new file's summary is empty; `command line` was set in memory only.
    EXPECT_EQ(Stages(stage_catalogue(), dir).get_summary(true), "");
    stages.set_summary("activity", "x");
    stages.set_summary("media_dir", "/m");
    stages.set_summary("ran_stages", "old");
    EXPECT_EQ(stages.get_summary(),
              "Install Summary\ncommand line: vorl -a x run\nactivity: x\nmedia dir: /m");
}

// The stored "command line: old" gets the current command but keeps its place ahead of activity.
TEST_F(StagesTest, CommandLineReplacesItsEntryInPlace) {
    std::ofstream(dir / "stage_hist.yaml") << "status: {}\nsummary:\n  command line: old\n"
                                              "  activity: x\n";
    Stages stages(stage_catalogue(), dir);
    EXPECT_EQ(stages.get_summary(), "Install Summary\ncommand line: vorl -a x run\nactivity: x");
}

// Columns are as wide as their widest cell, cells are left-aligned and the table is framed by +/-
// rules. With default arguments get() shows only the stage column: '+', 28 dashes, '+' and a
// newline, 31 characters.
TEST_F(StagesTest, StageTableFramedAndLeftAligned) {
    Stages stages(stage_catalogue(), dir);
    stages.stage_hist().update("process-media", true, true, "0:04:31");
    const std::string table = stages.get(false, true);
    EXPECT_TRUE(
        table.starts_with("+----------------------------+-----------+----------+\n"
                          "| Stage                      | Status    | Duration |\n"
                          "+----------------------------+-----------+----------+\n"
                          "| process-media              | Succeeded | 0:04:31  |\n"
                          "| pre-install-check          | N/A       | N/A      |\n"))
        << table;
    EXPECT_TRUE(
        table.ends_with("| post-install-check         | N/A       | N/A      |\n"
                        "+----------------------------+-----------+----------+"));
    EXPECT_EQ(stages.get().substr(0, 31), "+----------------------------+\n");
}

// set_stages puts names in catalogue order and drops unknown ones. With start_at set, stages
// before it leave stages(), but beginStage and endStage still report the bounds of the requested
// set.
TEST_F(StagesTest, RunListStartsAtStartAt) {
    Stages stages(stage_catalogue(), dir);
    stages.set_stages({"deploy-product", "process-media", "not-a-stage"});
    EXPECT_EQ(stages.stages(), (std::vector<std::string>{"process-media", "deploy-product"}));
    Stages later(stage_catalogue(), dir);
    later.start_at = "deliver-product";
    later.set_stages({"process-media", "deploy-product"});
    EXPECT_EQ(later.stages(), (std::vector<std::string>{"deploy-product"}));
    EXPECT_EQ(later.beginStage(), "process-media");
    EXPECT_EQ(later.endStage(), "deploy-product");
}

// The contents are an unclosed flow list, a top-level list, a file with status but no summary, and
// one with summary but no status. Each makes the constructor throw Error and leaves the file byte
// for byte as it was.
TEST_F(StagesTest, UnusableHistoryIsReportedNotReplaced) {
    for (const char* content : {"status: [\n", "- a\n", "status: {}\n", "summary: {}\n"}) {
        std::ofstream(dir / "stage_hist.yaml") << content;
        EXPECT_THROW(Stages(stage_catalogue(), dir), Error) << content;
        EXPECT_EQ(file_text(), content);
    }
}

// When the file on disk has changed since the last write and no longer parses, the next update
// copies it to stage_hist.yaml.N, with N counting from 0. The file is then rewritten with the
// remembered entries plus the new one, so process-media survives.
TEST_F(StagesTest, HistoryDamagedDuringARunIsKeptBeforeItIsRewritten) {
    Stages stages(stage_catalogue(), dir);
    StageHist& hist = stages.stage_hist();
    hist.update("process-media", true, true, "0:00:10");
    // Damaged by hand (or by another program) while the run goes on; each
    // further damage gets the next number.
    const std::vector<std::string> damage = {"status: [\n", "just text\n"};
    for (std::size_t n = 0; n < damage.size(); ++n) {
        std::ofstream(dir / "stage_hist.yaml") << damage[n];
        // The next write must see a change of the file: a newer time or size.
        fs::last_write_time(dir / "stage_hist.yaml",
                            fs::last_write_time(dir / "stage_hist.yaml") + std::chrono::seconds(5));
        hist.update("pre-install-check", true, true, "0:00:20");
        const fs::path copy = dir / ("stage_hist.yaml." + std::to_string(n));
        ASSERT_TRUE(fs::exists(copy)) << copy;
        std::ifstream in(copy);
        std::stringstream kept;
        kept << in.rdbuf();
        EXPECT_EQ(kept.str(), damage[n]);
    }
    Value file = yaml::load(file_text());
    EXPECT_EQ(file["status"]["process-media"]["succeeded"], true);
    EXPECT_EQ(file["status"]["pre-install-check"]["succeeded"], true);
}

}  // namespace
}  // namespace vorl
