#pragma once

#include <algorithm>
#include <thread>

namespace vorl {

// How many threads a large piece of work (reading or writing a long
// activity history) is split between: one per processor, at most eight,
// beyond which the memory allocator rather than the work sets the pace.
inline unsigned worker_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

}  // namespace vorl
