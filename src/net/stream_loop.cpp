#include "net/stream_loop.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "net/curl_api.h"
#include "net/curl_request.h"

namespace vorl::http {

namespace {

using Clock = std::chrono::steady_clock;

// Idle limits are checked this often; finer than any limit a caller sets.
constexpr std::chrono::milliseconds IDLE_CHECK{250};
// A log line is short, and each open request has a receive buffer of its
// own: with thousands of streams its size is most of their memory. libcurl's
// default is 16 KiB.
constexpr long RECEIVE_BUFFER = 4096;
// After a long line the buffer that held it is given back.
constexpr std::size_t KEEP_LINE_CAPACITY = 64 * 1024;
// From this many open requests on, rounds are at least ROUND_GAP apart.
constexpr std::size_t BUSY_REQUESTS = 100;
constexpr std::chrono::milliseconds ROUND_GAP{100};
// Ready sockets taken from one wait; the rest come with the next round.
constexpr int READY_AT_ONCE = 256;

}  // namespace

struct StreamLoop::Transfer {
    Id id = 0;
    StreamLoop* loop = nullptr;
    bool added = false;    // handed to libcurl
    bool started = false;  // the answer has begun
    CURL* handle = nullptr;
    const CurlApi* curl = nullptr;
    std::string method;
    std::string url;
    curl_slist* headers = nullptr;
    bool collect_all = false;
    LineHandler on_line;
    EndHandler on_end;
    OpenHandler on_open;
    ResponseHandler on_done;
    std::optional<std::chrono::milliseconds> idle_limit;
    bool sent = false;
    bool idle = false;
    Clock::time_point last_activity;
    long status = 0;
    std::string body;     // whole body, or the body of an error answer
    std::string pending;  // streamed text after the last line feed
    StreamEnd outcome = StreamEnd::finished;
    char error_text[CURL_ERROR_SIZE] = {0};

    Request request_for_errors() const {
        Request request;
        request.method = method;
        request.url = url;
        return request;
    }

