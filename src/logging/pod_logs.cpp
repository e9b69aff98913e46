#include "logging/pod_logs.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "logging/install_logger.h"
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

// Followers must never compete with the main thread, and Ctrl-C is the main
// thread's business.
void become_background_worker() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    // Raising niceness by 20 lands on the lowest priority, 19.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}

long whole_seconds_since(Clock::time_point since, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// How far back a reconnect asks for lines. The time since the last read is
// rounded up and one more second is added: the new request needs time to
// reach the server, and every line written in that gap would otherwise be
// lost. Asking too far back only repeats a few lines in the file, which is
// the lesser harm.
long reconnect_since_seconds(Clock::time_point last_read, Clock::time_point now) {
    auto elapsed = std::chrono::ceil<std::chrono::seconds>(now - last_read).count();
    return std::max<long>(elapsed, 0) + 1;
}

}  // namespace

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
                                     std::stop_token stop) {
    return std::jthread([this, pod = std::move(pod), container = std::move(container),
                         log_prefix = std::move(log_prefix),
                         stop] { follow_pod_log(pod, container, log_prefix, stop); });
}

void PodLogs::follow_pod_log(const std::string& pod, const std::string& container,
                             const std::string& log_prefix, std::stop_token stop) {
    become_background_worker();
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
    std::optional<Clock::time_point> last_read;

    auto on_line = [&](std::string_view block) {
        for (const ParseResult& result : parse_str(utf8::sanitize(block))) {
            std::fwrite(result.file.data(), 1, result.file.size(), file);
            std::fputc('\n', file);
            std::fflush(file);
            log.log(level_of(result.level), fmt::format("{}       {}", log_prefix, result.console));
            if (stop.stop_requested()) {
                return false;
            }
        }
        return true;
    };
    // A quiet stream ends as soon as the stop signal comes, not only when the
    // request times out.
    auto stopped = [&] { return stop.stop_requested(); };

    while (true) {
        kube::LogOptions options;
        options.container = container;
        options.follow = true;
        options.timestamps = true;
        options.pretty = true;
        options.timeout = REQUEST_TIMEOUT;
        if (last_read) {
            options.since_seconds = reconnect_since_seconds(*last_read, m_env.now());
        }
        try {
            http::StreamEnd end =
                client.stream_log(std::string(NAMESPACE), pod, options, on_line, stopped);
            if (end != http::StreamEnd::finished) {
                return;
            }
            last_read = m_env.now();
        } catch (const http::ReadTimeout&) {
            last_read = m_env.now();
        } catch (const http::HttpError&) {
            if (whole_seconds_since(start, m_env.now()) >= POLL_LOGS.count()) {
                log.debug(fmt::format("Giving up following the log for pod {}!", pod));
                return;
            }
            last_read = m_env.now();
            m_env.pause(ERROR_PAUSE, stop);
        } catch (const http::ConnectionError&) {
            if (whole_seconds_since(start, m_env.now()) >= POLL_LOGS.count()) {
                log.debug(fmt::format("Giving up following the log for pod {}!", pod));
                return;
            }
            last_read = m_env.now();
            m_env.pause(ERROR_PAUSE, stop);
        } catch (const std::exception& error) {
            log.debug("Caught unhandled exception in PodLogs:");
            log.debug(fmt::format("\tname={}", kind_name(error)));
            log.debug(fmt::format("\tException={}", error.what()));
            last_read = m_env.now();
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
