#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

// Riding out a cluster that is briefly away. A long upgrade meets gateway
// restarts, a busy activity service and API servers that come and go; one
// failed poll must not leave the install running unfollowed. A failed
// request is tried again after a pause that doubles up to a ceiling, with a
// debug line per failure, one warning once the failures have lasted a
// minute, and after fifteen minutes an error that names what failed and how
// to re-join the run (the caller's hint), ending the program with status 1.
namespace vorl {

enum class RetryKind {
    // Asking again changes nothing: any transport failure and any server
    // error (5xx) is worth another try.
    read,
    // The request changes something at the service (run, resume, restart,
    // abort, an update). Sending it twice could start or stop work twice, so
    // it is repeated only when it surely did not take effect: it did not
    // reach the service (connection refused, name resolution, TLS before
    // anything was sent), or a gateway in front answered 502, 503 or 504.
    change,
};

struct RetryLimits {
    std::chrono::milliseconds warn_after{std::chrono::seconds(60)};
    std::chrono::milliseconds give_up_after{std::chrono::minutes(15)};
    std::chrono::milliseconds first_pause{std::chrono::seconds(1)};
    std::chrono::milliseconds max_pause{std::chrono::seconds(15)};
};

// The limits above, or the shorter ones a test sets (config/test_settings.h).
RetryLimits retry_limits();

// True when a request of `kind` that failed with `error` may be sent again.
bool is_retryable(const std::exception& error, RetryKind kind);

class Retrier {
public:
    using Clock = std::chrono::steady_clock;

    // `rejoin_hint` is the line that tells the user how to re-join the run
    // once following has given up.
    explicit Retrier(std::string rejoin_hint, RetryLimits limits = retry_limits());

    // Runs `attempt` until it returns. A failure that is_retryable allows is
    // retried as described above; any other failure passes to the caller
    // unchanged. `what` names the request in the messages ("the session poll
    // of s1"). Gives up by throwing ExitRequest{1}.
    template <typename Attempt>
    auto run(std::string_view what, RetryKind kind, Attempt&& attempt) -> decltype(attempt()) {
        Streak streak;
        while (true) {
            try {
                return attempt();
            } catch (const std::exception& error) {
                if (!is_retryable(error, kind)) {
                    throw;
                }
                failed(what, error, streak);
            }
        }
    }

    // Called just before giving up (the owner marks that it is leaving, so
    // that no outer retry keeps the program going).
    std::function<void()> on_give_up;

    // For tests: the clock and the pause between attempts.
    std::function<Clock::time_point()> now = &Clock::now;
    std::function<void(std::chrono::milliseconds)> pause;

    const RetryLimits& limits() const { return m_limits; }

private:
    struct Streak {
        int failures = 0;
        Clock::time_point first;
        std::chrono::milliseconds next_pause{0};
        bool warned = false;
    };
    // Logs the failure, gives up or pauses before the next attempt.
    void failed(std::string_view what, const std::exception& error, Streak& streak);

    std::string m_rejoin_hint;
    RetryLimits m_limits;
};

}  // namespace vorl
