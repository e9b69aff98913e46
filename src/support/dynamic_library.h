#pragma once

#include <string>

// Libraries that only some commands need are opened at run time, on first
// use, rather than linked: every linked library costs each start of vorl
// its mapping and relocation, also for the commands that never use it.
namespace vorl {

// Opens the library by its run-time name (RTLD_NOW | RTLD_LOCAL, so its own
// dependencies stay out of the global namespace). The handle is never closed.
// Throws Error naming the library and the reason.
void* open_library(const char* library_name);

// The address of the named function, or an Error naming the library, the
// function and the reason.
void* library_function(void* library, const char* library_name, const char* name);

// library_function into a typed slot.
template <typename Fn>
void resolve(void* library, const char* library_name, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(library_function(library, library_name, name));
}

}  // namespace vorl
