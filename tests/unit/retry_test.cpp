/*
 * Tests the retry policy: is_retryable decides, for each failure, whether sending again is sound
 * for a read and for a change, and Retrier::run repeats a call while it fails retryably. The
 * fixture replaces the Retrier's clock and pause with a fake time point that each pause advances.
 * Minutes of backoff therefore pass instantly and every wait is recorded. Logging is reset and
 * pointed at a file standing in for the console, so tests can check the DBG, WARN and ERR lines a
 * run leaves.
 */
#include "backend/retry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/errors.h"
#include "logging/install_logger.h"
#include "net/http.h"
#include "support/errors.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Wraps an HttpError with the given status as an exception_ptr, so one case table can hold
// failures of different types.
std::exception_ptr http_status(long status) {
    return std::make_exception_ptr(
        http::HttpError(status, "", fmt::format("HTTP status {}", status)));
}

// A kubectl run that exited with status 1; only the stderr text differs between cases, and that
// text decides whether a retry is allowed.
RunException kubectl_failure(std::string stderr_text) {
    return RunException("kubectl returned non-zero exit status: 1", "kubectl get configmaps", {}, 1,
                        "", std::move(stderr_text));
}

TEST(RetryKindTest, WhatMayBeSentAgain) {
    struct Case {
        std::exception_ptr error;
        bool read;
        bool change;
    };
    const Case cases[] = {
        // Did not reach the service: safe for every request.
        {std::make_exception_ptr(http::ConnectionError("Connection refused")), true, true},
        // A gateway in front that could not reach the service.
        {http_status(502), true, true},
        {http_status(503), true, true},
        {http_status(504), true, true},
        // The service itself failed: it may have acted on a change.
        {http_status(500), true, false},
        {http_status(429), true, false},
        // A real answer: asking again gives the same.
        {http_status(404), false, false},
        {http_status(400), false, false},
        {http_status(401), false, false},
        // The request went out; the service may have acted on it.
        {std::make_exception_ptr(http::ReadTimeout("Read timed out")), true, false},
        {std::make_exception_ptr(http::OtherError("connection reset mid-answer")), true, false},
        // kubectl: the API server away, or an answer that stands.
        {std::make_exception_ptr(kubectl_failure("Unable to connect to the server")), true, false},
        {std::make_exception_ptr(
             kubectl_failure("Error from server (NotFound): configmaps \"a1\" not found")),
         false, false},
        {std::make_exception_ptr(Error("not JSON")), false, false},
    };
    // Rethrowing recovers the concrete type, and catching as std::exception checks that
    // is_retryable classifies through a base reference.
    for (const Case& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            EXPECT_EQ(is_retryable(error, RetryKind::read), c.read) << error.what();
            EXPECT_EQ(is_retryable(error, RetryKind::change), c.change) << error.what();
        }
    }
}

