#pragma once

#include <curl/curl.h>

// libcurl is loaded at run time, on the first HTTP request, rather than linked:
// linking it makes the dynamic loader map some thirty libraries (TLS, Kerberos,
// LDAP, SSH, ...) at every start of vorl, which costs tens of milliseconds even
// for commands that never talk to a server. <curl/curl.h> is used for its types
// and constants only; every call goes through the table below.
namespace vorl::http {

struct CurlApi {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* handle);
    void (*easy_reset)(CURL* handle);
    CURLcode (*easy_perform)(CURL* handle);
    // Variadic like the functions they point to, so that each argument is
    // passed exactly as libcurl reads it.
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

// The loaded and initialised library (curl_global_init has run). Loads it on
// the first call, once, however many threads ask at the same time. Throws
// OtherError naming the library and the loader's reason when it cannot be
// loaded or lacks a function; every later call throws the same error.
const CurlApi& curl_api();

}  // namespace vorl::http
