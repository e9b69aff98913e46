#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "net/curl_api.h"
#include "net/curl_request.h"
#include "support/interrupt.h"

namespace vorl::http {

namespace {

// Ctrl-C reaches only threads that leave SIGINT unblocked: the main thread.
// Follower threads block it and must never run the interrupt menu, so only a
// thread that takes the signal itself gives up a request for it.
bool takes_interrupts() {
    sigset_t blocked;
    sigemptyset(&blocked);
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) {
        return false;
    }
    return sigismember(&blocked, SIGINT) == 0;
}

// The server's own explanation of an error answer: the usual message fields of
// a JSON body (Kubernetes Status, the service, Keycloak), else the first line
// of the body, cut short.
std::string server_message(std::string_view body) {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        for (const char* key : {"message", "detail", "error_description", "error"}) {
            auto it = parsed.find(key);
            if (it != parsed.end() && it->is_string() && !it->get<std::string>().empty()) {
                return it->get<std::string>();
            }
        }
    }
    std::string_view first = body.substr(0, body.find('\n'));
    while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) {
        first.remove_suffix(1);
    }
    if (first.size() > 200) {
        return fmt::format("{}...", first.substr(0, 200));
    }
    return std::string(first);
}

}  // namespace

std::string url_without_query(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

void set_method(const CurlApi& curl, CURL* h, const Request& request) {
    std::string method = request.method;
    for (char& c : method) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (request.body) {
        curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        curl.easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    } else if (method == "POST") {
        curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
        curl.easy_setopt(h, CURLOPT_COPYPOSTFIELDS, "");
    }
    // The method goes last: setting a body would turn the request into a POST.
    if (method == "HEAD") {
        curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || request.body) {
        curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

void set_tls(const CurlApi& curl, CURL* h, const TlsOptions& tls) {
    if (tls.insecure_skip_verify) {
        curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (!tls.ca_pem.empty()) {
        // Trust exactly the given CAs, not the system store besides.
        curl_blob blob{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
        curl.easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    } else if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
        curl.easy_setopt(h, CURLOPT_CAINFO, bundle);
        curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!tls.client_cert_pem.empty()) {
        curl_blob cert{const_cast<char*>(tls.client_cert_pem.data()), tls.client_cert_pem.size(),
                       CURL_BLOB_COPY};
        curl.easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
        curl.easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!tls.client_key_pem.empty()) {
        curl_blob key{const_cast<char*>(tls.client_key_pem.data()), tls.client_key_pem.size(),
                      CURL_BLOB_COPY};
        curl.easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
        curl.easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
}

[[noreturn]] void raise_curl_error(const CurlApi& curl, const Request& request, CURL* h,
                                   CURLcode code, const char* error_text) {
    std::string detail = *error_text ? error_text : curl.easy_strerror(code);
    std::string where = fmt::format("{} {}", request.method, url_without_query(request.url));
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_GOT_NOTHING:
            throw ConnectionError(fmt::format("Connection failed for {}: {}", where, detail));
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t sent_at = 0;
            curl.easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
            if (sent_at == 0) {
                throw ConnectionError(
                    fmt::format("Connection timed out for {}: {}", where, detail));
            }
            throw ReadTimeout(fmt::format("Read timed out for {}: {}", where, detail));
        }
        default:
            throw OtherError(fmt::format("Request {} failed: {}", where, detail));
    }
}

namespace {

class CurlTransport : public Transport {
public:
    // Loads libcurl on first use; throws OtherError when it cannot.
    CurlTransport() : m_curl(curl_api()) {
        m_handle = m_curl.easy_init();
        if (m_handle == nullptr) {
            throw OtherError("Unable to create an HTTP client");
        }
    }
    ~CurlTransport() override { m_curl.easy_cleanup(m_handle); }
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    Response send(const Request& request) override {
        Exchange exchange;
        exchange.collect_all = true;
        perform(request, exchange);
        return Response{exchange.status, std::move(exchange.body)};
    }

    StreamEnd stream(const Request& request, const LineHandler& on_line,
                     const CancelCheck& cancelled) override {
        Exchange exchange;
        exchange.on_line = &on_line;
        exchange.cancelled = cancelled ? &cancelled : nullptr;
        perform(request, exchange);
        if (exchange.status >= 400) {
            throw make_http_error(request, exchange.status, exchange.body);
        }
        if (exchange.outcome == StreamEnd::finished && !exchange.pending.empty()) {
            // The answer ended in the middle of a line: hand over what came.
            if (!on_line(exchange.pending)) {
                return StreamEnd::stopped;
            }
        }
        return exchange.outcome;
    }

private:
    // The state of one request, shared with libcurl's callbacks.
    struct Exchange {
        const CurlApi* curl = nullptr;
        CURL* handle = nullptr;
        bool collect_all = false;  // plain request: keep the whole body
        const LineHandler* on_line = nullptr;
        const CancelCheck* cancelled = nullptr;
        // Idle time-out: no byte for this long after the request went out.
        std::optional<std::chrono::milliseconds> idle_limit;
        bool sent = false;
        bool idle = false;
        std::chrono::steady_clock::time_point last_activity;
        long status = 0;
        std::string body;     // whole body, or the body of an error answer
        std::string pending;  // streamed text after the last line feed
        StreamEnd outcome = StreamEnd::finished;
        bool interrupted = false;  // given up for a Ctrl-C
    };

    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
        auto& exchange = *static_cast<Exchange*>(user);
        std::size_t length = size * count;
        exchange.last_activity = std::chrono::steady_clock::now();
        if (exchange.status == 0) {
            exchange.curl->easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &exchange.status);
        }
        if (exchange.collect_all || exchange.status >= 400) {
            // An error answer's body is only read for its message.
            if (exchange.collect_all || exchange.body.size() < 65536) {
                exchange.body.append(data, length);
            }
            return length;
        }
        if (!split_lines(exchange.pending, std::string_view(data, length),
                         [&exchange] { return deliver(exchange); })) {
            return 0;
        }
        return length;
    }

    static bool deliver(Exchange& exchange) {
        bool go_on = (*exchange.on_line)(exchange.pending);
        exchange.pending.clear();
        if (!go_on) {
            exchange.outcome = StreamEnd::stopped;
        }
        return go_on;
    }

    static std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
        static_cast<Exchange*>(user)->last_activity = std::chrono::steady_clock::now();
        return size * count;
    }

    // Called by libcurl at least once a second while a request runs.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& exchange = *static_cast<Exchange*>(user);
        if (exchange.outcome != StreamEnd::finished) {
            return 1;  // already ended by the line handler
        }
        if (exchange.cancelled != nullptr && (*exchange.cancelled)()) {
            exchange.outcome = StreamEnd::cancelled;
            return 1;
        }
        // A stalled server must not keep Ctrl-C from being acted on.
        if (interrupt::pending() && takes_interrupts()) {
            exchange.interrupted = true;
            return 1;
        }
        if (exchange.idle_limit) {
            auto now = std::chrono::steady_clock::now();
            if (!exchange.sent) {
                curl_off_t sent_at = 0;
                exchange.curl->easy_getinfo(exchange.handle, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
                if (sent_at > 0) {
                    exchange.sent = true;
                    exchange.last_activity = now;
                }
            } else if (now - exchange.last_activity >= *exchange.idle_limit) {
                exchange.idle = true;
                return 1;
            }
        }
        return 0;
    }

    void perform(const Request& request, Exchange& exchange) {
        CURL* h = m_handle;
        // Keeps the connection cache, forgets every option of the last request.
        m_curl.easy_reset(h);
        exchange.curl = &m_curl;
        exchange.handle = h;
        exchange.last_activity = std::chrono::steady_clock::now();
        char error_text[CURL_ERROR_SIZE] = {0};

        m_curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
        m_curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        m_curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
        m_curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlTransport::on_data);
        m_curl.easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
        m_curl.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        m_curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlTransport::on_header);
        m_curl.easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
        exchange.idle_limit = request.timeout;
        // Always watched: besides the cancel check and the idle limit, a Ctrl-C
        // must be able to end a request that waits on a silent server.
        m_curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        m_curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlTransport::on_progress);
        m_curl.easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);

        set_method(m_curl, h, request);
        set_tls(m_curl, h, request.tls);

        if (request.timeout) {
            // Connecting has the same limit; waiting for data is watched by
            // on_progress, since libcurl's own low-speed check averages over
            // several seconds and so would stretch the limit.
            long ms = static_cast<long>(request.timeout->count());
            m_curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, ms));
        }

        struct curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers) {
            headers = m_curl.slist_append(headers, fmt::format("{}: {}", name, value).c_str());
        }
        headers = m_curl.slist_append(headers, "Expect:");
        m_curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);

        CURLcode code = m_curl.easy_perform(h);
        m_curl.slist_free_all(headers);
        // The header list held the bearer token: leave no option pointing at
        // freed memory, and no copy of the body in the handle.
        m_curl.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        m_curl.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        if (exchange.status == 0) {
            m_curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.status);
        }
        if (code == CURLE_OK) {
            return;
        }
        // Ended on our side: by the line handler (a write error to libcurl) or
        // by the cancel check (an abort), whichever libcurl noticed first.
        if ((code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK) &&
            exchange.outcome != StreamEnd::finished) {
            return;
        }
        if (code == CURLE_ABORTED_BY_CALLBACK && exchange.interrupted) {
            // Runs the Ctrl-C handler, which may throw to end the program.
            interrupt::safe_point();
            // Carried on: a plain read is simply asked again; anything else may
            // already have taken effect, or handed over part of a stream, so it
            // fails like a broken connection and its caller decides.
            if (exchange.collect_all && (request.method == "GET" || request.method == "HEAD")) {
                exchange = Exchange{};
                exchange.collect_all = true;
                perform(request, exchange);
                return;
            }
            throw OtherError(fmt::format("Request interrupted for {} {}", request.method,
                                         url_without_query(request.url)));
        }
        if (code == CURLE_ABORTED_BY_CALLBACK && exchange.idle) {
            throw ReadTimeout(fmt::format("Read timed out for {} {} (no data for {} ms)",
                                          request.method, url_without_query(request.url),
                                          exchange.idle_limit->count()));
        }
        raise_curl_error(m_curl, request, h, code, error_text);
    }

    const CurlApi& m_curl;
    CURL* m_handle = nullptr;
};

}  // namespace

std::unique_ptr<Transport> make_curl_transport() {
    return std::make_unique<CurlTransport>();
}

HttpError make_http_error(const Request& request, long status, std::string_view body) {
    std::string message = server_message(body);
    std::string text = fmt::format("HTTP status {} for {} {}", status, request.method,
                                   url_without_query(request.url));
    if (!message.empty()) {
        text += fmt::format(": {}", message);
    }
    return HttpError(status, std::move(message), text);
}

void raise_for_status(const Request& request, const Response& response) {
    if (response.status >= 400) {
        throw make_http_error(request, response.status, response.body);
    }
}

std::string url_escape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace vorl::http
