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
    // The multi interface: many transfers on one thread (net/stream_loop.h).
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM* multi);
    CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle);
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle);
    CURLMcode (*multi_socket_action)(CURLM* multi, curl_socket_t socket, int events, int* running);
    CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
    const char* (*multi_strerror)(CURLMcode code);
    // Shares TLS sessions between the connections of one loop.
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH* share, CURLSHoption option, ...);
    CURLSHcode (*share_cleanup)(CURLSH* share);
};

// The name the library is loaded by: its run-time name, which the -dev package
// does not need to be installed for.
inline constexpr const char* CURL_LIBRARY = "libcurl.so.4";

// Loads the named library, resolves every function of CurlApi and runs
// curl_global_init. Throws OtherError naming the library and the reason when
// it cannot be loaded, lacks a function or fails to initialise.
CurlApi load_curl_api(const char* library_name);

// CURL_LIBRARY, loaded by the first call, once, however many threads ask at
// the same time. When that fails, this and every later call throw the same
// OtherError.
const CurlApi& curl_api();

}  // namespace vorl::http
