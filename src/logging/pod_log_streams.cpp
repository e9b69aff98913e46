/*
 * Runs every pod log follower on one background thread, sharing one event loop and one pod
 * listing. add() may be called from any thread: it queues an Entry in m_incoming under m_mutex,
 * and it wakes the loop or starts the thread. Each round of run() takes in queued entries, handles
 * raised stop or finish signals, fires due pause timers, starts a listing when some follower waits
 * for one, and then blocks in the loop. advance() drives a follower's steps until it has to wait
 * on a stream, a timer or a listing, and every completion handler calls advance() again. end()
 * drops the entry and sets its done flag, and m_followers counts the followers added and not yet
 * ended.
 */
#include "logging/pod_log_streams.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "logging/install_logger.h"
#include "support/threads.h"

namespace vorl {

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("PodLogs");
}

// Waits no longer than this while nothing is due: the loop also notices
// new followers and raised signals through wake().
constexpr std::chrono::milliseconds LONGEST_WAIT{1000};

}  // namespace

// One follower's state inside the loop: the follower itself, the done flag it shares with its
// handle, and what it is waiting on, which is a stream, a pause timer or the shared listing.
struct PodLogStreams::Entry {
    // watch is declared before follower, so it already holds the moved-in pointer when follower
    // receives watch.get(); if the fields were reordered, follower would read watch before it is
    // constructed.
    Entry(std::string pod, std::string container, std::string log_prefix, std::stop_token stop,
          std::stop_token finish, std::shared_ptr<FollowerWatch> watch_)
        : watch(std::move(watch_)),
          follower(std::move(pod), std::move(container), std::move(log_prefix), stop, finish,
                   watch.get()),
          done(std::make_shared<std::atomic<bool>>(false)) {}

    // Kept alive as long as the follower that writes to it.
    std::shared_ptr<FollowerWatch> watch;
    PodLogFollower follower;
    // Shared with the FollowerHandle, so the flag outlives the Entry that end() destroys.
    std::shared_ptr<std::atomic<bool>> done;
    // Raising either signal wakes the loop, which then looks at every
    // follower's signals.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    std::optional<std::stop_callback<std::function<void()>>> on_finish;
    // Zero while no stream is open; on_signals and the exit path cancel only a nonzero id.
    http::StreamLoop::Id stream = 0;
    // Points at this entry's own node in m_timers, so end() and on_signals can erase it without a
    // search; it is empty while no pause is pending.
    std::optional<std::multimap<Clock::time_point, Entry*>::iterator> timer;
    // Copied from the step that began the pause, so that on_signals can ask pause_cut_short the
    // same question later.
    bool finish_cuts_pause = false;
    bool waiting_for_listing = false;
    // Failed listings seen by the current pod check; advance resets it to zero each time the entry
    // starts waiting.
    int listing_failures = 0;
    // When the loop took the follower on: a listing begun before then may
    // miss a pod made just before the follower, so it cannot say the pod is
    // gone.
    Clock::time_point added_at;
};

PodLogStreams::PodLogStreams(kube::ClusterAccess access, std::filesystem::path pod_log_dir,
                             std::function<Clock::time_point()> now)
    : m_requests(std::move(access), nullptr),
      m_pod_log_dir(std::move(pod_log_dir)),
      m_now(std::move(now)) {}