    bool deliver() {
        bool go_on = on_line(pending);
        pending.clear();
        if (pending.capacity() > KEEP_LINE_CAPACITY) {
            pending.shrink_to_fit();
        }
        if (!go_on) {
            outcome = StreamEnd::stopped;
        }
        return go_on;
    }
};

StreamLoop::StreamLoop() : m_curl(curl_api()) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = m_wake;
    if (m_epoll < 0 || m_wake < 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0) {
        std::string reason = std::strerror(errno);
        close_descriptors();
        throw OtherError("Unable to create an HTTP client: " + reason);
    }
    m_multi = m_curl.multi_init();
    if (m_multi == nullptr) {
        close_descriptors();
        throw OtherError("Unable to create an HTTP client");
    }
    m_curl.multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &StreamLoop::on_socket);
    m_curl.multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    m_curl.multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &StreamLoop::on_timer);
    m_curl.multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    // Streams to one server share its connections where it speaks HTTP/2.
    m_curl.multi_setopt(m_multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    m_curl.multi_setopt(m_multi, CURLMOPT_MAX_CONCURRENT_STREAMS, MAX_STREAMS_PER_CONNECTION);
    // One TLS session for all the loop's connections: a new connection
    // resumes it instead of a full handshake. Only this thread uses it, so
    // it needs no lock.
    m_share = m_curl.share_init();
    if (m_share != nullptr) {
        m_curl.share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    m_last_idle_check = Clock::now();
}

StreamLoop::~StreamLoop() {
    for (auto& [id, transfer] : m_transfers) {
        if (transfer->added) {
            m_curl.multi_remove_handle(m_multi, transfer->handle);
        }
        m_curl.easy_cleanup(transfer->handle);
        m_curl.slist_free_all(transfer->headers);
    }
    m_transfers.clear();
    m_curl.multi_cleanup(m_multi);
    if (m_share != nullptr) {
        m_curl.share_cleanup(m_share);
    }
    close_descriptors();
}

void StreamLoop::close_descriptors() {
    if (m_epoll >= 0) {
        ::close(m_epoll);
        m_epoll = -1;
    }
    if (m_wake >= 0) {
        ::close(m_wake);
        m_wake = -1;
    }
}

StreamLoop::Id StreamLoop::stream(const Request& request, LineHandler on_line, EndHandler on_end,
                                  OpenHandler on_open) {
    auto transfer = std::make_unique<Transfer>();
    transfer->on_line = std::move(on_line);
    transfer->on_end = std::move(on_end);
    transfer->on_open = std::move(on_open);
    return add(std::move(transfer), request);
}

StreamLoop::Id StreamLoop::fetch(const Request& request, ResponseHandler on_done) {
    auto transfer = std::make_unique<Transfer>();
    transfer->collect_all = true;
    transfer->on_done = std::move(on_done);
    return add(std::move(transfer), request);
}

StreamLoop::Id StreamLoop::add(std::unique_ptr<Transfer> transfer, const Request& request) {
    // A new handle for every request: a handle reset for reuse with a small
    // receive buffer corrupts the heap on HTTP/2 connections with the
    // libcurl of Debian 12 (7.88). Connections outlive their handles.
    CURL* h = m_curl.easy_init();
    if (h == nullptr) {
        throw OtherError("Unable to create an HTTP client");
    }
    Transfer& t = *transfer;
    t.id = m_next_id++;
    t.loop = this;
    t.handle = h;
    t.curl = &m_curl;
    t.method = request.method;
    t.url = request.url;
    t.idle_limit = request.timeout;
    t.last_activity = Clock::now();

    m_curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    m_curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    m_curl.easy_setopt(h, CURLOPT_PRIVATE, &t);
    m_curl.easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_text);
    m_curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &StreamLoop::on_data);
    m_curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    m_curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &StreamLoop::on_header);
    m_curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    m_curl.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    m_curl.easy_setopt(h, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    // Wait for a connection that can carry one more stream rather than open
    // a new one at once: thousands of streams then share a few connections.
    m_curl.easy_setopt(h, CURLOPT_PIPEWAIT, m_multiplexing ? 1L : 0L);
    if (m_share != nullptr) {
        m_curl.easy_setopt(h, CURLOPT_SHARE, m_share);
    }
    set_method(m_curl, h, request);
    set_tls(m_curl, h, request.tls);
    if (request.timeout) {
        long ms = static_cast<long>(request.timeout->count());
        m_curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, ms));
    }
    for (const auto& [name, value] : request.headers) {
        t.headers = m_curl.slist_append(t.headers, fmt::format("{}: {}", name, value).c_str());
    }
    t.headers = m_curl.slist_append(t.headers, "Expect:");
    m_curl.easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);

    Id id = t.id;
    m_transfers.emplace(id, std::move(transfer));
    m_queue.push_back(id);
    admit();
    return id;
}

void StreamLoop::admit() {
    const std::size_t most = m_multiplexing ? MAX_STARTING_MULTIPLEXED : MAX_STARTING;
    while (m_starting < most && !m_queue.empty()) {
        Id id = m_queue.front();
        m_queue.pop_front();
        auto it = m_transfers.find(id);
        if (it == m_transfers.end()) {
            continue;  // cancelled while queued
        }
        Transfer& t = *it->second;
        t.last_activity = Clock::now();
        if (CURLMcode code = m_curl.multi_add_handle(m_multi, t.handle); code != CURLM_OK) {
            // Ended by the next run_once, not here: the caller of stream()
            // gets its id before any handler runs.
            m_failed.emplace_back(id, code);
            continue;
        }
        t.added = true;
        ++m_added;
        ++m_starting;
    }
}

std::unique_ptr<StreamLoop::Transfer> StreamLoop::take(Id id) {
    auto it = m_transfers.find(id);
    if (it == m_transfers.end()) {
        return nullptr;
    }
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    m_transfers.erase(it);
    if (transfer->added) {
        --m_added;
        m_curl.multi_remove_handle(m_multi, transfer->handle);
        if (!transfer->started) {
            --m_starting;
        }
    }
    return transfer;
}

void StreamLoop::release(std::unique_ptr<Transfer> transfer) {
    m_curl.easy_cleanup(transfer->handle);
    m_curl.slist_free_all(transfer->headers);
}

void StreamLoop::cancel(Id id) {
    if (std::unique_ptr<Transfer> transfer = take(id)) {
        release(std::move(transfer));
    }
}

