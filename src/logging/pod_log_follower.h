#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "logging/follower_watch.h"
#include "logging/pod_logs.h"
#include "net/http.h"
#include "net/kube.h"

// What one pod log follower decides, apart from how its requests travel: the
// pod log file, the lines written and dropped, reconnects with sinceTime,
// pauses, the pod check, the final read and the give-up horizon. The same
// decisions drive a follower on a thread of its own (PodLogs::follow_pod_log)
// and the thousands carried by one event loop (PodLogStreams).
//
// A driver asks next() what to do, does it, and reports the outcome with the
// matching on_... call; then it asks again, until next() says done.
namespace vorl {

class PodLogFollower {
public:
    using Clock = std::chrono::steady_clock;

    enum class Step {
        request,    // stream the log with `options`; report on_line, then on_stream_end/error
        pause,      // wait `pause` (cut short by the stop signal, or also by the end of the
                    // workflow when `finish_cuts_pause`); report on_pause_done
        pod_check,  // find out whether the pod still exists; report on_pod_check
        done,       // the follower has ended
    };
    struct Next {
        Step step = Step::done;
        kube::LogOptions options;
        std::chrono::milliseconds pause{0};
        bool finish_cuts_pause = false;
    };

    // `watch`, when given, learns of every line written and of a lost
    // stream; it must outlive the follower.
    PodLogFollower(std::string pod, std::string container, std::string log_prefix,
                   std::stop_token stop, std::stop_token finish, FollowerWatch* watch = nullptr);
    ~PodLogFollower();
    PodLogFollower(const PodLogFollower&) = delete;
    PodLogFollower& operator=(const PodLogFollower&) = delete;

    // Opens (empties) the pod log file in `dir`; logs an error and returns
    // false when it cannot. `start` begins the give-up horizon.
    bool open(const std::filesystem::path& dir, Clock::time_point start);

    Next next();

    // The current request has been answered: the stream is open again.
    void on_stream_open();
    // One line (or piece of an overlong line) of the current request.
    // False: end the request (the stop signal is set).
    bool on_line(std::string_view block);
    // True while the current request should be given up: the stop signal
    // (unless a long line is still coming in pieces), or the end of the
    // workflow before the final read.
    bool cancelled() const;
    void on_stream_end(http::StreamEnd end);
    // The request failed; `now` is checked against the give-up horizon.
    void on_stream_error(std::exception_ptr error, Clock::time_point now);
    void on_pause_done();
    void on_pod_check(bool exists);

    // A pause or a request waiting on the signals should end now.
    bool pause_cut_short(bool finish_cuts_pause) const;

    const std::string& pod() const { return m_pod; }
    const std::stop_token& stop_token() const { return m_stop; }

private:
    enum class Phase { request, streaming, pause, pod_check, done };

    bool write(std::string_view block);
    void give_up_or_pause(Clock::time_point now);
    // Whether this follower counts among the watch's reconnecting ones.
    void set_lost(bool lost);

    std::string m_pod;
    std::string m_container;
    std::string m_log_prefix;
    std::stop_token m_stop;
    std::stop_token m_finish;
    FollowerWatch* m_watch;
    bool m_lost = false;
    int m_fd = -1;
    std::filesystem::path m_path;
    // Set while writes to the file fail: the failure is said once, until a
    // write succeeds again.
    bool m_write_failing = false;
    // Set while a long line is coming in pieces (a piece fills MAX_LINE):
    // its remaining pieces are taken even after the stop signal, so that a
    // stop never cuts a line in two.
    bool m_in_long_line = false;
    Clock::time_point m_start;
    Phase m_phase = Phase::request;
    std::chrono::milliseconds m_pause{0};
    bool m_finish_cuts_pause = false;

    // Where the follower stands in the log: the time stamp of the last line
    // written to the file and how many lines with exactly that time stamp
    // were written. A reconnect asks from that line's second and drops what
    // was written already, so no line is lost and none repeated.
    std::optional<PodLogs::LogTime> m_time;
    std::size_t m_lines_at_time = 0;
    // Per request: whether lines already written are still coming back, how
    // many lines of the last written time stamp came back so far, and
    // whether the current line (and so its pieces) is dropped.
    bool m_catching_up = false;
    std::size_t m_seen_at_time = 0;
    bool m_dropping = false;
    // Once the workflow has ended, the rest of the log is read once more
    // without following.
    bool m_final_pass = false;
    int m_final_tries = 0;
    // Whether the current request has written a line, and the pause taken
    // after the last stream that ended by itself. An ended container is
    // asked again less and less often while nothing new comes: thousands of
    // ended containers asked every second load the API server for nothing,
    // and the final read takes what is left once the workflow ends.
    bool m_wrote_in_request = false;
    std::chrono::milliseconds m_ended_pause{0};
};

}  // namespace vorl
