/*
 * Loads libcurl at run time, fills a CurlApi table with its functions, then initialises the
 * library. load_curl_api resolves each symbol by name and turns loader errors into OtherError.
 * curl_api runs it once per process under a once_flag and keeps either the table or the failure
 * text, so later callers get the same table or the same error without loading again.
 */
#include "net/curl_api.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "net/http.h"
#include "support/dynamic_library.h"

namespace vorl::http {

CurlApi load_curl_api(const char* library_name) {
    // Value-initialised, so every pointer starts out null.
    CurlApi api{};
    // Failures to load are transport errors to the HTTP layer's callers.
    try {
        // Never closed: libcurl keeps global state for the whole run.
        void* library = open_library(library_name);
        // Any Error from opening the library or resolving a name is rethrown below as OtherError.
        resolve(library, library_name, "curl_global_init", api.global_init);
        resolve(library, library_name, "curl_easy_init", api.easy_init);
        resolve(library, library_name, "curl_easy_cleanup", api.easy_cleanup);
        resolve(library, library_name, "curl_easy_reset", api.easy_reset);
        resolve(library, library_name, "curl_easy_perform", api.easy_perform);
        resolve(library, library_name, "curl_easy_setopt", api.easy_setopt);
        resolve(library, library_name, "curl_easy_getinfo", api.easy_getinfo);
        resolve(library, library_name, "curl_easy_strerror", api.easy_strerror);
        resolve(library, library_name, "curl_slist_append", api.slist_append);
        resolve(library, library_name, "curl_slist_free_all", api.slist_free_all);
        resolve(library, library_name, "curl_multi_init", api.multi_init);
        resolve(library, library_name, "curl_multi_cleanup", api.multi_cleanup);
        resolve(library, library_name, "curl_multi_setopt", api.multi_setopt);
        resolve(library, library_name, "curl_multi_add_handle", api.multi_add_handle);
        resolve(library, library_name, "curl_multi_remove_handle", api.multi_remove_handle);
        resolve(library, library_name, "curl_multi_socket_action", api.multi_socket_action);
        resolve(library, library_name, "curl_multi_info_read", api.multi_info_read);
        resolve(library, library_name, "curl_multi_strerror", api.multi_strerror);
        resolve(library, library_name, "curl_share_init", api.share_init);
        resolve(library, library_name, "curl_share_setopt", api.share_setopt);
        resolve(library, library_name, "curl_share_cleanup", api.share_cleanup);
    } catch (const Error& error) {
        throw OtherError(error.what());
    }
    // Reference-counted by libcurl, so loading it twice (tests do) is harmless.
    if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        // easy_strerror is already resolved at this point, so the failure code can be spelled out
        // in the message.
        throw OtherError(
            fmt::format("Cannot initialise {}: {}", library_name, api.easy_strerror(code)));
    }
    return api;
}

const CurlApi& curl_api() {
    static std::once_flag once;
    static CurlApi api{};
    // Keeps the first failure's message so that every later call throws it again instead of
    // retrying the load.
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        try {
            api = load_curl_api(CURL_LIBRARY);
        } catch (const OtherError& error) {
            failure = error.what();
        }
    });
    if (failure) {
        // A new OtherError for each call, carrying the stored text.
        throw OtherError(*failure);
    }
    return api;
}

}  // namespace vorl::http
