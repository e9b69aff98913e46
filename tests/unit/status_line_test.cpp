// The status line: what reaches the terminal around the lines that pass it,
// and what the progress status says.
#include "support/status_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "logging/progress_status.h"

namespace vorl {
namespace {

using namespace std::chrono_literals;

// A pipe standing in for the terminal (80 columns, the fallback width).
class StatusLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        status_line::enable(fds[1]);
    }
    void TearDown() override {
        status_line::disable();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string written() {
        std::string out;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    int fds[2] = {-1, -1};
};

constexpr const char* ERASE = "\r\x1b[K";

TEST(StatusLineFit, CutToTheWidthNeverWrapped) {
    EXPECT_EQ(status_line::fit_to_width("abcdef", 5), "abcd");
    EXPECT_EQ(status_line::fit_to_width("abc", 80), "abc");
    EXPECT_EQ(status_line::fit_to_width("abc", 1), "");
    EXPECT_EQ(status_line::fit_to_width("a\tb\nc\x1b", 80), "a b c ");
    // Multi-byte characters count as one column and are never split.
    EXPECT_EQ(status_line::fit_to_width("\xc3\xa9\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(status_line::fit_to_width("ab\xc3", 80), "ab");
}

TEST_F(StatusLineTest, ProgressPassesAboveOtherLinesClearIt) {
    status_line::show("example | stage 1/2");
    EXPECT_EQ(written(), std::string(ERASE) + "example | stage 1/2");

    // A progress line: erased, the line, drawn again, in one piece.
    status_line::write_around(fds[1], "INFO one\n", true);
    EXPECT_EQ(written(), std::string(ERASE) + "INFO one\n" + ERASE + "example | stage 1/2");

    // A warning: erased and left away, also for the progress after it,
    // until the next show().
    status_line::write_around(fds[1], "WARN two\n", false);
    EXPECT_EQ(written(), std::string(ERASE) + "WARN two\n");
    status_line::write_around(fds[1], "INFO three\n", true);
    EXPECT_EQ(written(), "INFO three\n");

    status_line::show("example | stage 2/2");
    status_line::clear_for_output();
    EXPECT_EQ(written(), std::string(ERASE) + "example | stage 2/2" + ERASE);

    status_line::show("x");
    status_line::disable();
    EXPECT_EQ(written(), std::string(ERASE) + "x" + ERASE);
    status_line::write_around(fds[1], "INFO after\n", true);
    EXPECT_EQ(written(), "INFO after\n");
}

TEST_F(StatusLineTest, NothingIsDrawnWhileSuspended) {
    status_line::show("line");
    written();
    {
        status_line::Suspended menu;
        EXPECT_EQ(written(), ERASE);
        status_line::show("line 2");
        status_line::write_around(fds[1], "INFO from a follower\n", true);
        EXPECT_EQ(written(), "INFO from a follower\n");
    }
    // The menu's last words stay the last line until the next update.
    status_line::write_around(fds[1], "INFO later\n", true);
    EXPECT_EQ(written(), "INFO later\n");
    status_line::show("line 3");
    EXPECT_EQ(written(), std::string(ERASE) + "line 3");
}

TEST(ProgressStatus, TextOfAStage) {
    ProgressStatus status;
    EXPECT_EQ(status.text(ProgressStatus::Clock::now()), "");
    status.begin_stage("prepare-images", 5, 11, 723s);
    // Taken after the stage began, so that whole seconds come out exact.
    const auto now = ProgressStatus::Clock::now();
    status.set_activity("example", now - 3723s);
    status.set_steps({12, 3, 40});
    EXPECT_EQ(status.text(now + 192s),
              "example | stage 5/11 prepare-images | steps 12/40, 3 running | stage 0:03:12, "
              "usually 0:12:03 | install 1:05:15");
    status.begin_stage("deploy-product", 0, 0, std::nullopt);
    // A stage that began after `now` counts no time yet.
    EXPECT_EQ(status.text(now),
              "example | stage deploy-product | steps 0/0 | stage 0:00:00 | "
              "install 1:02:03");
    status.end_stage();
    EXPECT_EQ(status.text(now), "");
}

}  // namespace
}  // namespace vorl
