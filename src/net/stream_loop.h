#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/curl_api.h"
#include "net/http.h"

// Many HTTP requests at once on one thread, over libcurl's multi interface:
// the pod log followers of a whole run (hundreds to thousands of streams)
// cost one thread instead of one each. Where the server offers HTTP/2, the
// requests to it share a few connections (each carries up to the number of
// streams the server allows); over HTTP/1.1 each open request has a
// connection of its own, kept for the next request when it ends.
//
// Requests that have not had an answer yet are few at a time
// (MAX_STARTING); the others queue. libcurl then learns how many streams a
// connection carries before it opens the next one: given a thousand
// requests at once, it would open a connection for most of them.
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

    // Waits up to `max_wait` for data, a time-out or wake(), then moves every
    // request on and calls the handlers of those that ended.
    void run_once(std::chrono::milliseconds max_wait);

    // From any thread: makes a waiting run_once return at once.
    void wake();

    // Requests started and not yet ended.
    std::size_t size() const { return m_transfers.size(); }

    static constexpr std::size_t MAX_STARTING = 32;
    // Streams one HTTP/2 connection may carry, as far as this side goes (the
    // server's limit applies as well).
    static constexpr long MAX_STREAMS_PER_CONNECTION = 1000;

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

    const CurlApi& m_curl;
    CURLM* m_multi = nullptr;
    CURLSH* m_share = nullptr;
    Id m_next_id = 1;
    std::unordered_map<Id, std::unique_ptr<Transfer>> m_transfers;
    std::deque<Id> m_queue;  // not handed to libcurl yet
    std::size_t m_starting = 0;
    // Whether the server has answered over HTTP/2: from then on a request
    // waits for a connection that can take one more stream (PIPEWAIT). Before
    // that, waiting would hold every request up behind the first connection.
    bool m_multiplexing = false;
    std::vector<std::pair<Id, int>> m_failed;  // libcurl refused them
    std::chrono::steady_clock::time_point m_last_idle_check;
};

}  // namespace vorl::http
