#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors.h"

// A small HTTPS client. Requests go through a Transport so that unit tests can
// put a recording fake in place of the real one (CurlTransport, over libcurl).
//
// Every connection verifies the server's certificate: against the CA given in
// the request's TLS options when there is one, else against the bundle named
// by SSL_CERT_FILE, else against the system's trust store.
namespace vorl::http {

// What a request may carry for TLS. PEM texts are handed to the TLS library
// from memory; they are never written to a file.
struct TlsOptions {
    std::string ca_pem;                 // trust only these CAs (empty: the default trust)
    std::string client_cert_pem;        // client certificate (empty: none)
    std::string client_key_pem;         // its private key
    bool insecure_skip_verify = false;  // only when a kubeconfig asks for it
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // absent: no body at all
    // Bounds connecting and every wait for more of the answer. Absent: wait as
    // long as it takes.
    std::optional<std::chrono::milliseconds> timeout;
    TlsOptions tls;
};

struct Response {
    long status = 0;
    std::string body;
};

// Base of the transport's errors.
class TransportError : public Error {
public:
    using Error::Error;
};

// The server answered with a status of 400 or above.
class HttpError : public TransportError {
public:
    HttpError(long status, std::string server_message, const std::string& what)
        : TransportError(what), status(status), server_message(std::move(server_message)) {}

    long status;
    std::string server_message;
};

// The server could not be reached: name resolution, refused connection, TLS
// handshake (an untrusted certificate included), or a connect time-out.
class ConnectionError : public TransportError {
public:
    using TransportError::TransportError;
};

// Connected, but no more of the answer arrived within the time limit.
class ReadTimeout : public TransportError {
public:
    using TransportError::TransportError;
};

// Anything else: the connection broke mid-answer, a bad URL, ...
class OtherError : public TransportError {
public:
    using TransportError::TransportError;
};

// Called with each line of a streamed answer, without its line feed. Returning
// false ends the request.
using LineHandler = std::function<bool(std::string_view line)>;

// Polled while a stream waits for data; returning true ends the request.
using CancelCheck = std::function<bool()>;

enum class StreamEnd {
    finished,   // the server ended the answer
    stopped,    // the line handler returned false
    cancelled,  // the cancel check returned true
};

class Transport {
public:
    virtual ~Transport() = default;

    // Sends the request and returns the answer, whatever its status.
    // Transport failures raise ConnectionError, ReadTimeout or OtherError.
    virtual Response send(const Request& request) = 0;

    // Sends the request and hands the answer body to `on_line` line by line.
    // A final piece without a line feed is handed over as a line too; a line
    // longer than MAX_LINE is handed over in pieces of that size. A status of
    // 400 or above raises HttpError. `request.timeout` is the idle time-out:
    // no data for that long raises ReadTimeout.
    virtual StreamEnd stream(const Request& request, const LineHandler& on_line,
                             const CancelCheck& cancelled = {}) = 0;
};

inline constexpr std::size_t MAX_LINE = 1 << 20;

// A transport over libcurl with its own connection (one easy handle). One
// object serves one thread at a time.
std::unique_ptr<Transport> make_curl_transport();

// Raises HttpError when the answer's status is 400 or above.
void raise_for_status(const Request& request, const Response& response);

// The text of an HttpError for a request: status, method, URL (without its
// query) and the server's message when it gave one.
HttpError make_http_error(const Request& request, long status, std::string_view body);

// Percent-encodes everything but the unreserved characters, which suits a
// path segment, a query value and a form field alike.
std::string url_escape(std::string_view text);

}  // namespace vorl::http
