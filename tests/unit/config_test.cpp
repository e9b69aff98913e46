// The run configuration: hand-over of the argument map, the media base
// directory discovered through the runner, free space; and the input file's
// record of the parser's sections.
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/commands.h"
#include "cli/config_file.h"
#include "config/errors.h"
#include "runner/fake_cmd_interface.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory and a FakeCmdInterface installed in CmdMgr. runner keeps a raw
// pointer for the test to script replies and read the calls it recorded. TearDown puts the
// previous interface back.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep concurrent test processes and different tests out of each
        // other's directories.
        dir = fs::temp_directory_path() /
              ("vorl-config-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes leftovers from an earlier run with the same pid and name, so checks such as
        // "base was not created" start from nothing.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // get() is taken before the move, because after the move only CmdMgr owns the fake. The
        // pointer stays usable until TearDown swaps the previous interface back.
        auto fake = std::make_unique<FakeCmdInterface>();
        runner = fake.get();
        previous = CmdMgr::replace_for_tests(std::move(fake));
    }
    void TearDown() override {
        CmdMgr::replace_for_tests(std::move(previous));
        fs::remove_all(dir);
    }

    // Builds an argument map shaped like parsed arguments. base_dir points into the test
    // directory, and state_dir and log_dir are null so that Config has to fill them in.
    Value args(Value activity) {
        return Value{{"activity", std::move(activity)},
                     {"base_dir", (dir / "base").string()},
                     {"state_dir", nullptr},
                     {"log_dir", nullptr},
                     {"dryrun", false}};
    }

    fs::path dir;
    FakeCmdInterface* runner = nullptr;
    std::unique_ptr<CmdInterface> previous;
};

// The timestamp must be exactly 14 characters, all of them decimal digits.
TEST_F(ConfigTest, TimestampIsFourteenDigits) {
    Config config;
    ASSERT_EQ(config.timestamp().size(), 14u);
    EXPECT_EQ(config.timestamp().find_first_not_of("0123456789"), std::string::npos);
}

// Both a null and an empty activity throw UndefinedActivity. The Config is left partly set up,
// with no dictionary file and the arguments unchanged, and no base directory is created, so the
// activity check comes before any directory work.
TEST_F(ConfigTest, HandOverWithoutActivityIsPartial) {
    for (Value activity : {Value(nullptr), Value("")}) {
        Config config;
        EXPECT_TRUE(config.activity_dict_file().empty());
        EXPECT_THROW(config.set_args(args(activity)), UndefinedActivity) << args(activity).dump();
        EXPECT_TRUE(config.partial_init());
        EXPECT_TRUE(config.activity_dict_file().empty());
        EXPECT_EQ(config.args()["state_dir"], nullptr);  // kept as parsed
        EXPECT_FALSE(fs::exists(dir / "base"));
    }
}

// Null directories default to base/state and base/log and are created. The activity dictionary
// lives in the state directory, and logdir adds the 14-digit timestamp under log_dir.
TEST_F(ConfigTest, HandOverFillsInAndCreatesDefaultDirectories) {
    Config config;
    config.set_args(args("x"));
    EXPECT_FALSE(config.partial_init());
    EXPECT_EQ(config.args()["state_dir"], (dir / "base/state").string());
    EXPECT_EQ(config.args()["log_dir"], (dir / "base/log").string());
    EXPECT_TRUE(fs::is_directory(dir / "base/state"));
    EXPECT_TRUE(fs::is_directory(dir / "base/log"));
    EXPECT_EQ(config.activity_dict_file(), dir / "base/state/activity_dict.yaml");
    EXPECT_EQ(config.logdir(), dir / "base/log" / config.timestamp());
}

// A numeric activity is kept as text, so 42 is read back as "42".
TEST_F(ConfigTest, ActivityGivenAsNumberBecomesText) {
    Config config;
    config.set_args(args(42));
    EXPECT_EQ(config.args()["activity"], "42");
}

// Directories given explicitly but missing make set_args request exit status 1, and they are not
// created. ADD_FAILURE runs only if set_args returns normally.
TEST_F(ConfigTest, GivenDirectoriesAreNeverCreated) {
    Config config;
    Value given = args("x");
    given["state_dir"] = (dir / "missing-state").string();
    given["log_dir"] = (dir / "missing-log").string();
    try {
        config.set_args(given);
        ADD_FAILURE() << "accepted";
    } catch (const ExitRequest& request) {
        EXPECT_EQ(request.status, 1);
    }
    EXPECT_FALSE(fs::exists(dir / "missing-state"));
    EXPECT_FALSE(fs::exists(dir / "missing-log"));
}

// A canned runner reply that carries stdout_text, with every other field empty or zero.
RunOutput answer(const std::string& stdout_text) {
    return RunOutput{"", {}, 0, stdout_text, ""};
}

