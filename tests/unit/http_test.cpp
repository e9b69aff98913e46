/*
 * Exercises the curl transport against a real local TLS server that is started once for the whole
 * suite. The tests cover sends with various methods, headers and bodies, status errors through
 * raise_for_status, certificate trust choices, client certificates, timeouts, line streaming with
 * stop and cancel, and Ctrl-C handling through the interrupt module. Each test gets its own
 * transport from make_curl_transport, and SSL_CERT_FILE is cleared before each test so one test's
 * trust setting cannot affect the next.
 */
#include "net/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/errors.h"
#include "https_test_server.h"
#include "support/interrupt.h"

namespace vorl::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
protected:
    // One server is shared by every test because starting it spawns a process and waits for its
    // readiness line.
    static void SetUpTestSuite() { s_server = new testing::HttpsTestServer(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { unsetenv("SSL_CERT_FILE"); }

    // A request that trusts the test server's CA.
    Request trusted(const std::string& method, const std::string& path) {
        Request request;
        request.method = method;
        request.url = s_server->url(path);
        // Pinning the test CA on the request lets verification succeed without touching the system
        // trust store.
        request.tls.ca_pem = s_server->pem("ca.crt");
        return request;
    }

    // Collects every streamed line and always returns true, so the stream runs to its end.
    // Exceptions from the transport pass straight through.
    std::vector<std::string> stream_lines(const Request& request) {
        std::vector<std::string> lines;
        m_transport->stream(request, [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        });
        return lines;
    }

    static testing::HttpsTestServer* s_server;
    std::unique_ptr<Transport> m_transport = make_curl_transport();
};

testing::HttpsTestServer* HttpTest::s_server = nullptr;

TEST_F(HttpTest, SendsMethodHeadersAndBody) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
    };
    // The echo endpoint returns the method, the path, the headers under lower-case names, and the
    // body, which is null when none was sent. The bodiless POST and DELETE cases check that no
    // empty body is sent instead.
    for (const Case& c :
         {Case{"GET", std::nullopt}, Case{"POST", R"({"a": 1})"}, Case{"PATCH", R"({"b": [2]})"},
          Case{"PUT", "{}"}, Case{"POST", std::nullopt}, Case{"DELETE", std::nullopt}}) {
        SCOPED_TRACE(c.method);
        Request request = trusted(c.method, "/echo/x");
        request.headers = {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}};
        request.body = c.body;
        Response response = m_transport->send(request);
        ASSERT_EQ(response.status, 200);
        json echo = json::parse(response.body);
        EXPECT_EQ(echo["method"], c.method);
        EXPECT_EQ(echo["path"], "/echo/x");
        EXPECT_EQ(echo["headers"]["authorization"], "Bearer abc");
        if (c.body) {
            EXPECT_EQ(echo["body"], *c.body);
        } else {
            EXPECT_TRUE(echo["body"].is_null());
        }
    }
}

TEST_F(HttpTest, HeadHasNoBody) {
    Response response = m_transport->send(trusted("HEAD", "/anything"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
}

TEST_F(HttpTest, ErrorStatusCarriesStatusAndServerMessage) {
    // The query is not part of the error text, which uses the URL without ?q=1.
    Request request = trusted("GET", "/status/404?q=1");
    Response response = m_transport->send(request);
    EXPECT_EQ(response.status, 404);
    try {
        raise_for_status(request, response);
        FAIL() << "no error raised";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status, 404);
        EXPECT_EQ(error.server_message, "status 404 here");
        EXPECT_EQ(std::string(error.what()),
                  fmt::format("HTTP status 404 for GET {}: status 404 here",
                              s_server->url("/status/404")));
    }
    // A body that is not JSON becomes the server message as it stands.
    Request plain = trusted("GET", "/text-status/503");
    try {
        raise_for_status(plain, m_transport->send(plain));
        FAIL() << "no error raised";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status, 503);
        EXPECT_EQ(error.server_message, "plain failure text");
    }
    // Statuses below 400 raise nothing; 399 is the highest such status.
    EXPECT_NO_THROW(raise_for_status(request, Response{399, ""}));
}

TEST_F(HttpTest, RefusesServersItCannotVerify) {
    // The system trust store does not know the test CA.
    Request request = trusted("GET", "/echo");
    // Without a pinned CA the system store is used, and it does not hold the test CA.
    request.tls.ca_pem.clear();
    EXPECT_THROW(m_transport->send(request), ConnectionError);
    // Nor does a CA that did not sign the server's certificate.
    request.tls.ca_pem = s_server->pem("other-ca.crt");
    EXPECT_THROW(m_transport->send(request), ConnectionError);
    // A bundle named by SSL_CERT_FILE that lacks the signing CA fails in the same way.
    setenv("SSL_CERT_FILE", (s_server->dir() / "other-ca.crt").c_str(), 1);
    request.tls.ca_pem.clear();
    EXPECT_THROW(m_transport->send(request), ConnectionError);
}

