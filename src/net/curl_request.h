#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <utility>

#include "net/curl_api.h"
#include "net/http.h"

// What the one-handle transport (http.cpp) and the stream loop
// (stream_loop.cpp) both do to a libcurl handle, so that a request means the
// same on either: the same method and body, the same certificate checks, the
// same errors.
namespace vorl::http {

// A URL as error messages show it: without its query, which may hold
// anything the caller put there.
std::string url_without_query(std::string_view url);

// Sets the method and the body of `request` on the handle.
void set_method(const CurlApi& curl, CURL* handle, const Request& request);

// Sets the certificate checks and the client certificate of a request.
void set_tls(const CurlApi& curl, CURL* handle, const TlsOptions& tls);

// Throws the transport error for a transfer that failed with `code`:
// ConnectionError for what kept the server from being reached, ReadTimeout for
// a time-out after the request went out, OtherError for the rest.
[[noreturn]] void raise_curl_error(const CurlApi& curl, const Request& request, CURL* handle,
                                   CURLcode code, const char* error_text);

// Hands each complete line of `chunk` to `deliver`, which reads `pending`
// and clears it; `pending` keeps the text after the last line feed, and a
// line that reaches MAX_LINE goes over in pieces of that size. False as soon
// as `deliver` says to stop.
template <typename Deliver>
bool split_lines(std::string& pending, std::string_view chunk, Deliver&& deliver) {
    while (!chunk.empty()) {
        std::size_t newline = chunk.find('\n');
        if (newline != std::string_view::npos) {
            pending.append(chunk.substr(0, newline));
            chunk.remove_prefix(newline + 1);
            if (!deliver()) {
                return false;
            }
            continue;
        }
        pending.append(chunk);
        chunk = {};
        while (pending.size() >= MAX_LINE) {
            std::string rest = pending.substr(MAX_LINE);
            pending.resize(MAX_LINE);
            if (!deliver()) {
                return false;
            }
            pending = std::move(rest);
        }
    }
    return true;
}

}  // namespace vorl::http