// The first MEDIA_DIR_BASE entry in env wins, so "/srv/media" is used and "/second" is ignored.
// Asking twice still makes one runner call, because the value is kept after it is first
// discovered. The exact kubectl command is checked as well.
TEST_F(ConfigTest, MediaBaseDirectoryFromTheDeployment) {
    const std::string deployment = R"({"spec":{"template":{"spec":{"containers":[
        {"env":[{"name":"OTHER","value":"/no"},{"name":"MEDIA_DIR_BASE","value":"/srv/media"},
                {"name":"MEDIA_DIR_BASE","value":"/second"}]}]}}}})";
    runner->responder = [&](const FakeCmdInterface::Call&) { return answer(deployment); };
    Config config;
    config.set_args(args("x"));
    EXPECT_EQ(config.media_base_dir(), "/srv/media");
    EXPECT_EQ(config.media_base_dir(), "/srv/media");
    ASSERT_EQ(runner->calls.size(), 1u);  // discovered once
    EXPECT_EQ(runner->calls[0].cmd, "kubectl get deployment/dovra-orbo -n argo -o json");
}

// Text that is not JSON, a missing container template, an empty env, an empty value and a failing
// runner all fall back to the same fixed directory.
TEST_F(ConfigTest, MediaBaseDirectoryFallsBack) {
    const std::vector<std::function<RunOutput()>> answers = {
        [] { return answer("not json"); },
        [] { return answer(R"({"spec":{}})"); },
        [] { return answer(R"({"spec":{"template":{"spec":{"containers":[{"env":[]}]}}}})"); },
        [] {
            return answer(R"({"spec":{"template":{"spec":{"containers":[
                {"env":[{"name":"MEDIA_DIR_BASE","value":""}]}]}}}})");
        },
        []() -> RunOutput { throw RunException("failed", "kubectl", {"kubectl"}, 1, "", "no"); },
    };
    for (const auto& respond : answers) {
        // respond refers to the current element of answers, which lives longer than this
        // responder; the responder is replaced on the next pass.
        runner->responder = [&](const FakeCmdInterface::Call&) { return respond(); };
        Config config;
        config.set_args(args("x"));
        EXPECT_EQ(config.media_base_dir(), "/etc/dovra/upgrade/mirel");
    }
}

// With dryrun set, the runner is never called, the fixed directory is used, and the connection is
// marked as dryrun.
TEST_F(ConfigTest, DryRunDoesNotAskTheCluster) {
    Config config;
    Value dry = args("x");
    dry["dryrun"] = true;
    config.set_args(dry);
    EXPECT_EQ(config.media_base_dir(), "/etc/dovra/upgrade/mirel");
    EXPECT_TRUE(runner->calls.empty());
    EXPECT_TRUE(config.connection().dryrun);
}

// An existing directory gives a free-space percentage in (0, 100], and a path that does not exist
// gives nullopt.
TEST_F(ConfigTest, FreeSpaceIsAPercentage) {
    runner->responder = [&](const FakeCmdInterface::Call&) {
        return answer(R"({"spec":{"template":{"spec":{"containers":[{"env":[
            {"name":"MEDIA_DIR_BASE","value":")" +
                      dir.string() + R"("}]}]}}}})");
    };
    Config config;
    config.set_args(args("x"));
    std::optional<double> free = config.rbd_mount_free_space();
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0.0);
    EXPECT_LE(*free, 100.0);

    runner->responder = [&](const FakeCmdInterface::Call&) {
        return answer(R"({"spec":{"template":{"spec":{"containers":[{"env":[
            {"name":"MEDIA_DIR_BASE","value":"/no/such/place"}]}]}}}})");
    };
    // A separate Config is used because the first one already holds its discovered directory, as
    // the single call in MediaBaseDirectoryFromTheDeployment shows.
    Config elsewhere;
    elsewhere.set_args(args("x"));
    EXPECT_FALSE(elsewhere.rbd_mount_free_space().has_value());
}

// The sections are "global" plus one per command, named after that command's first name.
// choice_map maps handler names to those section names, and choice_alias maps further names such
// as "ls" to them.
TEST(ConfigFileSections, NamedAfterTheFirstNameOfEachHandler) {
    cli::Parser parser = cli::build_parser("vorl");
    cli::ConfigFile file;
    file.load_parser_defaults(parser);
    std::vector<std::string> sections;
    for (const auto& [name, section] : file.all_parser_options().items()) {
        sections.push_back(name);
    }
    EXPECT_EQ(sections,
              (std::vector<std::string>{"global", "abort", "activity", "la", "list-stages",
                                        "restart", "resume", "run", "workflow"}));
    EXPECT_EQ(file.choice_map().at("process_list_activity"), "la");
    EXPECT_EQ(file.choice_map().at("process_list"), "list-stages");
    EXPECT_EQ(file.choice_alias(), (std::map<std::string, std::string>{{"list-activities", "la"},
                                                                       {"ls", "list-stages"}}));
    // Declared defaults: the positional comment is no value here.
    EXPECT_EQ(file.all_parser_options()["resume"], (Value{{"bootprep_config_managed", nullptr},
                                                          {"bootprep_config_management", nullptr},
                                                          {"bootprep_config_dir", nullptr},
                                                          {"recipe_vars", nullptr},
                                                          {"site_vars", false},
                                                          {"mask_recipe_prods", nullptr},
                                                          {"comment", nullptr}}));
    // input_file defaults to null, and help is no option with a default, so it is left out of
    // global.
    EXPECT_EQ(file.all_parser_options()["global"]["input_file"], nullptr);
    EXPECT_FALSE(file.all_parser_options()["global"].contains("help"));
}

}  // namespace
}  // namespace vorl
