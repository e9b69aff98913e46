#include "logging/pod_log_follower.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "logging/install_logger.h"
#include "support/utf8.h"

namespace vorl {

namespace fs = std::filesystem;

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("PodLogs");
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

// Writes the whole text, as one write where the kernel allows; the error
// number of a failed write, 0 when all went out.
int write_all(int fd, std::string_view text) {
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>("\n"), 1}};
    int first = 0;
    while (first < 2) {
        ssize_t n = ::writev(fd, parts + first, 2 - first);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        auto left = static_cast<std::size_t>(n);
        while (first < 2 && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return 0;
}

}  // namespace

PodLogFollower::PodLogFollower(std::string pod, std::string container, std::string log_prefix,
                               std::stop_token stop, std::stop_token finish, FollowerWatch* watch)
    : m_pod(std::move(pod)),
      m_container(std::move(container)),
      m_log_prefix(std::move(log_prefix)),
      m_stop(std::move(stop)),
      m_finish(std::move(finish)),
      m_watch(watch) {}

PodLogFollower::~PodLogFollower() {
    set_lost(false);
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool PodLogFollower::open(const fs::path& dir, Clock::time_point start) {
    m_path = dir / fmt::format("{}-{}.txt", m_pod, m_container);
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        logger().error(fmt::format("Unable to write the pod log {}: {}", m_path.string(),
                                   std::strerror(errno)));
        m_phase = Phase::done;
        return false;
    }
    m_start = start;
    return true;
}

PodLogFollower::Next PodLogFollower::next() {
    Next next;
    switch (m_phase) {
        case Phase::request: {
            if (!m_final_pass && m_finish.stop_requested()) {
                m_final_pass = true;
            }
            if (m_final_pass && m_final_tries++ >= PodLogs::FINAL_TRIES) {
                m_phase = Phase::done;
                break;
            }
            next.step = Step::request;
            kube::LogOptions& options = next.options;
            options.container = m_container;
            options.follow = !m_final_pass;
            options.timestamps = true;
            options.pretty = true;
            options.timeout = PodLogs::REQUEST_TIMEOUT;
            // A reconnect asks from the second of the last written line; what
            // was written already is dropped as it comes again. Before the
            // first line, the whole log is asked for.
            m_catching_up = m_time.has_value();
            m_seen_at_time = 0;
            m_dropping = false;
            m_wrote_in_request = false;
            if (m_time) {
                options.since_time = PodLogs::since_time_of(*m_time);
            }
            m_phase = Phase::streaming;
            return next;
        }
        case Phase::pause:
            next.step = Step::pause;
            next.pause = m_pause;
            next.finish_cuts_pause = m_finish_cuts_pause;
            return next;
        case Phase::pod_check:
            if (m_stop.stop_requested()) {
                m_phase = Phase::done;
                break;
            }
            next.step = Step::pod_check;
            return next;
        case Phase::streaming:
        case Phase::done:
            break;
    }
    next.step = Step::done;
    return next;
}

void PodLogFollower::set_lost(bool lost) {
    if (m_watch != nullptr && lost != m_lost) {
        m_watch->reconnecting.fetch_add(lost ? 1 : -1);
    }
    m_lost = lost;
}

bool PodLogFollower::write(std::string_view block) {
    logging::Logger& log = logger();
    for (const PodLogs::ParseResult& result : PodLogs::parse_str(utf8::sanitize(block))) {
        // A write that fails (a full disk, a file-size limit) is said on the
        // console at once, naming the file and the system's reason; the
        // lines go on reaching the install log and the console.
        if (int error = write_all(m_fd, result.file); error != 0) {
            if (!m_write_failing) {
                m_write_failing = true;
                log.error(fmt::format("Unable to write the pod log {}: {}", m_path.string(),
                                      std::strerror(error)));
            }
        } else {
            m_write_failing = false;
        }
        log.log(PodLogs::level_of(result.level),
                fmt::format("{}       {}", m_log_prefix, result.console));
        if (m_watch != nullptr) {
            m_watch->line_written();
        }
        m_wrote_in_request = true;
        set_lost(false);
    }
    // The stop signal is obeyed between lines: the block in hand is written
    // whole first.
    return !m_stop.stop_requested();
}

