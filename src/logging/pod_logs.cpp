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
#include "support/threads.h"
#include "support/utf8.h"

namespace vorl {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("PodLogs");
}

void interruptible_pause(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
}

// The name of an error's kind without its namespaces, as the debug record
// shows it.
std::string kind_name(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    std::free(demangled);
    std::size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Followers must never compete with the main thread (and, as every thread
// of the program, start with Ctrl-C blocked: start_thread).
void become_background_worker() {
    // Raising niceness by 20 lands on the lowest priority, 19.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}

long whole_seconds_since(Clock::time_point since, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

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

// Where the follower stands in a container's log: the time stamp of the last
// line written to the file and how many lines with exactly that time stamp
// were written. A reconnect asks from that line's second and drops what was
// written already, so no line is lost and none repeated.
struct LogPosition {
    PodLogs::LogTime time;
    std::size_t lines_at_time = 0;
};

}  // namespace

std::optional<PodLogs::LogTime> PodLogs::log_time_of(std::string_view line) {
    // 2026-01-01T10:00:05.123456789Z
    int year, month, day, hour, minute, second;
    if (!digits(line, 0, 4, year) || line.size() < 20 || line[4] != '-' ||
        !digits(line, 5, 2, month) || line[7] != '-' || !digits(line, 8, 2, day) ||
        (line[10] != 'T' && line[10] != 't') || !digits(line, 11, 2, hour) || line[13] != ':' ||
        !digits(line, 14, 2, minute) || line[16] != ':' || !digits(line, 17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int32_t nanos = 0;
    if (at < line.size() && line[at] == '.') {
        ++at;
        int count = 0;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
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
        offset = (line[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at < line.size() && line[at] != ' ') {
        return std::nullopt;
    }
    const std::int64_t seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offset;
    return LogTime{seconds, nanos};
}

std::string PodLogs::since_time_of(LogTime time) {
    const std::time_t seconds = static_cast<std::time_t>(time.seconds);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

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
    return start_thread([this, pod = std::move(pod), container = std::move(container),
                         log_prefix = std::move(log_prefix), stop, finish,
                         watch = std::move(watch)] {
        follow_pod_log(pod, container, log_prefix, stop, finish, watch.get());
    });
}

void PodLogs::follow_pod_log(const std::string& pod, const std::string& container,
                             const std::string& log_prefix, std::stop_token stop,
                             std::stop_token finish, FollowerWatch* watch) {
    become_background_worker();
    // Whether this follower counts among the watch's reconnecting ones.
    struct Lost {
        FollowerWatch* watch;
        bool lost = false;
        void set(bool now) {
            if (watch != nullptr && now != lost) {
                watch->reconnecting.fetch_add(now ? 1 : -1);
            }
            lost = now;
        }
        ~Lost() { set(false); }
    } lost{watch};
    fs::path path = m_pod_log_dir / fmt::format("{}-{}.txt", pod, container);
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        logger().error(
            fmt::format("Unable to write the pod log {}: {}", path.string(), std::strerror(errno)));
        return;
    }
    struct Closer {
        std::FILE* file;
        ~Closer() { std::fclose(file); }
    } closer{file};

    // Its own connection: followers never share a client.
    kube::Client client = make_client();
    client.set_timeout(REQUEST_TIMEOUT);
    logging::Logger& log = logger();
    const Clock::time_point start = m_env.now();
    std::optional<LogPosition> position;
    // Per request: whether lines already written are still coming back, how
    // many lines of the last written time stamp came back so far, and
    // whether the current line (and so its pieces) is dropped.
    bool catching_up = false;
    std::size_t seen_at_time = 0;
    bool dropping = false;

    // A write that fails (a full disk, a file-size limit) is said on the
    // console at once, naming the file and the system's reason; the lines go
    // on reaching the install log and the console.
    bool write_failing = false;
    auto write = [&](std::string_view block) {
        for (const ParseResult& result : parse_str(utf8::sanitize(block))) {
            errno = 0;
            std::fwrite(result.file.data(), 1, result.file.size(), file);
            std::fputc('\n', file);
            if (std::fflush(file) != 0 || std::ferror(file) != 0) {
                const int error = errno != 0 ? errno : EIO;
                std::clearerr(file);
                if (!write_failing) {
                    write_failing = true;
                    log.error(fmt::format("Unable to write the pod log {}: {}", path.string(),
                                          std::strerror(error)));
                }
            } else {
                write_failing = false;
            }
            log.log(level_of(result.level), fmt::format("{}       {}", log_prefix, result.console));
            if (watch != nullptr) {
                watch->line_written();
            }
            lost.set(false);
        }
        // The stop signal is obeyed between lines: the block in hand is
        // written whole first.
        return !stop.stop_requested();
    };
    // Set while a long line is coming in pieces (a piece fills MAX_LINE):
    // its remaining pieces are taken even after the stop signal, so that a
    // stop never cuts a line in two.
    bool in_long_line = false;
    auto on_line = [&](std::string_view block) {
        in_long_line = block.size() >= http::MAX_LINE;
        std::optional<LogTime> time = log_time_of(block);
        if (!time) {
            // A piece of a long line, or a line the API sent without a time
            // stamp: it goes with the line before it.
            return (dropping ? !stop.stop_requested() : write(block)) || in_long_line;
        }
        if (catching_up) {
            if (*time < position->time) {
                dropping = true;
            } else if (*time == position->time && ++seen_at_time <= position->lines_at_time) {
                dropping = true;
            } else {
                catching_up = false;
                dropping = false;
            }
            if (dropping) {
                return !stop.stop_requested() || in_long_line;
            }
        }
        dropping = false;
        if (!position || *time > position->time) {
            position = LogPosition{*time, 1};
        } else if (*time == position->time) {
            ++position->lines_at_time;
        }
        return write(block) || in_long_line;
    };
    // Once the workflow has ended, the rest of the log is read once more
    // without following.
    bool final_pass = false;
    int final_tries = 0;
    // A quiet stream ends as soon as the stop signal comes (or the workflow
    // ends), not only when the request times out.
    auto cancelled = [&] {
        return (stop.stop_requested() && !in_long_line) || (!final_pass && finish.stop_requested());
    };
    // Raised by either signal: the end of the workflow starts the final pass
    // at once, whatever pause it meets.
    std::stop_source stop_or_finish;
    std::stop_callback on_stop(stop, [&] { stop_or_finish.request_stop(); });
    std::stop_callback on_finish(finish, [&] { stop_or_finish.request_stop(); });

    while (true) {
        if (!final_pass && finish.stop_requested()) {
            final_pass = true;
        }
        if (final_pass && final_tries++ >= FINAL_TRIES) {
            return;
        }
        kube::LogOptions options;
        options.container = container;
        options.follow = !final_pass;
        options.timestamps = true;
        options.pretty = true;
        options.timeout = REQUEST_TIMEOUT;
        // A reconnect asks from the second of the last written line; what
        // was written already is dropped as it comes again. Before the first
        // line, the whole log is asked for.
        catching_up = position.has_value();
        seen_at_time = 0;
        dropping = false;
        if (position) {
            options.since_time = since_time_of(position->time);
        }
        try {
            http::StreamEnd end =
                client.stream_log(std::string(NAMESPACE), pod, options, on_line, cancelled);
            if (end == http::StreamEnd::stopped || stop.stop_requested()) {
                return;
            }
            lost.set(false);
            if (end == http::StreamEnd::finished) {
                if (final_pass) {
                    return;
                }
                m_env.pause(ENDED_STREAM_PAUSE, stop_or_finish.get_token());
            }
        } catch (const http::ReadTimeout&) {
            // Reconnect at once: a quiet stream, not a lost one.
            lost.set(false);
        } catch (const http::HttpError& error) {
            lost.set(true);
            if (final_pass && error.status < 500) {
                return;  // a container that never ran, or a pod that is gone
            }
            if (whole_seconds_since(start, m_env.now()) >= POLL_LOGS.count()) {
                log.debug(fmt::format("Giving up following the log for pod {}!", pod));
                return;
            }
            m_env.pause(ERROR_PAUSE, stop);
        } catch (const http::ConnectionError&) {
            lost.set(true);
            if (whole_seconds_since(start, m_env.now()) >= POLL_LOGS.count()) {
                log.debug(fmt::format("Giving up following the log for pod {}!", pod));
                return;
            }
            m_env.pause(ERROR_PAUSE, stop);
        } catch (const std::exception& error) {
            log.debug("Caught unhandled exception in PodLogs:");
            log.debug(fmt::format("\tname={}", kind_name(error)));
            log.debug(fmt::format("\tException={}", error.what()));
        }
        if (stop.stop_requested()) {
            return;
        }
        if (!is_running(pod, client)) {
            return;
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
        if (items == list.end() || items->is_null()) {
            return Value::array();
        }
        throw http::OtherError("The pod list's items are not a list");
    });
}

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