void StreamLoop::wake() {
    const std::uint64_t one = 1;
    // Only fails when the counter is full, and then a wake is pending anyway.
    [[maybe_unused]] ssize_t written = ::write(m_wake, &one, sizeof one);
}

int StreamLoop::on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& loop = *static_cast<StreamLoop*>(user);
    if (what == CURL_POLL_REMOVE) {
        // Fails harmlessly when the socket is closed already.
        epoll_ctl(loop.m_epoll, EPOLL_CTL_DEL, socket, nullptr);
        return 0;
    }
    epoll_event event{};
    event.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    event.data.fd = socket;
    if (epoll_ctl(loop.m_epoll, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
        epoll_ctl(loop.m_epoll, EPOLL_CTL_ADD, socket, &event);
    }
    return 0;
}

int StreamLoop::on_timer(CURLM*, long timeout_ms, void* user) {
    auto& loop = *static_cast<StreamLoop*>(user);
    if (timeout_ms < 0) {
        loop.m_timer.reset();
    } else {
        loop.m_timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
}

void StreamLoop::act(curl_socket_t socket, int events) {
    int running = 0;
    m_curl.multi_socket_action(m_multi, socket, events, &running);
}

std::size_t StreamLoop::on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.last_activity = Clock::now();
    if (!t.started) {
        // Its connection is known now: the next queued request may go.
        t.started = true;
        --t.loop->m_starting;
        long version = 0;
        t.curl->easy_getinfo(t.handle, CURLINFO_HTTP_VERSION, &version);
        if (version >= CURL_HTTP_VERSION_2_0) {
            t.loop->m_multiplexing = true;
        }
    }
    // The blank line that ends a header block: its status is known.
    std::string_view line(data, size * count);
    if (t.on_open && (line == "\r\n" || line == "\n")) {
        long status = 0;
        t.curl->easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 400) {
            OpenHandler on_open = std::move(t.on_open);
            t.on_open = nullptr;
            on_open();
        }
    }
    return size * count;
}

std::size_t StreamLoop::on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    t.last_activity = Clock::now();
    if (t.status == 0) {
        t.curl->easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.status);
    }
    if (t.collect_all || t.status >= 400) {
        // An error answer's body is only read for its message.
        if (t.collect_all || t.body.size() < 65536) {
            t.body.append(data, length);
        }
        return length;
    }
    if (!split_lines(t.pending, std::string_view(data, length), [&t] { return t.deliver(); })) {
        return 0;
    }
    return length;
}

void StreamLoop::run_once(std::chrono::milliseconds max_wait) {
    // With many requests open, data is taken in rounds at least ROUND_GAP
    // apart: a round costs libcurl a look at every request of each ready
    // connection, so the fewer rounds, the less work per line. Requests
    // still queued cost nothing and do not count.
    if (m_added >= BUSY_REQUESTS) {
        Clock::time_point next_round = m_last_round + ROUND_GAP;
        if (Clock::now() < next_round) {
            std::this_thread::sleep_until(std::min(next_round, Clock::now() + max_wait));
        }
    }
    m_last_round = Clock::now();
    admit();
    std::vector<std::pair<Id, int>> failed;
    failed.swap(m_failed);
    for (const auto& [id, code] : failed) {
        std::unique_ptr<Transfer> transfer = take(id);
        if (!transfer) {
            continue;
        }
        auto error = std::make_exception_ptr(OtherError(fmt::format(
            "Unable to start {} {}: {}", transfer->method, url_without_query(transfer->url),
            m_curl.multi_strerror(static_cast<CURLMcode>(code)))));
        EndHandler on_end = std::move(transfer->on_end);
        ResponseHandler on_done = std::move(transfer->on_done);
        release(std::move(transfer));
        if (on_done) {
            on_done(Response{}, error);
        } else {
            on_end(StreamResult{StreamEnd::finished, error});
        }
    }
    if (!m_failed.empty()) {
        max_wait = std::chrono::milliseconds(0);
    }
    if (m_timer) {
        auto until_timer = std::chrono::ceil<std::chrono::milliseconds>(*m_timer - Clock::now());
        max_wait = std::clamp(until_timer, std::chrono::milliseconds(0), max_wait);
    }
    epoll_event ready[READY_AT_ONCE];
    int count = epoll_wait(m_epoll, ready, READY_AT_ONCE, static_cast<int>(max_wait.count()));
    for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        const std::uint32_t events = ready[i].events;
        if (fd == m_wake) {
            std::uint64_t wakes = 0;
            [[maybe_unused]] ssize_t got = ::read(m_wake, &wakes, sizeof wakes);
            continue;
        }
        // A hang-up or error is read as such by libcurl.
        int what = 0;
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) {
            what |= CURL_CSELECT_IN;
        }
        if ((events & EPOLLOUT) != 0) {
            what |= CURL_CSELECT_OUT;
        }
        if ((events & EPOLLERR) != 0) {
            what |= CURL_CSELECT_ERR;
        }
        act(fd, what);
    }
    if (m_timer && Clock::now() >= *m_timer) {
        m_timer.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
    }

    // Handlers may start and cancel requests: collect first, then call.
    std::vector<std::pair<Id, int>> ended;
    int left = 0;
    while (CURLMsg* message = m_curl.multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        Transfer* transfer = nullptr;
        m_curl.easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        if (transfer != nullptr) {
            ended.emplace_back(transfer->id, static_cast<int>(message->data.result));
        }
    }
    for (const auto& [id, code] : ended) {
        std::unique_ptr<Transfer> transfer = take(id);
        if (!transfer) {
            continue;  // cancelled by the handler of one that ended before
        }
        finish(*transfer, code);
        release(std::move(transfer));
    }
    admit();
    Clock::time_point now = Clock::now();
    if (now - m_last_idle_check >= IDLE_CHECK) {
        m_last_idle_check = now;
        check_idle(now);
    }
}

