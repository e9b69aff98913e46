/*
 * Follows an activity session's workflows through Activity::get_next_workflow against a
 * FakeTransport that plays queued service answers, one per poll. Each answer carries the session's
 * current_state and the workflows listed so far; handed_out keeps asking until no workflow comes
 * back, so every test must queue enough answers for all the polls that run, including those after
 * the session has ended. join_session, called before following, decides which listed workflows are
 * left to an earlier process.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "activity/activity.h"
#include "backend/api_interface.h"
#include "config/config.h"
#include "config/errors.h"
#include "fake_transport.h"
#include "logging/install_logger.h"
#include "runner/fake_cmd_interface.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using testing::FakeTransport;

// A real Activity whose activity service is a recording transport playing
// the session's answers, one per poll.
class SessionFollowingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared so that values from the environment running the tests do not take part; the
        // service used is the ApiInterface set below.
        unsetenv("VORL_API_URL");
        unsetenv("VORL_API_URL_RESOURCE");
        // Set for every test and unset in TearDown, so the value does not reach other suites in
        // the same process.
        setenv("VORL_TEST_SESSION_POLL_MS", "0", 1);
        logging::reset_for_tests();
        char pattern[] = "/tmp/vorl-session-XXXXXX";
        // mkdtemp replaces the XXXXXX of `pattern` in place; the result is copied into m_dir
        // before pattern goes out of scope.
        m_dir = mkdtemp(pattern);
        fs::create_directories(m_dir / "state");
        fs::create_directories(m_dir / "log");
        logging::install_logger_file_init(m_dir / "log", "20260101000000", false);
        // The runner in place before is kept so TearDown can put it back.
        m_previous_runner = CmdMgr::replace_for_tests(std::make_unique<FakeCmdInterface>());
        m_config = std::make_unique<Config>();
        m_config->set_args(Value{{"activity", "a1"},
                                 {"state_dir", (m_dir / "state").string()},
                                 {"log_dir", (m_dir / "log").string()},
                                 {"dryrun", false},
                                 {"func", "process_install"}});
        // FakeTransport shares m_service with the fixture, which is how answer queues responses
        // and tests read the requests made.
        m_config->activity().set_api(
            std::make_unique<ApiInterface>("http://activity-service.test", "/vorl/v1",
                                           std::make_unique<FakeTransport>(m_service)));
    }
    void TearDown() override {
        unsetenv("VORL_TEST_SESSION_POLL_MS");
        // Config goes first, while the runner and the directory it was set up with still exist.
        m_config.reset();
        CmdMgr::replace_for_tests(std::move(m_previous_runner));
        logging::reset_for_tests();
        fs::remove_all(m_dir);
    }

    // The service's next answer for the session: `state` and the workflows.
    void answer(const char* state, std::vector<std::string> listed) {
        Value workflows = Value::array();
        for (const std::string& id : listed) {
            // Every workflow is listed under the same stage; the tests look only at ids and their
            // order.
            workflows.push_back(Value{{"id", id}, {"stage", "deploy-product"}});
        }
        m_service->outcomes.push_back(FakeTransport::answer(
            200, Value{{"current_state", state}, {"workflows", workflows}}.dump()));
    }

    // What get_next_workflow hands out until it hands out nothing.
    std::vector<std::string> handed_out() {
        std::vector<std::string> out;
        while (true) {
            Activity::NextWorkflow next = m_config->activity().get_next_workflow("s-1");
            // An empty workflow ends the loop; the ids gathered so far come back in the order they
            // were handed out.
            if (!next.workflow) {
                return out;
            }
            out.push_back(*next.workflow);
        }
    }

    fs::path m_dir;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<CmdInterface> m_previous_runner;
    std::shared_ptr<FakeTransport::Log> m_service = std::make_shared<FakeTransport::Log>();
};

TEST_F(SessionFollowingTest, EveryWorkflowInTheServicesOrderAlsoAfterTheSessionEnded) {
    // Three listed at once (started and ended between two polls), then one
    // more once the session has ended: all are handed out, oldest first.
    answer("in_progress", {"w1", "w2", "w3"});
    answer("in_progress", {"w1", "w2", "w3"});
    answer("in_progress", {"w1", "w2", "w3"});
    answer("transitioning", {"w1", "w2", "w3"});
    answer("completed", {"w1", "w2", "w3", "w4"});
    answer("completed", {"w1", "w2", "w3", "w4"});
    EXPECT_EQ(handed_out(), (std::vector<std::string>{"w1", "w2", "w3", "w4"}));
    // Activity::workflows records the same four ids in the same order.
    EXPECT_EQ(m_config->activity().workflows, (std::vector<std::string>{"w1", "w2", "w3", "w4"}));
}

TEST_F(SessionFollowingTest, ASessionThatEndedBeforeTheFirstPollIsFollowedWhole) {
    answer("completed", {"w1", "w2"});
    answer("completed", {"w1", "w2"});
    answer("completed", {"w1", "w2"});
    EXPECT_EQ(handed_out(), (std::vector<std::string>{"w1", "w2"}));
}

TEST_F(SessionFollowingTest, JoiningLeavesTheEarlierProcesssWorkflowsToIt) {
    struct Case {
        const char* earlier;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // Up to the one the earlier process followed last; those after it ran
        // meanwhile and are followed.
        {"w2", {"w3", "w4"}},
        {"w4", {}},
        // Not listed: the newest is taken for the one it was following.
        {"elsewhere", {"w4"}},
        {"", {"w4"}},
    };
    // Each case joins afresh: workflows is cleared first so ids of the previous case do not count
    // as already followed, and unused answers are dropped at the end so they are not played to the
    // next case.
    for (const Case& c : cases) {
        m_config->activity().workflows.clear();
        m_config->activity().join_session("s-1", c.earlier);
        answer("in_progress", {"w1", "w2", "w3", "w4"});
        answer("completed", {"w1", "w2", "w3", "w4"});
        answer("completed", {"w1", "w2", "w3", "w4"});
        answer("completed", {"w1", "w2", "w3", "w4"});
        EXPECT_EQ(handed_out(), c.expected) << c.earlier;
        m_service->outcomes.clear();
    }
}

TEST_F(SessionFollowingTest, AnUndecidedStateListsNothingYet) {
    // The empty current_state is the first answer; w1 is still handed out once, and the three
    // requests show that each queued answer was used by exactly one poll.
    answer("", {"w1"});
    answer("in_progress", {"w1"});
    answer("completed", {"w1"});
    EXPECT_EQ(handed_out(), std::vector<std::string>{"w1"});
    EXPECT_EQ(m_service->requests.size(), 3u);
}

}  // namespace
}  // namespace vorl
