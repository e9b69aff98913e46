#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "net/curl_api.h"
#include "net/http.h"

// Many HTTP requests at once on one thread, over libcurl's multi interface:
// the pod log followers of a whole run (hundreds to thousands of streams)
// cost one thread instead of one each. The loop waits on its sockets with
// epoll and tells libcurl which of them are ready (curl_multi_socket_action),
// so a round costs the requests of the ready connections, not all of them.
// Where the server offers HTTP/2, the requests to it share a few connections
// (each carries up to the number of streams the server allows); over
// HTTP/1.1 each open request has a connection of its own, kept for the next
// request when it ends.
//
// Requests that have not had an answer yet are few at a time
// (MAX_STARTING); the others queue. libcurl then learns how many streams a
// connection carries before it opens the next one: given a thousand
// requests at once, it would open a connection for most of them. Once the
// server has answered over HTTP/2, requests wait for a stream on an open
// connection (PIPEWAIT) and more may start at once (MAX_STARTING_MULTIPLEXED):
// the final reads of a thousand pods then take a few rounds, not a hundred.
//
// With many requests open, the loop takes data in rounds at least 100 ms
// apart: libcurl looks at every request of a ready HTTP/2 connection in a
// round, so a round per arriving packet would cost more than the lines.
//
// Requests mean here what they mean to Transport (same options, certificate
// checks and errors). A StreamLoop belongs to the thread that runs it: every
// member but wake() is called on that thread, and every handler is called
// from run_once() on it.
namespace vorl::http {

// How a streamed request ended: as Transport::stream would return, or the
// error it would throw (HttpError, ConnectionError, ReadTimeout, OtherError).
struct StreamResult {
    StreamEnd end = StreamEnd::finished;
    std::exception_ptr error;
};

class StreamLoop {
public:
    using Id = std::uint64_t;
    using EndHandler = std::function<void(StreamResult)>;
    // The server has answered with a status below 400: the stream is open.
    using OpenHandler = std::function<void()>;
    // The whole answer, whatever its status, or the transport error.
    using ResponseHandler = std::function<void(Response, std::exception_ptr)>;

    // Loads libcurl on first use; throws OtherError when it cannot.
    StreamLoop();
    ~StreamLoop();
    StreamLoop(const StreamLoop&) = delete;
    StreamLoop& operator=(const StreamLoop&) = delete;

    // Starts a streamed request: `on_line` gets the answer line by line as
    // Transport::stream hands it over (returning false ends the request with
    // StreamEnd::stopped), `on_end` is called once when it has ended. A status
    // of 400 or above ends it with HttpError; `request.timeout` is the limit
    // for connecting and for every wait for data (ReadTimeout). `on_open`,
    // when given, is called once the answer's status says the stream is open,
    // before any line.
    Id stream(const Request& request, LineHandler on_line, EndHandler on_end,
              OpenHandler on_open = {});

    // Starts a plain request; `on_done` gets the whole answer.
    Id fetch(const Request& request, ResponseHandler on_done);

    // Ends a request at once, without calling its handler. Unknown or ended
    // ids are ignored.
    void cancel(Id id);

    // Waits up to `max_wait` for data, a time-out or wake(), then moves the
    // requests that are ready on and calls the handlers of those that ended.
    void run_once(std::chrono::milliseconds max_wait);

    // From any thread: makes a waiting run_once return at once (after the
    // pause between rounds, when many requests are open).
    void wake();

    // Requests started and not yet ended.
    std::size_t size() const { return m_transfers.size(); }

    static constexpr std::size_t MAX_STARTING = 32;
    static constexpr std::size_t MAX_STARTING_MULTIPLEXED = 128;
    // Streams one HTTP/2 connection may carry, as far as this side goes (the
    // server's limit applies as well). Well under a server's limit of 1000:
    // when the streams of a whole stage are cancelled at once and its final
    // reads start, a connection that was nearly full held the new requests
    // back for the 30-second connect limit (seen with 900 streams on one).
    static constexpr long MAX_STREAMS_PER_CONNECTION = 250;

private:
    struct Transfer;

    Id add(std::unique_ptr<Transfer> transfer, const Request& request);
    void finish(Transfer& transfer, int code);
    void check_idle(std::chrono::steady_clock::time_point now);
    void release(std::unique_ptr<Transfer> transfer);
    // Hands queued requests to libcurl while fewer than MAX_STARTING wait for
    // their answer.
    void admit();
    std::unique_ptr<Transfer> take(Id id);

    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
    // libcurl says which events of a socket it waits for, and when it next
    // wants to be called without one.
    static int on_socket(CURL* handle, curl_socket_t socket, int what, void* user,
                         void* per_socket);
    static int on_timer(CURLM* multi, long timeout_ms, void* user);
    void act(curl_socket_t socket, int events);
    void close_descriptors();

    const CurlApi& m_curl;
    CURLM* m_multi = nullptr;
    int m_epoll = -1;
    int m_wake = -1;  // an eventfd that wake() writes to
    std::optional<std::chrono::steady_clock::time_point> m_timer;
    CURLSH* m_share = nullptr;
    Id m_next_id = 1;
    std::unordered_map<Id, std::unique_ptr<Transfer>> m_transfers;
    std::deque<Id> m_queue;  // not handed to libcurl yet
    std::size_t m_starting = 0;
    std::size_t m_added = 0;  // handed to libcurl and not ended
    // Whether the server has answered over HTTP/2: from then on a request
    // waits for a connection that can take one more stream (PIPEWAIT). Before
    // that, waiting would hold every request up behind the first connection.
    bool m_multiplexing = false;
    std::vector<std::pair<Id, int>> m_failed;  // libcurl refused them
    std::chrono::steady_clock::time_point m_last_idle_check;
    std::chrono::steady_clock::time_point m_last_round;
};

}  // namespace vorl::http
