/*
 * Wraps dlopen and dlsym so that a failed load or a failed lookup becomes an Error. The message
 * names the library, and for a lookup also the function, followed by the text dlerror gives.
 */
#include "support/dynamic_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include "support/errors.h"

namespace vorl {

void* open_library(const char* library_name) {
    void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        throw Error(
            fmt::format("Cannot load {}: {}", library_name, reason ? reason : "unknown reason"));
    }
    return library;
}

void* library_function(void* library, const char* library_name, const char* name) {
    dlerror();  // clear any earlier error, so that a null result can be explained
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        const char* reason = dlerror();
        // When dlerror has nothing to say, both reason fields stay empty, so the message ends at
        // the function name.
        throw Error(fmt::format("Cannot load {}: it lacks the function {}{}{}", library_name, name,
                                reason ? ": " : "", reason ? reason : ""));
    }
    return symbol;
}

}  // namespace vorl
