#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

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

}  // namespace vorl::http