TEST_F(HttpTest, TrustsTheBundleNamedBySslCertFile) {
    setenv("SSL_CERT_FILE", (s_server->dir() / "ca.crt").c_str(), 1);
    Request request;
    request.url = s_server->url("/echo");
    EXPECT_EQ(m_transport->send(request).status, 200);
}

TEST_F(HttpTest, SkipsVerificationOnlyWhenAsked) {
    Request request;
    request.url = s_server->url("/echo");
    request.tls.insecure_skip_verify = true;
    EXPECT_EQ(m_transport->send(request).status, 200);
}

TEST_F(HttpTest, PresentsClientCertificateFromMemory) {
    Request request = trusted("GET", "/whoami");
    // Without a client certificate, whoami answers 401. With the certificate and key given as
    // in-memory PEM, it returns the certificate's name.
    EXPECT_EQ(m_transport->send(request).status, 401);
    request.tls.client_cert_pem = s_server->pem("client.crt");
    request.tls.client_key_pem = s_server->pem("client.key");
    Response response = m_transport->send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "vorl-test-client");
}

TEST_F(HttpTest, TimeLimitEndsAQuietAnswerWithReadTimeout) {
    Request request = trusted("GET", "/slow/4");
    // The server waits four seconds before answering, so a one-second limit raises ReadTimeout.
    request.timeout = 1s;
    EXPECT_THROW(m_transport->send(request), ReadTimeout);
    // Without a limit the answer is awaited; the connection is still usable.
    Request patient = trusted("GET", "/slow/1.5");
    EXPECT_EQ(m_transport->send(patient).body, "done");
}

// Ctrl-C while a request waits on a server that does not answer.
class InterruptTest : public HttpTest {
protected:
    // install sets up SIGINT handling, and reset clears any pending flag left by an earlier test.
    // TearDown removes the handler and clears the flag again.
    void SetUp() override {
        HttpTest::SetUp();
        interrupt::install();
        interrupt::reset();
    }
    void TearDown() override {
        interrupt::set_handler({});
        interrupt::reset();
    }
    // Ctrl-C from elsewhere a little after the request went out.
    std::thread press_ctrl_c() {
        // The 300 ms delay lets the request go out and start waiting before SIGINT is raised for
        // the whole process.
        return std::thread([] {
            std::this_thread::sleep_for(300ms);
            raise(SIGINT);
        });
    }
};

TEST_F(InterruptTest, CtrlCEndsAStalledRequestAndRunsTheHandler) {
    std::atomic<int> handled{0};
    // The handler throws ExitRequest, which must leave send unchanged with its status of 3.
    interrupt::set_handler([&] {
        ++handled;
        throw ExitRequest{3};
    });
    Request request = trusted("GET", "/slow/60");  // accepted, no answer
    std::thread ctrl_c = press_ctrl_c();
    try {
        m_transport->send(request);
        ADD_FAILURE() << "the request was not interrupted";
    } catch (const ExitRequest& exit) {
        EXPECT_EQ(exit.status, 3);
    }
    ctrl_c.join();
    EXPECT_EQ(handled, 1);
    // Once the handler has run, the interrupt is no longer pending.
    EXPECT_FALSE(interrupt::pending());
    // The transport is still usable afterwards.
    EXPECT_EQ(m_transport->send(trusted("GET", "/slow/0")).body, "done");
}

// When the handler returns instead of throwing, the GET is resumed and finishes normally. The POST
// may already have taken effect, so it raises OtherError instead of being sent again.
TEST_F(InterruptTest, CarryingOnAfterCtrlCAsksAPlainReadAgain) {
    std::atomic<int> handled{0};
    interrupt::set_handler([&] { ++handled; });
    std::thread ctrl_c = press_ctrl_c();
    EXPECT_EQ(m_transport->send(trusted("GET", "/slow/1.5")).body, "done");
    ctrl_c.join();
    EXPECT_EQ(handled, 1);
    // A request that may already have taken effect is not repeated.
    ctrl_c = press_ctrl_c();
    EXPECT_THROW(m_transport->send(trusted("POST", "/slow/1.5")), OtherError);
    ctrl_c.join();
    EXPECT_EQ(handled, 2);
}

