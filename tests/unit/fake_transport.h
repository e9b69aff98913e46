#pragma once

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "net/http.h"

// A transport that records every request and answers from a queue, for tests
// that check what goes over the wire without a server.
namespace vorl::testing {

class FakeTransport : public http::Transport {
public:
    // One queued outcome: an answer, or an error to raise.
    struct Outcome {
        http::Response response;
        std::function<void()> raise;     // set: called instead of answering
        std::vector<std::string> lines;  // for stream(): the lines handed over
    };

    // Shared so that a test keeps looking after the transport was moved away.
    struct Log {
        std::vector<http::Request> requests;
        std::deque<Outcome> outcomes;
    };

    explicit FakeTransport(std::shared_ptr<Log> log) : m_log(std::move(log)) {}

    http::Response send(const http::Request& request) override {
        Outcome outcome = next(request);
        if (outcome.raise) {
            outcome.raise();
        }
        return outcome.response;
    }

    http::StreamEnd stream(const http::Request& request, const http::LineHandler& on_line,
                           const http::CancelCheck& cancelled) override {
        Outcome outcome = next(request);
        if (outcome.response.status >= 400) {
            throw http::make_http_error(request, outcome.response.status, outcome.response.body);
        }
        for (const std::string& line : outcome.lines) {
            if (cancelled && cancelled()) {
                return http::StreamEnd::cancelled;
            }
            if (!on_line(line)) {
                return http::StreamEnd::stopped;
            }
        }
        if (outcome.raise) {
            outcome.raise();
        }
        return http::StreamEnd::finished;
    }

    static Outcome answer(long status, std::string body) {
        return Outcome{http::Response{status, std::move(body)}, {}, {}};
    }
    template <typename E>
    static Outcome failure(std::string message) {
        return Outcome{{}, [message] { throw E(message); }, {}};
    }
    static Outcome lines(std::vector<std::string> lines) {
        return Outcome{http::Response{200, ""}, {}, std::move(lines)};
    }

private:
    Outcome next(const http::Request& request) {
        m_log->requests.push_back(request);
        if (m_log->outcomes.empty()) {
            return answer(200, "{}");
        }
        Outcome outcome = std::move(m_log->outcomes.front());
        m_log->outcomes.pop_front();
        return outcome;
    }

    std::shared_ptr<Log> m_log;
};

}  // namespace vorl::testing
