/*
 * Follows pod logs into argo_logs under the run's log directory, in one of two ways. add_follower
 * hands followers to a PodLogStreams that is created on first use and shared by all of them.
 * start_follower instead gives each follower a thread of its own that runs follow_pod_log, a
 * blocking loop over the same PodLogFollower steps with its own client. Pod listings there go
 * through with_list_retries. The Environment supplies cluster access, the transport factory, the
 * clock and the pause. The file also parses RFC 3339 timestamps at the start of log lines into
 * seconds and nanoseconds, and formats them back for sinceTime.
 */
#include "logging/pod_logs.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <typeinfo>

#include "logging/install_logger.h"
#include "logging/pod_log_follower.h"
#include "logging/pod_log_streams.h"
#include "support/threads.h"
#include "support/utf8.h"

namespace vorl {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("PodLogs");
}

// The predicate never holds, so the wait ends only on timeout or a stop request; the local mutex
// exists only because condition_variable_any needs a lock.
void interruptible_pause(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
}

// Followers must never compete with the main thread (and, as every thread
// of the program, start with Ctrl-C blocked: start_thread).
void become_background_worker() {
    // Raising niceness by 20 lands on the lowest priority, 19.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts from March so the leap day ends the year. Trace for 1970-01-01: y=1969, era=4,
    // yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Fails when the field runs past the end or holds a non-digit; out may be partly written on
// failure.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<PodLogs::LogTime> PodLogs::log_time_of(std::string_view line) {
    // 2026-01-01T10:00:05.123456789Z
    int year, month, day, hour, minute, second;
    // The size check precedes the index tests: digits guards its own ranges, but line[4], line[7]
    // and line[10] need it.
    if (!digits(line, 0, 4, year) || line.size() < 20 || line[4] != '-' ||
        !digits(line, 5, 2, month) || line[7] != '-' || !digits(line, 8, 2, day) ||
        (line[10] != 'T' && line[10] != 't') || !digits(line, 11, 2, hour) || line[13] != ':' ||
        !digits(line, 14, 2, minute) || line[16] != ':' || !digits(line, 17, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is accepted, so a leap second parses.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int32_t nanos = 0;
    if (at < line.size() && line[at] == '.') {
        ++at;
        int count = 0;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
            // Digits past the ninth are read but dropped, which truncates the fraction: ".5" gives
            // nanos 5, scaled to 500000000.
            if (count < 9) {
                nanos = nanos * 10 + (line[at] - '0');
            }
            ++count;
            ++at;
        }
        if (count == 0) {
            return std::nullopt;
        }
        for (; count < 9; ++count) {
            nanos *= 10;
        }
    }
    std::int64_t offset = 0;
    if (at < line.size() && (line[at] == 'Z' || line[at] == 'z')) {
        ++at;
    } else if (at < line.size() && (line[at] == '+' || line[at] == '-')) {
        int oh, om;
        if (!digits(line, at + 1, 2, oh) || at + 3 >= line.size() || line[at + 3] != ':' ||
            !digits(line, at + 4, 2, om)) {
            return std::nullopt;
        }
        // The offset is subtracted below, so 12:00:00+02:00 yields 10:00:00 UTC.
        offset = (line[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    // The timestamp must end the line or be followed by a space.
    if (at < line.size() && line[at] != ' ') {
        return std::nullopt;
    }
    const std::int64_t seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offset;
    return LogTime{seconds, nanos};
}

// Nanoseconds are dropped, so the result is whole seconds in UTC.
std::string PodLogs::since_time_of(LogTime time) {
    const std::time_t seconds = static_cast<std::time_t>(time.seconds);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Any other word, DEBUG included, maps to DEBUG.
int PodLogs::level_of(std::string_view word) {
    if (word == "NOTICE" || word == "INFO") {
        return logging::INFO;
    }
    if (word == "WARNING") {
        return logging::WARNING;
    }
    if (word == "ERROR") {
        return logging::ERROR;
    }
    return logging::DEBUG;
}

PodLogs::PodLogs(const fs::path& run_log_dir, std::string activity)
    : PodLogs(run_log_dir, std::move(activity),
              Environment{kube::load_cluster_access(), &http::make_curl_transport, &Clock::now,
                          &interruptible_pause}) {}

PodLogs::PodLogs(const fs::path& run_log_dir, std::string activity, Environment environment)
    : m_pod_log_dir(run_log_dir / "argo_logs"),
      m_activity(std::move(activity)),
      m_env(std::move(environment)) {
    fs::create_directories(m_pod_log_dir);
    // The lookup only probes the service; a failure is logged at debug, and construction goes on.
    try {
        kube::Client client = make_client();
        client.set_timeout(REQUEST_TIMEOUT);
        client.read_service("dumo", "elasticsearch");
    } catch (const std::exception&) {
        logger().debug("Unable to find elasticsearch service.");
    }
}

kube::Client PodLogs::make_client() const {
    return kube::Client(m_env.access, m_env.make_transport());
}

std::jthread PodLogs::start_follower(std::string pod, std::string container, std::string log_prefix,
                                     std::stop_token stop, std::stop_token finish,
                                     std::shared_ptr<FollowerWatch> watch) {
    // The lambda owns its own copies of the strings and the watch pointer, but it uses this
    // PodLogs, so the object must outlive the thread.
    return start_thread([this, pod = std::move(pod), container = std::move(container),
                         log_prefix = std::move(log_prefix), stop, finish,
                         watch = std::move(watch)] {
        follow_pod_log(pod, container, log_prefix, stop, finish, watch.get());
    });
}

PodLogs::~PodLogs() = default;

// The shared streams are made on first use under the mutex. If making them throws, the error is
// logged and an empty handle is returned.
PodLogs::FollowerHandle PodLogs::add_follower(std::string pod, std::string container,
                                              std::string log_prefix, std::stop_token stop,
                                              std::stop_token finish,
                                              std::shared_ptr<FollowerWatch> watch) {
    std::lock_guard lock(m_streams_mutex);
    try {
        if (!m_streams) {
            m_streams = std::make_unique<PodLogStreams>(m_env.access, m_pod_log_dir, m_env.now);
        }
    } catch (const std::exception& error) {
        logger().error(fmt::format("Unable to follow the log of pod {}: {}", pod, error.what()));
        return FollowerHandle();
    }
    return m_streams->add(std::move(pod), std::move(container), std::move(log_prefix),
                          std::move(stop), std::move(finish), std::move(watch));
}

void PodLogs::wait_idle() {
    std::lock_guard lock(m_streams_mutex);
    if (m_streams) {
        m_streams->wait_idle();
    }
}

void PodLogs::follow_pod_log(const std::string& pod, const std::string& container,
                             const std::string& log_prefix, std::stop_token stop,
                             std::stop_token finish, FollowerWatch* watch) {
    become_background_worker();
    PodLogFollower follower(pod, container, log_prefix, stop, finish, watch);
    // Its own connection: followers never share a client.
    kube::Client client = make_client();
    client.set_timeout(REQUEST_TIMEOUT);
    if (!follower.open(m_pod_log_dir, m_env.now())) {
        return;
    }
    // Raised by either signal: the end of the workflow starts the final read
    // at once, whatever pause it meets.
    std::stop_source stop_or_finish;
    // Either signal stops stop_or_finish; a callback whose token is already stopped runs at once.
    std::stop_callback on_stop(stop, [&] { stop_or_finish.request_stop(); });
    std::stop_callback on_finish(finish, [&] { stop_or_finish.request_stop(); });
    while (true) {
        PodLogFollower::Next next = follower.next();
        switch (next.step) {
            case PodLogFollower::Step::done:
                return;
            case PodLogFollower::Step::request:
                try {
                    http::StreamEnd end = client.stream_log(
                        std::string(NAMESPACE), pod, next.options,
                        [&](std::string_view line) { return follower.on_line(line); },
                        [&] { return follower.cancelled(); });
                    follower.on_stream_end(end);
                } catch (const std::exception&) {
                    follower.on_stream_error(std::current_exception(), m_env.now());
                }
                break;
            case PodLogFollower::Step::pause:
                // Only a pause that the finish signal may cut short wakes on finish; the others
                // wake only on stop.
                m_env.pause(next.pause, next.finish_cuts_pause ? stop_or_finish.get_token() : stop);
                follower.on_pause_done();
                break;
            case PodLogFollower::Step::pod_check:
                // A failed listing, after its retries, counts as the pod not running.
                follower.on_pod_check(is_running(pod, client));
                break;
        }
    }
}

bool PodLogs::is_running(const std::string& pod) {
    kube::Client client = make_client();
    client.set_timeout(REQUEST_TIMEOUT);
    return is_running(pod, client);
}

bool PodLogs::is_running(const std::string& pod, kube::Client& client) {
    // Only the names are read: hundreds of followers ask this at the same
    // moments, and the whole list of pods is large.
    std::optional<std::vector<std::string>> names =
        with_list_retries(pod, [&] { return client.list_pod_names(std::string(NAMESPACE)); });
    return names && std::find(names->begin(), names->end(), pod) != names->end();
}

std::optional<Value> PodLogs::list_namespaced_pod(const std::string& pod) {
    kube::Client client = make_client();
    client.set_timeout(REQUEST_TIMEOUT);
    return list_namespaced_pod(pod, client);
}

std::optional<Value> PodLogs::list_namespaced_pod(const std::string& pod, kube::Client& client) {
    return with_list_retries(pod, [&] {
        Value list = client.list_pods(std::string(NAMESPACE));
        auto items = list.find("items");
        if (items != list.end() && items->is_array()) {
            return Value(*items);
        }
        // A missing or null items field means an empty list; any other type throws, which
        // with_list_retries retries.
        if (items == list.end() || items->is_null()) {
            return Value::array();
        }
        throw http::OtherError("The pod list's items are not a list");
    });
}

// Makes up to LIST_RETRIES+1 attempts, pausing LIST_RETRY_PAUSE between them with an empty stop
// token, so the pause is never cut short; the result is nullopt once all attempts fail.
template <typename Listing>
auto PodLogs::with_list_retries(const std::string& pod, Listing listing)
    -> std::optional<decltype(listing())> {
    for (int attempt = 0;; ++attempt) {
        try {
            return listing();
        } catch (const std::exception&) {
            if (attempt >= LIST_RETRIES) {
                logger().debug(fmt::format("Could not list pods.  Giving up on pod {}.", pod));
                return std::nullopt;
            }
            m_env.pause(LIST_RETRY_PAUSE, {});
        }
    }
}

}  // namespace vorl