// SIGINT is raised and left pending before the follower starts. A thread that blocks SIGINT must
// neither run the handler nor clear the flag, and its own request still completes.
TEST_F(InterruptTest, ThreadsThatBlockCtrlCLeaveItToTheMainThread) {
    std::atomic<int> handled{0};
    interrupt::set_handler([&] { ++handled; });
    std::thread ctrl_c = press_ctrl_c();
    ctrl_c.join();
    ASSERT_TRUE(interrupt::pending());
    std::thread follower([&] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        auto transport = make_curl_transport();
        Request request = trusted("GET", "/slow/1.5");
        EXPECT_EQ(transport->send(request).body, "done");
    });
    follower.join();
    EXPECT_TRUE(interrupt::pending());
    EXPECT_EQ(handled, 0);
}

TEST_F(HttpTest, UnreachableServerIsAConnectionError) {
    Request request;
    // Nothing listens on loopback port 1, and the .invalid domain never resolves; both cases
    // surface as ConnectionError.
    request.url = "https://127.0.0.1:1/echo";
    request.timeout = 5s;
    EXPECT_THROW(m_transport->send(request), ConnectionError);
    request.url = "https://no-such-host.invalid/echo";
    EXPECT_THROW(m_transport->send(request), ConnectionError);
}

// The last line lacks a newline but is still delivered, and the empty line in the middle is kept.
TEST_F(HttpTest, StreamsLinesIncludingAnUnfinishedLast) {
    EXPECT_EQ(stream_lines(trusted("GET", "/lines")),
              (std::vector<std::string>{"one", "two", "three", "", "four"}));
}

TEST_F(HttpTest, StreamStopsWhenTheHandlerSaysSo) {
    std::vector<std::string> lines;
    // Returning false after the first line ends the stream with StreamEnd::stopped.
    StreamEnd end = m_transport->stream(trusted("GET", "/lines"), [&](std::string_view line) {
        lines.emplace_back(line);
        return false;
    });
    EXPECT_EQ(end, StreamEnd::stopped);
    EXPECT_EQ(lines, std::vector<std::string>{"one"});
}

TEST_F(HttpTest, StopFromTheHandlerWhileTheCancelCheckFiresIsNoError) {
    // A follower's handler and cancel check watch the same stop signal: once
    // the handler has stopped the stream, the cancel check fires as well.
    bool stop = false;
    // A short body and a long body are both tried, so the stop can land while data is still
    // arriving or after all of it has been read. Either way the result must not be finished, and
    // nothing is thrown.
    for (const char* path : {"/lines", "/long/2500000"}) {
        SCOPED_TRACE(path);
        stop = false;
        StreamEnd end = m_transport->stream(
            trusted("GET", path),
            [&](std::string_view) {
                stop = true;
                return false;
            },
            [&] { return stop; });
        EXPECT_NE(end, StreamEnd::finished);
    }
}

TEST_F(HttpTest, QuietStreamEndsWithReadTimeoutOrCancel) {
    Request request = trusted("GET", "/stall");
    request.timeout = 1s;
    std::vector<std::string> lines;
    EXPECT_THROW(stream_lines(request), ReadTimeout);

    request.timeout = 60s;
    bool saw_first = false;
    // With a long timeout, the cancel check turns true once the line "first" has been seen. That
    // ends the otherwise silent stream with StreamEnd::cancelled.
    StreamEnd end = m_transport->stream(
        request,
        [&](std::string_view line) {
            saw_first = line == "first";
            return true;
        },
        [&] { return saw_first; });
    EXPECT_EQ(end, StreamEnd::cancelled);
}

TEST_F(HttpTest, OverlongLineComesInPieces) {
    // A 2,500,000-byte line arrives in pieces of at most MAX_LINE bytes. The four entries mean two
    // full pieces, the remainder, and then "end".
    std::vector<std::string> lines = stream_lines(trusted("GET", "/long/2500000"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].size(), MAX_LINE);
    EXPECT_EQ(lines[1].size(), MAX_LINE);
    EXPECT_EQ(lines[2].size(), 2500000 - 2 * MAX_LINE);
    EXPECT_EQ(lines[3], "end");
}

// Streaming checks the status before delivering lines and raises HttpError carrying the server's
// message.
TEST_F(HttpTest, StreamWithErrorStatusRaisesHttpError) {
    try {
        stream_lines(trusted("GET", "/status/403"));
        FAIL() << "no error raised";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status, 403);
        EXPECT_EQ(error.server_message, "status 403 here");
    }
}

}  // namespace
}  // namespace vorl::http
