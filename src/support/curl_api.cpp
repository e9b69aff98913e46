#include "support/curl_api.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "support/http.h"

namespace vorl::http {

namespace {

template <typename Fn>
void resolve(void* library, const char* library_name, const char* name, Fn& slot) {
    dlerror();  // clear any earlier error, so that a null result can be explained
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        const char* reason = dlerror();
        throw OtherError(fmt::format("Cannot load {}: it lacks the function {}{}{}", library_name,
                                     name, reason ? ": " : "", reason ? reason : ""));
    }
    slot = reinterpret_cast<Fn>(symbol);
}

}  // namespace

CurlApi load_curl_api(const char* library_name) {
    // RTLD_LOCAL: libcurl's own dependencies stay out of the global namespace,
    // where they could shadow symbols other libraries of vorl look up. The
    // handle is never closed: libcurl keeps global state for the whole run.
    void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        throw OtherError(
            fmt::format("Cannot load {}: {}", library_name, reason ? reason : "unknown reason"));
    }
    CurlApi api{};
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
    // Reference-counted by libcurl, so loading it twice (tests do) is harmless.
    if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        throw OtherError(
            fmt::format("Cannot initialise {}: {}", library_name, api.easy_strerror(code)));
    }
    return api;
}

const CurlApi& curl_api() {
    static std::once_flag once;
    static CurlApi api{};
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        try {
            api = load_curl_api(CURL_LIBRARY);
        } catch (const OtherError& error) {
            failure = error.what();
        }
    });
    if (failure) {
        throw OtherError(*failure);
    }
    return api;
}

}  // namespace vorl::http