// m_exit is set before the wake, so the loop leaves at the check at the top of its next round;
// taking m_thread_mutex makes the join wait for any add() that is replacing the thread.
PodLogStreams::~PodLogStreams() {
    m_exit = true;
    m_loop.wake();
    std::lock_guard lock(m_thread_mutex);
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void PodLogStreams::wait_idle() {
    // No follower can be added meanwhile, and with none left the thread ends
    // at the top of its next round.
    std::lock_guard lock(m_thread_mutex);
    if (m_followers.load() == 0 && m_thread.joinable()) {
        m_thread.join();
    }
}

PodLogs::FollowerHandle PodLogStreams::add(std::string pod, std::string container,
                                           std::string log_prefix, std::stop_token stop,
                                           std::stop_token finish,
                                           std::shared_ptr<FollowerWatch> watch) {
    auto entry = std::make_unique<Entry>(std::move(pod), std::move(container),
                                         std::move(log_prefix), stop, finish, std::move(watch));
    PodLogs::FollowerHandle handle(entry->done);
    // m_signalled is set before the wake, so the woken loop always sees it and runs on_signals.
    std::function<void()> wake = [this] {
        m_signalled = true;
        m_loop.wake();
    };
    // A stop_callback whose token is already stopped runs at once, so a follower added after its
    // stop was requested still raises m_signalled.
    entry->on_stop.emplace(stop, wake);
    entry->on_finish.emplace(finish, wake);
    std::lock_guard thread_lock(m_thread_mutex);
    ++m_followers;
    bool start = false;
    {
        std::lock_guard lock(m_mutex);
        m_incoming.push_back(std::move(entry));
        // start is true only when no thread is taking entries: none has run yet, or run() cleared
        // m_running under this same mutex when it found nothing to do.
        start = !m_running;
        m_running = true;
    }
    if (!start) {
        m_loop.wake();
        return handle;
    }
    // The thread that ran out of followers has left its loop, or is about to.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_thread = start_thread([this] { run(); });
    return handle;
}

void PodLogStreams::run() {
    // Following never competes with the main thread: raising niceness by
    // 20 lands on the lowest priority, 19.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    while (!m_exit) {
        std::vector<std::unique_ptr<Entry>> incoming;
        {
            std::lock_guard lock(m_mutex);
            if (m_incoming.empty() && m_entries.empty()) {
                m_running = false;  // the next add() starts a thread again
                break;
            }
            incoming.swap(m_incoming);
        }
        for (std::unique_ptr<Entry>& entry : incoming) {
            Entry& added = *entry;
            // Keyed by the entry's own address, so the raw Entry pointers held by timers, the
            // waiting list and callbacks lead back to their owner.
            m_entries.emplace(&added, std::move(entry));
            // Set before open and advance, so a pod check made during this first advance already
            // compares listings against this time.
            added.added_at = Clock::now();
            if (added.follower.open(m_pod_log_dir, m_now())) {
                advance(added);
            } else {
                end(added);
            }
        }
        // The flag is cleared before on_signals runs, so a signal raised during the pass sets it
        // again and is handled in the next round.
        if (m_signalled.exchange(false)) {
            on_signals();
        }
        fire_timers(Clock::now());
        // A listing starts only when a follower waits for one, none is in flight, and
        // m_next_listing, which is the interval or the retry pause, has passed.
        if (!m_waiting_for_listing.empty() && !m_listing_in_flight &&
            Clock::now() >= m_next_listing) {
            start_listing(Clock::now());
        }
        m_loop.run_once(wait_time(Clock::now()));
    }
    if (m_listing_in_flight) {
        m_loop.cancel(m_listing);
        m_listing_in_flight = false;
    }
    // Ending with the process: what is still open goes without another line.
    for (auto& [key, entry] : m_entries) {
        if (entry->stream != 0) {
            m_loop.cancel(entry->stream);
        }
        --m_followers;
        entry->done->store(true);
        entry->done->notify_all();
    }
    m_entries.clear();
    std::lock_guard lock(m_mutex);
    for (std::unique_ptr<Entry>& entry : m_incoming) {
        --m_followers;
        entry->done->store(true);
        entry->done->notify_all();
    }
    m_incoming.clear();
}

// Waits until the earliest of: LONGEST_WAIT, the first timer, and the next allowed listing when
// someone waits for one. For example, a timer due 250.4 ms from now gives 251 ms.
std::chrono::milliseconds PodLogStreams::wait_time(Clock::time_point now) const {
    Clock::time_point until = now + LONGEST_WAIT;
    if (!m_timers.empty()) {
        until = std::min(until, m_timers.begin()->first);
    }
    if (!m_waiting_for_listing.empty() && !m_listing_in_flight) {
        until = std::min(until, m_next_listing);
    }
    if (until <= now) {
        return std::chrono::milliseconds(0);
    }
    // Rounded up, so that what is due is due when the wait ends.
    return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

// Answers steps at once while it can (a pause already cut short, a fresh listing that can tell, a
// request that fails to start) and returns only once the follower waits or is done.
void PodLogStreams::advance(Entry& entry) {
    PodLogFollower& follower = entry.follower;
    while (true) {
        PodLogFollower::Next next = follower.next();
        switch (next.step) {
            case PodLogFollower::Step::done:
                end(entry);
                return;
            case PodLogFollower::Step::request: {
                Entry* e = &entry;
                try {
                    entry.stream = m_loop.stream(
                        m_requests.log_request(std::string(PodLogs::NAMESPACE), follower.pod(),
                                               next.options),
                        [e](std::string_view line) { return e->follower.on_line(line); },
                        [this, e](http::StreamResult result) {
                            // Cleared before advance, so a new request can set it and on_signals
                            // never cancels a finished stream.
                            e->stream = 0;
                            if (result.error) {
                                e->follower.on_stream_error(result.error, m_now());
                            } else {
                                e->follower.on_stream_end(result.end);
                            }
                            advance(*e);
                        },
                        [e] { e->follower.on_stream_open(); });
                } catch (const std::exception&) {
                    // A request that cannot even be started is reported as a stream error, and the
                    // loop asks the follower for its next step.
                    follower.on_stream_error(std::current_exception(), m_now());
                    continue;
                }
                return;
            }
            case PodLogFollower::Step::pause:
                // A signal raised before the pause begins would otherwise go unseen until the
                // timer fires.
                if (follower.pause_cut_short(next.finish_cuts_pause)) {
                    follower.on_pause_done();
                    continue;
                }
                entry.finish_cuts_pause = next.finish_cuts_pause;
                entry.timer = m_timers.emplace(Clock::now() + next.pause, &entry);
                return;
            case PodLogFollower::Step::pod_check:
                // A cached listing answers only while it is younger than LISTING_INTERVAL,
                // measured from its start. For example, a listing begun 300 ms before the follower
                // was taken on that lacks the pod cannot answer, so the follower waits for the
                // next listing.
                if (m_listed_at && Clock::now() - *m_listed_at < LISTING_INTERVAL &&
                    listing_tells(entry, *m_listed_at)) {
                    follower.on_pod_check(m_pods.contains(follower.pod()));
                    continue;
                }
                entry.waiting_for_listing = true;
                entry.listing_failures = 0;
                m_waiting_for_listing.push_back(&entry);
                return;
        }
    }
}

// The entry is erased last because that destroys it, and the reference is invalid afterwards;
// m_followers is lowered before done is set, so anyone who sees done also sees the lower count.
void PodLogStreams::end(Entry& entry) {
    if (entry.timer) {
        m_timers.erase(*entry.timer);
    }
    if (entry.waiting_for_listing) {
        std::erase(m_waiting_for_listing, &entry);
    }
    --m_followers;
    entry.done->store(true);
    entry.done->notify_all();
    m_entries.erase(&entry);
}

void PodLogStreams::on_signals() {
    // The keys are copied first because advance may call end(), which erases from m_entries during
    // the pass.
    std::vector<Entry*> entries;
    entries.reserve(m_entries.size());
    for (auto& [key, entry] : m_entries) {
        entries.push_back(key);
    }
    for (Entry* entry : entries) {
        PodLogFollower& follower = entry->follower;
        // A cancelled follower's stream is closed here and reported as a cancelled end rather than
        // waiting for data.
        if (entry->stream != 0 && follower.cancelled()) {
            m_loop.cancel(entry->stream);
            entry->stream = 0;
            follower.on_stream_end(http::StreamEnd::cancelled);
            advance(*entry);
        } else if (entry->timer && follower.pause_cut_short(entry->finish_cuts_pause)) {
            m_timers.erase(*entry->timer);
            entry->timer.reset();
            follower.on_pause_done();
            advance(*entry);
        } else if (entry->waiting_for_listing && follower.stop_token().stop_requested()) {
            entry->waiting_for_listing = false;
            std::erase(m_waiting_for_listing, entry);
            follower.on_pod_check(false);
            advance(*entry);
        }
    }
}

void PodLogStreams::fire_timers(Clock::time_point now) {
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        Entry* entry = m_timers.begin()->second;
        // The node is erased before advance, which may add a new timer for the same entry at the
        // front of the map.
        m_timers.erase(m_timers.begin());
        entry->timer.reset();
        entry->follower.on_pause_done();
        advance(*entry);
    }
}

