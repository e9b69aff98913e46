#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/follower_watch.h"
#include "net/http.h"
#include "net/kube.h"
#include "support/value.h"

// The pod log follower: streams the log of one container of a workflow step's
// pod from the Kubernetes API into a file of its own and through the install
// logger, at a level read from each line. One follower runs per pod container.
// The workflow monitor's followers all run on one thread, their streams in one
// event loop (add_follower, logging/pod_log_streams.h); follow_pod_log runs
// one on the calling thread with a connection of its own.
namespace vorl {

class PodLogStreams;

class PodLogs {
public:
    // One parsed log line: the level word, the console text, the file text.
    struct ParseResult {
        std::string level;
        std::string console;
        std::string file;

        bool operator==(const ParseResult&) const = default;
    };

    // What a follower needs from the outside world; tests replace parts.
    struct Environment {
        kube::ClusterAccess access;
        std::function<std::unique_ptr<http::Transport>()> make_transport;
        std::function<std::chrono::steady_clock::time_point()> now;
        // Waits for the duration or until the stop token is raised.
        std::function<void(std::chrono::milliseconds, std::stop_token)> pause;
    };

    // `run_log_dir` is the per-run log directory <log_dir>/<timestamp>; the
    // pod logs go to its `argo_logs`. Reads the kubeconfig (its failures reach
    // the caller) and looks for the elasticsearch service (only logged).
    PodLogs(const std::filesystem::path& run_log_dir, std::string activity);
    PodLogs(const std::filesystem::path& run_log_dir, std::string activity,
            Environment environment);
    ~PodLogs();
    PodLogs(const PodLogs&) = delete;
    PodLogs& operator=(const PodLogs&) = delete;

    // A follower of the event loop; join() waits until it has ended.
    class FollowerHandle {
    public:
        FollowerHandle() = default;
        explicit FollowerHandle(std::shared_ptr<std::atomic<bool>> done)
            : m_done(std::move(done)) {}
        bool joinable() const { return m_done != nullptr; }
        bool done() const { return m_done == nullptr || m_done->load(); }
        void join() {
            if (m_done) {
                m_done->wait(false);
                m_done.reset();
            }
        }

    private:
        std::shared_ptr<std::atomic<bool>> m_done;
    };

    // Follows `container` of `pod` as follow_pod_log does, on the one thread
    // that carries every follower of this object: no thread and, where the
    // API server speaks HTTP/2, no connection of its own; its pod checks read
    // a listing shared by all followers, made at most once a second. Uses the
    // environment's cluster access and clock, and libcurl for the requests
    // (not make_transport). When libcurl cannot be loaded, logs an error and
    // returns an ended follower. `watch`, when given, learns of every line
    // written and of lost streams.
    FollowerHandle add_follower(std::string pod, std::string container, std::string log_prefix,
                                std::stop_token stop, std::stop_token finish = {},
                                std::shared_ptr<FollowerWatch> watch = {});

    // Once every follower of add_follower has ended (their handles joined),
    // waits until the thread that carried them has ended too.
    void wait_idle();

    // Follows `container` of `pod` until `stop` is raised, the pod is gone, or
    // API errors outlast POLL_LOGS from the start. Raising `finish` says the
    // workflow has ended: the follower then reads what is left of the log
    // once more without following and ends, so that the last lines of a
    // container are not lost to the end of the monitoring. That last read is
    // retried after a broken stream or a server error (up to FINAL_TRIES
    // requests), not after an answer that the container or pod has no log.
    // A stream that ends by itself before that is asked again after
    // ENDED_STREAM_PAUSE, a pause that `stop` or `finish` cuts short; the
    // pause doubles, up to ENDED_STREAM_PAUSE_MOST, while the requests bring
    // no new line.
    // Lowers the calling thread's priority and blocks SIGINT in it: call it
    // on a thread of its own (see start_follower). `watch`, when given,
    // learns of every line written and of lost streams.
    void follow_pod_log(const std::string& pod, const std::string& container,
                        const std::string& log_prefix, std::stop_token stop,
                        std::stop_token finish = {}, FollowerWatch* watch = nullptr);

    // A thread running follow_pod_log; joined when the handle goes away.
    std::jthread start_follower(std::string pod, std::string container, std::string log_prefix,
                                std::stop_token stop, std::stop_token finish = {},
                                std::shared_ptr<FollowerWatch> watch = {});

    // True when a pod of that name exists in namespace argo, in any phase.
    bool is_running(const std::string& pod);

    // The pods of namespace argo, or nothing when listing fails 101 times in a
    // row (0.1 seconds apart).
    std::optional<Value> list_namespaced_pod(const std::string& pod);

    static std::vector<ParseResult> parse_str(std::string_view block);

    // The console level of a level word.
    static int level_of(std::string_view word);

    // The time stamp the API puts in front of a line asked for with
    // timestamps=true (RFC 3339, up to nine fraction digits, `Z` or an
    // offset, then a blank), as a point in time; nothing when the line does
    // not start with one.
    struct LogTime {
        std::int64_t seconds = 0;  // since 1970-01-01 UTC
        std::int32_t nanos = 0;
        auto operator<=>(const LogTime&) const = default;
    };
    static std::optional<LogTime> log_time_of(std::string_view line);

    // The `sinceTime` of a reconnect after a line of time `time`: its whole
    // second, since the API honours no finer time.
    static std::string since_time_of(LogTime time);

    const std::filesystem::path& pod_log_dir() const { return m_pod_log_dir; }
    const std::string& activity() const { return m_activity; }

    static constexpr std::chrono::seconds POLL_LOGS{1200};
    static constexpr std::chrono::seconds REQUEST_TIMEOUT{30};
    static constexpr std::chrono::milliseconds ERROR_PAUSE{500};
    // Between two requests for a container whose stream ended by itself (the
    // container is done, its pod still there): without it an ended container
    // is asked for its log again and again as fast as the API answers.
    static constexpr std::chrono::milliseconds ENDED_STREAM_PAUSE{1000};
    static constexpr std::chrono::milliseconds ENDED_STREAM_PAUSE_MOST{8000};
    static constexpr std::chrono::milliseconds LIST_RETRY_PAUSE{100};
    static constexpr int LIST_RETRIES = 100;
    static constexpr int FINAL_TRIES = 10;
    static constexpr std::string_view NAMESPACE = "argo";

private:
    kube::Client make_client() const;
    bool is_running(const std::string& pod, kube::Client& client);
    std::optional<Value> list_namespaced_pod(const std::string& pod, kube::Client& client);
    // Runs `listing` until it succeeds, up to LIST_RETRIES retries.
    template <typename Listing>
    auto with_list_retries(const std::string& pod, Listing listing)
        -> std::optional<decltype(listing())>;

    std::filesystem::path m_pod_log_dir;
    std::string m_activity;
    Environment m_env;
    std::mutex m_streams_mutex;
    std::unique_ptr<PodLogStreams> m_streams;  // made with the first add_follower
};

}  // namespace vorl
