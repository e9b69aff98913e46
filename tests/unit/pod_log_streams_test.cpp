#include "logging/pod_log_streams.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "https_test_server.h"
#include "logging/install_logger.h"
#include "logging/pod_logs.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string PREFIX = "[step-one                                                 ]";

// Followers on the event loop against a real TLS server that plays the pod
// log API (tests/unit/data/https_server.py: gone-*, late-* and quiet-* pods,
// the pod listing from its pods.txt).
class PodLogStreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("SSL_CERT_FILE");
        logging::reset_for_tests();
        logging::shorten_log_status();
        char pattern[] = "/tmp/vorl-streams-XXXXXX";
        m_dir = mkdtemp(pattern);
        logging::install_logger_file_init(m_dir / "logs", "20260101000000", false);
    }
    void TearDown() override {
        logging::reset_for_tests();
        fs::remove_all(m_dir);
    }

    PodLogs::Environment environment() {
        PodLogs::Environment env;
        env.access.server = m_server.url("");
        env.access.ca_pem = m_server.pem("ca.crt");
        env.make_transport = &http::make_curl_transport;
        env.now = &std::chrono::steady_clock::now;
        env.pause = [](std::chrono::milliseconds, std::stop_token) {};
        return env;
    }
    fs::path run_dir() const { return m_dir / "logs" / "20260101000000"; }
    std::string pod_file(const std::string& pod) const {
        std::ifstream in(run_dir() / "argo_logs" / (pod + "-main.txt"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void set_pods(const std::string& names) { std::ofstream(m_server.dir() / "pods.txt") << names; }

    // Waits up to ten seconds for `done`.
    template <typename Check>
    static bool eventually(Check done) {
        for (int i = 0; i < 200; ++i) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }

    testing::HttpsTestServer m_server;
    fs::path m_dir;
};

TEST_F(PodLogStreamsTest, APodMadeAfterTheLastListingIsNotTakenForGone) {
    set_pods("");
    PodLogs logs(run_dir(), "a1", environment());
    std::stop_source stop;
    // A follower of a pod that is gone ends on a listing...
    PodLogs::FollowerHandle gone = logs.add_follower("gone-1", "main", PREFIX, stop.get_token());
    ASSERT_TRUE(eventually([&] { return gone.done(); }));
    // ... and a pod made right after it is followed although that listing,
    // still fresh when its first request fails, does not hold it.
    set_pods("late-1\n");
    PodLogs::FollowerHandle late = logs.add_follower("late-1", "main", PREFIX, stop.get_token());
    EXPECT_TRUE(eventually([&] { return pod_file("late-1").find("two") != std::string::npos; }))
        << "follower ended: " << late.done();
    stop.request_stop();
    late.join();
    std::string text = pod_file("late-1");
    EXPECT_NE(text.find("INFO one\n"), std::string::npos) << text;
    EXPECT_NE(text.find("INFO two\n"), std::string::npos) << text;
}

TEST_F(PodLogStreamsTest, AnAnsweredQuietStreamCountsAsConnected) {
    set_pods("quiet-1\n");
    PodLogs logs(run_dir(), "a1", environment());
    std::stop_source stop;
    auto watch = std::make_shared<FollowerWatch>();
    PodLogs::FollowerHandle quiet =
        logs.add_follower("quiet-1", "main", PREFIX, stop.get_token(), {}, watch);
    // Its first request fails (the container is waiting to start), the next
    // is answered and stays silent: the stream is connected, not lost.
    EXPECT_TRUE(eventually([&] { return watch->reconnecting.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return watch->reconnecting.load() == 0; }));
    EXPECT_EQ(watch->last_line.load(), 0);
    EXPECT_FALSE(quiet.done());
    stop.request_stop();
    quiet.join();
    EXPECT_EQ(watch->reconnecting.load(), 0);
}

std::size_t threads_of_this_process() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST_F(PodLogStreamsTest, TheThreadRunsOnlyWhileSomethingIsFollowed) {
    set_pods("late-2\n");
    PodLogs logs(run_dir(), "a1", environment());
    const std::size_t before = threads_of_this_process();
    std::stop_source stop;
    PodLogs::FollowerHandle gone = logs.add_follower("gone-2", "main", PREFIX, stop.get_token());
    EXPECT_EQ(threads_of_this_process(), before + 1);
    gone.join();
    logs.wait_idle();
    EXPECT_EQ(threads_of_this_process(), before);
    // The next follower starts it again.
    PodLogs::FollowerHandle late = logs.add_follower("late-2", "main", PREFIX, stop.get_token());
    EXPECT_TRUE(eventually([&] { return pod_file("late-2").find("two") != std::string::npos; }));
    // A follower still running keeps it.
    logs.wait_idle();
    EXPECT_FALSE(late.done());
    stop.request_stop();
    late.join();
    logs.wait_idle();
    EXPECT_EQ(threads_of_this_process(), before);
}

}  // namespace
}  // namespace vorl