bool PodLogStreams::listing_tells(const Entry& entry, Clock::time_point listing_started) const {
    return listing_started >= entry.added_at || m_pods.contains(entry.follower.pod());
}

void PodLogStreams::start_listing(Clock::time_point now) {
    m_listing_in_flight = true;
    m_listing_started = now;
    // The interval counts from the start of the listing; a fetch that throws goes through
    // on_listing as a failed listing.
    m_next_listing = now + LISTING_INTERVAL;
    try {
        m_listing = m_loop.fetch(m_requests.pods_request(std::string(PodLogs::NAMESPACE)),
                                 [this](http::Response response, std::exception_ptr error) {
                                     on_listing(std::move(response), error);
                                 });
    } catch (const std::exception&) {
        on_listing({}, std::current_exception());
    }
}

void PodLogStreams::on_listing(http::Response response, std::exception_ptr error) {
    m_listing_in_flight = false;
    std::optional<std::vector<std::string>> names;
    // An error status or an unparsable body both leave names empty, and both count as a failed
    // listing.
    if (!error && response.status < 400) {
        try {
            names = kube::parse_pod_names(response.body, "/api/v1/namespaces/argo/pods");
        } catch (const std::exception&) {
        }
    }
    std::vector<Entry*> waiting;
    // Swapped out, so entries that advance sends back into a pod check join a fresh list and are
    // not handled twice in this pass.
    waiting.swap(m_waiting_for_listing);
    if (names) {
        m_pods = std::unordered_set<std::string>(names->begin(), names->end());
        // Freshness is judged from when the listing began, not when it arrived, matching what
        // listing_tells compares.
        m_listed_at = m_listing_started;
        for (Entry* entry : waiting) {
            if (!listing_tells(*entry, m_listing_started)) {
                m_waiting_for_listing.push_back(entry);  // the next listing will
                continue;
            }
            entry->waiting_for_listing = false;
            entry->follower.on_pod_check(m_pods.contains(entry->follower.pod()));
            advance(*entry);
        }
        return;
    }
    // Asked again soon; a follower whose pod check meets LIST_RETRIES failed
    // listings after the first counts its pod as gone.
    m_next_listing = Clock::now() + PodLogs::LIST_RETRY_PAUSE;
    for (Entry* entry : waiting) {
        if (entry->listing_failures++ < PodLogs::LIST_RETRIES) {
            m_waiting_for_listing.push_back(entry);
            continue;
        }
        entry->waiting_for_listing = false;
        logger().debug(
            fmt::format("Could not list pods.  Giving up on pod {}.", entry->follower.pod()));
        entry->follower.on_pod_check(false);
        advance(*entry);
    }
}

}  // namespace vorl
