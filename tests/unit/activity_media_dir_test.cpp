/*
 * Tests how an activity resolves its media directory, and when check_media_dir refuses one. The
 * fixture builds a temporary tree for each test with state, log and media base directories. It
 * swaps in a fake command interface whose every call answers with a deployment document naming
 * that base in MEDIA_DIR_BASE, and TearDown puts the previous interface back. make_config builds a
 * Config for activity a1 with a chosen media_dir argument and func. write_history leaves a saved
 * history whose entry records a media_dir.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "activity/activity.h"
#include "config/config.h"
#include "config/errors.h"
#include "runner/fake_cmd_interface.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

// A state and log directory, a media base directory that the (fake)
// deployment names, and a run configuration for activity a1 on them.
class MediaDirTest : public ::testing::Test {
public:
    void SetUp() override {
        // The pid and the test name keep parallel processes and tests apart. remove_all clears any
        // tree left by an earlier run.
        root = fs::temp_directory_path() / fmt::format("vorl-media-dir-{}-{}", ::getpid(),
                                                       ::testing::UnitTest::GetInstance()
                                                           ->current_test_info()
                                                           ->name());
        fs::remove_all(root);
        base = root / "media";
        for (const fs::path& dir : {root / "state", root / "log", base}) {
            fs::create_directories(dir);
        }
        auto fake = std::make_unique<FakeCmdInterface>();
        // The responder ignores what is asked: every command gets exit status 0 and the deployment
        // text. Doubled braces are fmt escapes for literal braces.
        fake->responder = [this](const FakeCmdInterface::Call& call) {
            const std::string deployment = fmt::format(
                R"({{"spec": {{"template": {{"spec": {{"containers": [{{"env": [)"
                R"({{"name": "MEDIA_DIR_BASE", "value": "{}"}}]}}]}}}}}}}})",
                base.string());
            return RunOutput{call.cmd, {}, 0, deployment, ""};
        };
        // replace_for_tests hands back the interface it replaces, which is kept so TearDown can
        // restore it.
        previous = CmdMgr::replace_for_tests(std::move(fake));
    }

    void TearDown() override {
        CmdMgr::replace_for_tests(std::move(previous));
        fs::remove_all(root);
    }

    Config& make_config(Value media_dir, const char* func = "process_install") {
        // Each call replaces the Config, so a reference returned earlier is only valid until the
        // next call.
        config = std::make_unique<Config>();
        config->set_args(Value{{"activity", "a1"},
                               {"state_dir", (root / "state").string()},
                               {"log_dir", (root / "log").string()},
                               {"media_dir", std::move(media_dir)},
                               {"dryrun", false},
                               {"func", func}});
        return *config;
    }

    // The history of an earlier run whose last entry recorded `media_dir`.
    void write_history(const std::string& media_dir) {
        // The state key is quoted in the YAML, and the media_dir value is written as given.
        std::ofstream(root / "state" / "activity_dict.yaml")
            << "a1:\n  states:\n    '2023-06-01t10:00:03':\n      args:\n        media_dir: "
            << media_dir << "\n      state: paused\n";
    }

    fs::path root;
    fs::path base;
    std::unique_ptr<Config> config;
    std::unique_ptr<CmdInterface> previous;
};

// The cases follow the resolution order. An existing argument is used as given, and a relative one
// is taken under the base. A missing argument falls back to base/a1. With no argument, the last
// history entry's media_dir is used without checking that it exists. An empty string gives
// base/a1.
TEST_F(MediaDirTest, ResolutionOrder) {
    struct Case {
        const char* name;
        std::function<Value(MediaDirTest&)> argument;
        std::function<void(MediaDirTest&)> prepare;
        std::function<fs::path(MediaDirTest&)> expected;
    };
    const std::vector<Case> cases = {
        {"an existing argument",
         [](MediaDirTest& t) { return Value((t.root / "elsewhere").string()); },
         [](MediaDirTest& t) { fs::create_directories(t.root / "elsewhere"); },
         [](MediaDirTest& t) { return t.root / "elsewhere"; }},
        {"an argument relative to the media base",
         [](MediaDirTest&) { return Value("rel/a1"); },
         [](MediaDirTest& t) { fs::create_directories(t.base / "rel" / "a1"); },
         [](MediaDirTest& t) { return t.base / "rel" / "a1"; }},
        {"a missing argument falls back to <base>/<activity>",
         [](MediaDirTest& t) { return Value((t.root / "missing").string()); },
         [](MediaDirTest& t) { fs::create_directories(t.base / "a1"); },
         [](MediaDirTest& t) { return t.base / "a1"; }},
        {"the last entry's record, unchecked", [](MediaDirTest&) { return Value(); },
         [](MediaDirTest& t) {
             fs::create_directories(t.base / "a1");
             t.write_history("/recorded/not/there");
         },
         [](MediaDirTest&) { return fs::path("/recorded/not/there"); }},
        {"<base>/<activity>", [](MediaDirTest&) { return Value(""); },
         [](MediaDirTest& t) { fs::create_directories(t.base / "a1"); },
         [](MediaDirTest& t) { return t.base / "a1"; }},
    };
    // The base and the history file are reset for each case, so directories from one case cannot
    // satisfy another.
    for (const Case& c : cases) {
        fs::remove_all(base);
        fs::create_directories(base);
        fs::remove(root / "state" / "activity_dict.yaml");
        c.prepare(*this);
        Config& cfg = make_config(c.argument(*this));
        EXPECT_EQ(cfg.activity().media_dir(), c.expected(*this)) << c.name;
    }
}

// Resolution ends the program through an ExitRequest with status 1 and writes the message to
// stderr. With an argument, the message names the argument; without one, it names the base. No
// directory exists under the base here.
TEST_F(MediaDirTest, NothingFoundEndsTheProgramNamingWhatWasTried) {
    struct Case {
        Value argument;
        std::string message;
    };
    const std::vector<Case> cases = {
        {Value("/no/such/dir"),
         "Could not determine media dir from argument '--media-dir /no/such/dir'.  Does the "
         "directory exist?"},
        {Value(), fmt::format("Could not determine the media_dir.  Ensure the directory exists "
                              "under {} and use the '--media-dir <directory>' option.",
                              base.string())},
    };
    for (const Case& c : cases) {
        Config& cfg = make_config(c.argument);
        ::testing::internal::CaptureStderr();
        try {
            cfg.activity().media_dir();
            ADD_FAILURE() << "no exit";
        } catch (const ExitRequest& exit) {
            EXPECT_EQ(exit.status, 1);
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        // The second message is reflowed; compare it with its line breaks
        // undone.
        for (char& ch : err) {
            ch = ch == '\n' ? ' ' : ch;
        }
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST_F(MediaDirTest, AssignmentSetsTheArgumentToo) {
    // set_media_dir bypasses resolution, and it also writes the value into args.
    Config& cfg = make_config(Value());
    cfg.activity().set_media_dir("/x/y");
    EXPECT_EQ(cfg.activity().media_dir(), "/x/y");
    EXPECT_EQ(cfg.args()["media_dir"], "/x/y");
}

// A directory is refused only when func is process_install, the stages include process-media and
// the path does not start with the base. media-old passes because "…/media" is a text prefix of
// it. A refusal goes to stdout; a pass leaves the argument unchanged.
TEST_F(MediaDirTest, CheckMediaDirRefusesADirectoryOutsideTheBaseOnlyForProcessMedia) {
    fs::create_directories(root / "outside");
    fs::create_directories(root / "media-old");
    struct Case {
        fs::path directory;
        const char* func;
        std::vector<std::string> stages;
        bool refused;
    };
    const std::vector<Case> cases = {
        {root / "outside", "process_install", {"process-media", "deliver-product"}, true},
        {root / "outside", "process_install", {"deliver-product"}, false},
        {root / "outside", "process_resume", {"process-media"}, false},
        // A plain text prefix: a sibling named like the base passes.
        {root / "media-old", "process_install", {"process-media"}, false},
        {base / "a1", "process_install", {"process-media"}, false},
    };
    fs::create_directories(base / "a1");
    for (const Case& c : cases) {
        Config& cfg = make_config(c.directory.string(), c.func);
        ::testing::internal::CaptureStdout();
        bool refused = false;
        try {
            check_media_dir(cfg, c.stages);
        } catch (const ExitRequest& exit) {
            refused = exit.status == 1;
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(refused, c.refused) << c.directory << " " << c.func;
        if (c.refused) {
            EXPECT_EQ(out, fmt::format("ERROR: Media directory must exist and reside in {}\n",
                                       base.string()));
        } else {
            EXPECT_EQ(cfg.args()["media_dir"], c.directory.string());
        }
    }
}

}  // namespace
}  // namespace vorl
