/*
 * Runs StreamLoop against an HTTPS test server that is shared by the whole suite, and checks that
 * streams and fetches behave like the one-connection transport. Each test queues requests on one
 * loop and then drives run_once until size() reaches zero. Afterwards it checks what the line,
 * result and open handlers recorded in an Outcome. The handlers capture each Outcome by reference,
 * so every Outcome must outlive the run. A failure arrives as an exception_ptr in StreamResult,
 * and the test checks it by rethrowing it and matching the exception type.
 */
#include "net/stream_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "https_test_server.h"

namespace vorl::http {
namespace {

using namespace std::chrono_literals;

// The loop against a real TLS server: what a stream hands over and how it
// ends must be what the one-connection transport gives (http_test.cpp).
class StreamLoopTest : public ::testing::Test {
protected:
    // One server serves every test in the suite; TearDownTestSuite deletes it and resets the
    // pointer.
    static void SetUpTestSuite() { s_server = new testing::HttpsTestServer(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    // SSL_CERT_FILE is removed before each test, so a value left in the environment does not take
    // part; trusted() gives the server's CA in each request instead.
    void SetUp() override { unsetenv("SSL_CERT_FILE"); }

    // Builds a request for a path on the test server, with the server's ca.crt PEM as the CA to
    // trust.
    Request trusted(const std::string& path) {
        Request request;
        request.url = s_server->url(path);
        request.tls.ca_pem = s_server->pem("ca.crt");
        return request;
    }

    // Runs the loop until every request has ended (or a minute has passed).
    void run() {
        // At most 600 rounds of up to 100 ms each, which is about a minute. The loop stops early
        // once no request is left.
        for (int i = 0; i < 600 && m_loop.size() > 0; ++i) {
            m_loop.run_once(100ms);
        }
        // Fails the test if any request is still open when the rounds run out.
        ASSERT_EQ(m_loop.size(), 0u);
    }

    struct Outcome {
        std::vector<std::string> lines;
        std::optional<StreamResult> result;
        int opened = 0;  // calls of the open handler
    };
    // Starts a stream that collects its lines, stopping after `stop_after`.
    void start(const Request& request, Outcome& outcome, std::size_t stop_after = 1000) {
        // The third handler runs when the stream opens. Its check that no line has arrived yet
        // enforces that opening comes before the first line.
        m_loop.stream(
            request,
            [&outcome, stop_after](std::string_view line) {
                outcome.lines.emplace_back(line);
                // Returning false stops the stream. With stop_after 2, the handler returns false
                // after the second line, so the stream ends with StreamEnd::stopped after "one"
                // and "two".
                return outcome.lines.size() < stop_after;
            },
            [&outcome](StreamResult result) { outcome.result = result; },
            [&outcome] {
                EXPECT_TRUE(outcome.lines.empty()) << "opened after a line";
                ++outcome.opened;
            });
    }

    static testing::HttpsTestServer* s_server;
    StreamLoop m_loop;
};

testing::HttpsTestServer* StreamLoopTest::s_server = nullptr;

TEST_F(StreamLoopTest, ManyStreamsAtOnceEachWholeAndInOrder) {
    // Forty streams run at the same time on one loop. The Outcomes sit in a vector that is sized
    // once and never grows, so the references held by the handlers stay valid.
    std::vector<Outcome> outcomes(40);
    for (Outcome& outcome : outcomes) {
        start(trusted("/lines"), outcome);
    }
    run();
    for (const Outcome& outcome : outcomes) {
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.result->end, StreamEnd::finished);
        EXPECT_FALSE(outcome.result->error);
        // The empty string shows that the blank line in the body arrives as its own empty line and
        // is not skipped.
        EXPECT_EQ(outcome.lines, (std::vector<std::string>{"one", "two", "three", "", "four"}));
        EXPECT_EQ(outcome.opened, 1);
    }
}

TEST_F(StreamLoopTest, HandlerStopsAStreamAndOverlongLinesComeInPieces) {
    Outcome stopped, pieces;
    start(trusted("/lines"), stopped, 2);
    // The first piece of the 2,500,000-byte line holds MAX_LINE bytes, and the third holds what is
    // left after two such pieces. "end" then comes as the fourth line.
    start(trusted("/long/2500000"), pieces);
    run();
    EXPECT_EQ(stopped.result->end, StreamEnd::stopped);
    EXPECT_EQ(stopped.lines, (std::vector<std::string>{"one", "two"}));
    ASSERT_EQ(pieces.lines.size(), 4u);
    EXPECT_EQ(pieces.lines[0].size(), MAX_LINE);
    EXPECT_EQ(pieces.lines[2].size(), 2500000 - 2 * MAX_LINE);
    EXPECT_EQ(pieces.lines[3], "end");
}

TEST_F(StreamLoopTest, ErrorsAreTheTransportsErrors) {
    Outcome status, quiet, unreachable;
    start(trusted("/status/403"), status);
    Request stall = trusted("/stall");
    // /stall sends one line and then nothing more, so this one-second timeout is what ends the
    // stream.
    stall.timeout = 1s;
    start(stall, quiet);
    Request nowhere;
    // Port 1 on the loopback address is used as a port that refuses connections, so this request
    // fails before any TLS or HTTP takes place.
    nowhere.url = "https://127.0.0.1:1/echo";
    nowhere.timeout = 5s;
    start(nowhere, unreachable);
    run();
    // Rethrowing turns the stored error back into its type. An error of any type other than
    // HttpError escapes the catch and fails the test.
    try {
        std::rethrow_exception(status.result->error);
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status, 403);
        EXPECT_EQ(error.server_message, "status 403 here");
    }
    EXPECT_EQ(quiet.lines, std::vector<std::string>{"first"});
    // The "first" line arrived before the timeout, so a ReadTimeout still leaves the lines already
    // handed over.
    EXPECT_THROW(std::rethrow_exception(quiet.result->error), ReadTimeout);
    // Only an answer below 400 opens a stream.
    EXPECT_EQ(status.opened, 0);
    EXPECT_EQ(quiet.opened, 1);
    EXPECT_EQ(unreachable.opened, 0);
    EXPECT_THROW(std::rethrow_exception(unreachable.result->error), ConnectionError);
}

TEST_F(StreamLoopTest, CancelEndsAStreamWithoutItsHandlerAndFetchGetsTheWholeAnswer) {
    Outcome cancelled;
    Request stall = trusted("/stall");
    StreamLoop::Id id = 0;
    id = m_loop.stream(
        stall,
        [&](std::string_view line) {
            cancelled.lines.emplace_back(line);
            return true;
        },
        [&](StreamResult result) { cancelled.result = result; });
    // Runs rounds only until the first line arrives, at most about ten seconds, so that cancel
    // hits a stream that is already open.
    for (int i = 0; i < 100 && cancelled.lines.empty(); ++i) {
        m_loop.run_once(100ms);
    }
    // After cancel the result handler is never called, which is why cancelled.result must stay
    // empty further down.
    m_loop.cancel(id);
    std::optional<Response> fetched;
    // fetch collects the whole answer into one Response. Its callback gets the response together
    // with an exception_ptr that is null on success.
    m_loop.fetch(trusted("/lines"), [&](Response response, std::exception_ptr error) {
        EXPECT_FALSE(error);
        fetched = std::move(response);
    });
    // run() also shows that the cancelled stream no longer counts in size().
    run();
    EXPECT_EQ(cancelled.lines, std::vector<std::string>{"first"});
    EXPECT_FALSE(cancelled.result);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, "one\ntwo\nthree\n\nfour");
}

}  // namespace
}  // namespace vorl::http
