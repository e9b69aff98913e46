#include "support/curl_api.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "support/http.h"

namespace vorl::http {

namespace {

constexpr const char* LIBRARY = "libcurl.so.4";

struct Loaded {
    CurlApi api{};
    std::optional<std::string> failure;  // set when the library is unusable
};

template <typename Fn>
bool resolve(void* library, const char* name, Fn& slot, Loaded& loaded) {
    dlerror();  // clear any earlier error, so a null result can be told apart
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        const char* reason = dlerror();
        loaded.failure = fmt::format("Cannot load {}: missing function {}{}{}", LIBRARY, name,
                                     reason ? ": " : "", reason ? reason : "");
        return false;
    }
    slot = reinterpret_cast<Fn>(symbol);
    return true;
}

Loaded load() {
    Loaded loaded;
    // RTLD_LOCAL: libcurl's own dependencies stay out of the global namespace,
    // where they could shadow symbols other libraries of vorl look up. The
    // handle is never closed: libcurl keeps global state for the whole run.
    void* library = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        loaded.failure = fmt::format("Cannot load {}: {}", LIBRARY, reason ? reason : "unknown");
        return loaded;
    }
    CurlApi& api = loaded.api;
    bool ok = resolve(library, "curl_global_init", api.global_init, loaded) &&
              resolve(library, "curl_easy_init", api.easy_init, loaded) &&
              resolve(library, "curl_easy_cleanup", api.easy_cleanup, loaded) &&
              resolve(library, "curl_easy_reset", api.easy_reset, loaded) &&
              resolve(library, "curl_easy_perform", api.easy_perform, loaded) &&
              resolve(library, "curl_easy_setopt", api.easy_setopt, loaded) &&
              resolve(library, "curl_easy_getinfo", api.easy_getinfo, loaded) &&
              resolve(library, "curl_easy_strerror", api.easy_strerror, loaded) &&
              resolve(library, "curl_slist_append", api.slist_append, loaded) &&
              resolve(library, "curl_slist_free_all", api.slist_free_all, loaded);
    if (!ok) {
        return loaded;
    }
    CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        loaded.failure = fmt::format("Cannot initialise {}: {}", LIBRARY, api.easy_strerror(code));
    }
    return loaded;
}

}  // namespace

const CurlApi& curl_api() {
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = load(); });
    if (loaded.failure) {
        throw OtherError(*loaded.failure);
    }
    return loaded.api;
}

}  // namespace vorl::http