void PodLogFollower::on_stream_open() {
    // A quiet container's stream is connected, not lost, though no line
    // comes through it.
    set_lost(false);
}

bool PodLogFollower::on_line(std::string_view block) {
    m_in_long_line = block.size() >= http::MAX_LINE;
    std::optional<PodLogs::LogTime> time = PodLogs::log_time_of(block);
    if (!time) {
        // A piece of a long line, or a line the API sent without a time
        // stamp: it goes with the line before it.
        return (m_dropping ? !m_stop.stop_requested() : write(block)) || m_in_long_line;
    }
    if (m_catching_up) {
        if (*time < *m_time) {
            m_dropping = true;
        } else if (*time == *m_time && ++m_seen_at_time <= m_lines_at_time) {
            m_dropping = true;
        } else {
            m_catching_up = false;
            m_dropping = false;
        }
        if (m_dropping) {
            return !m_stop.stop_requested() || m_in_long_line;
        }
    }
    m_dropping = false;
    if (!m_time || *time > *m_time) {
        m_time = *time;
        m_lines_at_time = 1;
    } else if (*time == *m_time) {
        ++m_lines_at_time;
    }
    return write(block) || m_in_long_line;
}

bool PodLogFollower::cancelled() const {
    return (m_stop.stop_requested() && !m_in_long_line) ||
           (!m_final_pass && m_finish.stop_requested());
}

bool PodLogFollower::pause_cut_short(bool finish_cuts_pause) const {
    return m_stop.stop_requested() || (finish_cuts_pause && m_finish.stop_requested());
}

void PodLogFollower::on_stream_end(http::StreamEnd end) {
    m_in_long_line = false;
    if (end == http::StreamEnd::stopped || m_stop.stop_requested()) {
        set_lost(false);
        m_phase = Phase::done;
        return;
    }
    set_lost(false);
    if (end == http::StreamEnd::finished) {
        if (m_final_pass) {
            m_phase = Phase::done;
            return;
        }
        // The container is done, its pod still there: without a pause it
        // would be asked again as fast as the API answers. The end of the
        // workflow starts the final read at once.
        m_ended_pause = m_wrote_in_request
                            ? PodLogs::ENDED_STREAM_PAUSE
                            : std::clamp(m_ended_pause * 2, PodLogs::ENDED_STREAM_PAUSE,
                                         PodLogs::ENDED_STREAM_PAUSE_MOST);
        m_pause = m_ended_pause;
        m_finish_cuts_pause = true;
        m_phase = Phase::pause;
        return;
    }
    m_phase = Phase::pod_check;  // cancelled: the end of the workflow
}

void PodLogFollower::give_up_or_pause(Clock::time_point now) {
    if (std::chrono::duration_cast<std::chrono::seconds>(now - m_start).count() >=
        PodLogs::POLL_LOGS.count()) {
        logger().debug(fmt::format("Giving up following the log for pod {}!", m_pod));
        m_phase = Phase::done;
        return;
    }
    m_pause = PodLogs::ERROR_PAUSE;
    m_finish_cuts_pause = false;
    m_phase = Phase::pause;
}

void PodLogFollower::on_stream_error(std::exception_ptr error, Clock::time_point now) {
    m_in_long_line = false;
    try {
        std::rethrow_exception(error);
    } catch (const http::ReadTimeout&) {
        // Reconnect at once: a quiet stream, not a lost one.
        set_lost(false);
        m_phase = Phase::pod_check;
    } catch (const http::HttpError& answer) {
        set_lost(true);
        if (m_final_pass && answer.status < 500) {
            m_phase = Phase::done;  // a container that never ran, or a pod that is gone
            return;
        }
        give_up_or_pause(now);
    } catch (const http::ConnectionError&) {
        set_lost(true);
        give_up_or_pause(now);
    } catch (const std::exception& other) {
        logging::Logger& log = logger();
        log.debug("Caught unhandled exception in PodLogs:");
        log.debug(fmt::format("\tname={}", kind_name(other)));
        log.debug(fmt::format("\tException={}", other.what()));
        m_phase = Phase::pod_check;
    }
}

void PodLogFollower::on_pause_done() {
    m_phase = Phase::pod_check;
}

void PodLogFollower::on_pod_check(bool exists) {
    m_phase = exists ? Phase::request : Phase::done;
}

}  // namespace vorl
