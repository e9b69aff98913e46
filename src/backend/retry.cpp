/*
 * Decides which failed requests may be sent again, and paces the retries. Retrier::run catches
 * each failure and asks is_retryable. A retryable failure goes to failed, which updates the run's
 * Streak: the failure count, the time of the first failure, the next pause and whether the warning
 * was given. Each pause doubles from first_pause up to max_pause and never goes past the give-up
 * time. Once the failures have lasted give_up_after, failed logs two errors, calls on_give_up and
 * throws ExitRequest{1}. retry_limits starts from the defaults and lets test settings shorten
 * them.
 */
#include "backend/retry.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/error_text.h"
#include "config/errors.h"
#include "config/test_settings.h"
#include "logging/install_logger.h"
#include "net/http.h"
#include "support/errors.h"
#include "support/interrupt.h"

namespace vorl {

namespace {

logging::Logger& log() {
    return logging::get_install_logger("retry");
}

// "2 minutes", "45 seconds", "1.5 seconds": how long the failures have lasted.
std::string duration_text(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    // Whole minutes are written as minutes only from two minutes up, so 120000 ms gives "2
    // minutes", 60000 ms gives "60 seconds" and 1500 ms gives "1.5 seconds".
    if (ms >= 120'000 && ms % 60'000 == 0) {
        return fmt::format("{} minutes", ms / 60'000);
    }
    if (ms % 1000 == 0) {
        return fmt::format("{} seconds", ms / 1000);
    }
    return fmt::format("{:.1f} seconds", static_cast<double>(ms) / 1000.0);
}

// kubectl's own words for an answer that asking again will not change.
bool is_final_kubectl_answer(const RunException& error) {
    // A plain substring search of kubectl's stderr. Any one of these reasons makes the failure
    // final, so it is not retried.
    for (std::string_view reason : {"(NotFound)", "(Forbidden)", "(Unauthorized)", "(Invalid)"}) {
        if (error.stderr_text.find(reason) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

RetryLimits retry_limits() {
    RetryLimits limits;
    if (auto value = test_settings::retry_warn_after()) {
        limits.warn_after = *value;
    }
    if (auto value = test_settings::retry_give_up_after()) {
        limits.give_up_after = *value;
    }
    if (auto value = test_settings::retry_max_pause()) {
        limits.max_pause = *value;
        // A test's max_pause below the default first pause of one second would otherwise be
        // exceeded by the first wait.
        limits.first_pause = std::min(limits.first_pause, *value);
    }
    return limits;
}

bool is_retryable(const std::exception& error, RetryKind kind) {
    if (const auto* http_error = dynamic_cast<const http::HttpError*>(&error)) {
        const long status = http_error->status;
        if (kind == RetryKind::change) {
            // A change is retried only on gateway statuses. A read is also retried on 408, 429 and
            // any status from 500 up.
            return status == 502 || status == 503 || status == 504;
        }
        return status >= 500 || status == 408 || status == 429;
    }
    if (dynamic_cast<const http::ConnectionError*>(&error) != nullptr) {
        return true;
    }
    if (kind == RetryKind::change) {
        // A read time-out or a connection that broke mid-answer: the service
        // may have acted on the request.
        return false;
    }
    if (dynamic_cast<const http::TransportError*>(&error) != nullptr) {
        return true;
    }
    if (dynamic_cast<const RunTimeoutError*>(&error) != nullptr) {
        return true;
    }
    if (const auto* run_error = dynamic_cast<const RunException*>(&error)) {
        return !is_final_kubectl_answer(*run_error);
    }
    return false;
}

Retrier::Retrier(std::string rejoin_hint, RetryLimits limits)
    : pause([](std::chrono::milliseconds duration) { interrupt::wait_or_interrupt(duration); }),
      m_rejoin_hint(std::move(rejoin_hint)),
      m_limits(limits) {}

void Retrier::failed(std::string_view what, const std::exception& error, Streak& streak) {
    const Clock::time_point at = now();
    // The post-increment compares the count from before this failure. On the first failure of a
    // streak, this sets the start time and the first pause.
    if (streak.failures++ == 0) {
        streak.first = at;
        streak.next_pause = m_limits.first_pause;
    }
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(at - streak.first);
    log().debug(fmt::format("Failure {} of {}: {}", streak.failures, what, error.what()));
    // The first failure has lasted zero, so giving up needs an earlier failure unless
    // give_up_after is zero.
    if (lasted >= m_limits.give_up_after) {
        // The cause names the failing command and what it said, not only its
        // exit status.
        log().error(fmt::format("Giving up on {} after {} of failures: {}", what,
                                duration_text(m_limits.give_up_after), error_text(error)));
        log().error(
            fmt::format("The install may still be running in the cluster.  {}", m_rejoin_hint));
        if (on_give_up) {
            on_give_up();
        }
        throw ExitRequest{1};
    }
    if (lasted >= m_limits.warn_after && !streak.warned) {
        streak.warned = true;
        log().warning(fmt::format("Still retrying {} after {} of failures: {}", what,
                                  duration_text(lasted), error.what()));
    }
    // Never past the give-up time: the last try comes at the limit.
    const auto left = m_limits.give_up_after - lasted;
    const std::chrono::milliseconds wait = std::min(streak.next_pause, left);
    // With the defaults the waits run 1, 2, 4, 8, 15, 15 … seconds. If only 3 s remain before
    // giving up, the wait on the line above is cut to 3 s.
    streak.next_pause = std::min(streak.next_pause * 2, m_limits.max_pause);
    pause(wait);
}

}  // namespace vorl