void StreamLoop::finish(Transfer& t, int result) {
    const auto code = static_cast<CURLcode>(result);
    if (t.status == 0) {
        m_curl.easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.status);
    }
    std::exception_ptr error;
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.outcome == StreamEnd::stopped)) {
        try {
            raise_curl_error(m_curl, t.request_for_errors(), t.handle, code, t.error_text);
        } catch (const TransportError&) {
            error = std::current_exception();
        }
    }
    if (t.collect_all) {
        Response response{t.status, std::move(t.body)};
        ResponseHandler handler = std::move(t.on_done);
        handler(std::move(response), error);
        return;
    }
    StreamResult result_of_stream;
    result_of_stream.end = t.outcome;
    result_of_stream.error = error;
    if (!error && t.outcome == StreamEnd::finished) {
        if (t.status >= 400) {
            result_of_stream.error =
                std::make_exception_ptr(make_http_error(t.request_for_errors(), t.status, t.body));
        } else if (!t.pending.empty() && !t.deliver()) {
            // The answer ended in the middle of a line: what came is a line.
            result_of_stream.end = StreamEnd::stopped;
        }
    }
    EndHandler handler = std::move(t.on_end);
    handler(std::move(result_of_stream));
}

void StreamLoop::check_idle(Clock::time_point now) {
    std::vector<Id> timed_out;
    for (auto& [id, transfer] : m_transfers) {
        Transfer& t = *transfer;
        if (!t.idle_limit || !t.added) {
            continue;
        }
        if (!t.sent) {
            // Connecting has its own limit (CURLOPT_CONNECTTIMEOUT_MS); the
            // idle limit counts from the moment the request went out.
            curl_off_t sent_at = 0;
            m_curl.easy_getinfo(t.handle, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
            if (sent_at > 0) {
                t.sent = true;
                t.last_activity = std::max(t.last_activity, now);
            }
        } else if (now - t.last_activity >= *t.idle_limit) {
            timed_out.push_back(id);
        }
    }
    for (Id id : timed_out) {
        std::unique_ptr<Transfer> transfer = take(id);
        if (!transfer) {
            continue;
        }
        auto error = std::make_exception_ptr(ReadTimeout(
            fmt::format("Read timed out for {} {} (no data for {} ms)", transfer->method,
                        url_without_query(transfer->url), transfer->idle_limit->count())));
        if (transfer->collect_all) {
            ResponseHandler handler = std::move(transfer->on_done);
            release(std::move(transfer));
            handler(Response{}, error);
        } else {
            EndHandler handler = std::move(transfer->on_end);
            release(std::move(transfer));
            handler(StreamResult{StreamEnd::finished, error});
        }
    }
}

}  // namespace vorl::http
