#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "logging/pod_log_follower.h"
#include "logging/pod_logs.h"
#include "net/kube.h"
#include "net/stream_loop.h"

// Every pod log follower of the process on one thread: their streams share
// one event loop (http::StreamLoop, HTTP/2 connections where the API server
// offers them) and their pod checks share one listing of the pods, made at
// most once a second (after a failed listing, again after LIST_RETRY_PAUSE).
// The thread runs at the lowest priority and never takes Ctrl-C; it runs
// only while there is a follower, so a process that follows nothing (between
// two workflows, after a disconnect) has no thread of it.
namespace vorl {

class PodLogStreams {
public:
    using Clock = std::chrono::steady_clock;

    // Throws http::OtherError when libcurl cannot be loaded.
    PodLogStreams(kube::ClusterAccess access, std::filesystem::path pod_log_dir,
                  std::function<Clock::time_point()> now);
    // Ends the thread; followers still running end without another line.
    ~PodLogStreams();
    PodLogStreams(const PodLogStreams&) = delete;
    PodLogStreams& operator=(const PodLogStreams&) = delete;

    // Follows `container` of `pod` as PodLogs::follow_pod_log does, starting
    // the thread when it is not running. Any thread.
    PodLogs::FollowerHandle add(std::string pod, std::string container, std::string log_prefix,
                                std::stop_token stop, std::stop_token finish,
                                std::shared_ptr<FollowerWatch> watch = {});

    // Once every follower has ended (their handles joined), waits for the
    // thread to end; returns at once while a follower is still running.
    void wait_idle();

    // The shared listing is made at most this often.
    static constexpr std::chrono::milliseconds LISTING_INTERVAL{1000};

private:
    struct Entry;

    void run();
    void advance(Entry& entry);
    void end(Entry& entry);
    void on_signals();
    void fire_timers(Clock::time_point now);
    void start_listing(Clock::time_point now);
    void on_listing(http::Response response, std::exception_ptr error);
    // Whether the listing in m_pods, begun at `listing_started`, can answer
    // the entry's pod check: a pod it holds exists; a pod it lacks is gone
    // only if the listing was begun after the follower was taken on.
    bool listing_tells(const Entry& entry, Clock::time_point listing_started) const;
    std::chrono::milliseconds wait_time(Clock::time_point now) const;

    kube::Client m_requests;  // builds the requests; sends none
    std::filesystem::path m_pod_log_dir;
    std::function<Clock::time_point()> m_now;
    http::StreamLoop m_loop;

    // Handed over from other threads.
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Entry>> m_incoming;
    std::atomic<bool> m_signalled{false};
    std::atomic<bool> m_exit{false};
    bool m_running = false;                   // the thread takes incoming followers (under m_mutex)
    std::atomic<std::size_t> m_followers{0};  // added and not ended

    // Starting, replacing and joining the thread.
    std::mutex m_thread_mutex;
    std::jthread m_thread;

    // The loop thread's own.
    std::map<Entry*, std::unique_ptr<Entry>> m_entries;
    std::multimap<Clock::time_point, Entry*> m_timers;
    std::vector<Entry*> m_waiting_for_listing;
    bool m_listing_in_flight = false;
    http::StreamLoop::Id m_listing = 0;
    Clock::time_point m_listing_started;
    Clock::time_point m_next_listing{};
    std::optional<Clock::time_point> m_listed_at;
    std::unordered_set<std::string> m_pods;
};

}  // namespace vorl