// A retrier on a fake clock that pauses by moving the clock on; its log
// lines land in a file that stands in for the console.
class RetrierTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::reset_for_tests();
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/vorl-retry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_console_fd = ::open((m_dir / "console.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(m_console_fd, 0);
        logging::set_console_fd_for_tests(m_console_fd);
        logging::install_logger_file_init(m_dir / "logs", "20260101120000", false);
        logging::install_logger_stream_init(logging::DEBUG);
        logging::shorten_log_status();

        // Time starts at the clock's epoch and moves only through pause, so elapsed time equals
        // the sum of the recorded waits.
        m_retrier.now = [this] { return m_now; };
        m_retrier.pause = [this](std::chrono::milliseconds wait) {
            m_pauses.push_back(wait);
            m_now += wait;
        };
    }

    void TearDown() override {
        logging::reset_for_tests();
        ::close(m_console_fd);
        fs::remove_all(m_dir);
    }

    std::string console() {
        std::ifstream in(m_dir / "console.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path m_dir;
    int m_console_fd = -1;
    Retrier::Clock::time_point m_now{};
    std::vector<std::chrono::milliseconds> m_pauses;
    // The default RetryLimits are what the tests below measure: pauses start at 1s and double, are
    // capped at 15s, and give up after 15 minutes; the text is the hint printed on giving up.
    Retrier m_retrier{"Use `vorl -a a1 resume` to re-connect", RetryLimits{}};
};

TEST_F(RetrierTest, BurstOfFailuresIsRiddenOut) {
    int calls = 0;
    // Four 503 failures, then success: the fifth call's value comes back, and each failure leaves
    // only a debug line.
    const int result = m_retrier.run("the session poll", RetryKind::read, [&] {
        if (++calls <= 4) {
            std::rethrow_exception(http_status(503));
        }
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(calls, 5);
    // Backing off: each pause twice the one before.
    EXPECT_EQ(m_pauses, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
    const std::string text = console();
    EXPECT_THAT(text, HasSubstr("DBG  Failure 1 of the session poll: HTTP status 503"));
    EXPECT_THAT(text, HasSubstr("DBG  Failure 4 of the session poll"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("WARN")));
}

TEST_F(RetrierTest, OneWarningAfterAMinuteThenGivingUpAfterFifteen) {
    int calls = 0;
    // A refused connection stays retryable, so run keeps going until the 15-minute limit and then
    // raises ExitRequest with status 1 instead of the original error.
    try {
        m_retrier.run("GET https://gw/apis/vorl/v1/activities/a1/sessions/s1", RetryKind::read,
                      [&]() -> int {
                          ++calls;
                          throw http::ConnectionError("Connection failed: refused");
                      });
        FAIL() << "did not give up";
    } catch (const ExitRequest& request) {
        EXPECT_EQ(request.status, 1);
    }
    const std::string text = console();
    std::size_t warnings = 0;
    // Counts every WARN occurrence; exactly one must appear, at the minute mark, not one per
    // failure.
    for (std::size_t at = text.find("WARN "); at != std::string::npos;
         at = text.find("WARN ", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << text;
    EXPECT_THAT(text, HasSubstr("WARN Still retrying GET https://gw/apis/vorl/v1/activities/a1/"
                                "sessions/s1 after "));
    EXPECT_THAT(text, HasSubstr("ERR  Giving up on GET https://gw/apis/vorl/v1/activities/a1/"
                                "sessions/s1 after 15 minutes of failures: Connection failed: "
                                "refused"));
    EXPECT_THAT(text, HasSubstr("Use `vorl -a a1 resume` to re-connect"));
    // Pauses never exceed their ceiling, and the last try comes at the limit.
    for (std::chrono::milliseconds wait : m_pauses) {
        EXPECT_LE(wait, 15s);
    }
    EXPECT_EQ(m_now - Retrier::Clock::time_point{}, std::chrono::minutes(15));
    // With doubling capped at 15s, 1+2+4+8 seconds and then 59 pauses of 15s make 900s: 63 pauses,
    // so 64 calls, above the 60 checked.
    EXPECT_GT(calls, 60);
}

TEST_F(RetrierTest, ChangeIsNotRepeatedAfterItMayHaveTakenEffect) {
    int calls = 0;
    // A 500 on a change may already have been acted on, so run rethrows the original HttpError at
    // once: one call and no pause.
    EXPECT_THROW(m_retrier.run("POST run", RetryKind::change,
                               [&]() -> int {
                                   ++calls;
                                   std::rethrow_exception(http_status(500));
                               }),
                 http::HttpError);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(m_pauses.empty());
}

TEST_F(RetrierTest, StreakStartsAfreshWithEachRequest) {
    // Failures of an earlier request do not count against a later one.
    for (int round = 0; round < 20; ++round) {
        int calls = 0;
        m_retrier.run("the poll", RetryKind::read, [&] {
            if (++calls <= 5) {
                std::rethrow_exception(http_status(503));
            }
            return 0;
        });
    }
    EXPECT_THAT(console(), ::testing::Not(HasSubstr("Giving up")));
}

}  // namespace
}  // namespace vorl
