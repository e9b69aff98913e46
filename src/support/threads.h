#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>

namespace vorl {

// How many threads a large piece of work (reading or writing a long
// activity history) is split between: one per processor, at most eight,
// beyond which the memory allocator rather than the work sets the pace.
inline unsigned worker_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Runs work(part) for every part in [0, parts): part 0 on the calling
// thread, the others on threads of their own, and returns when all are done.
// A part whose thread cannot be started runs on the calling thread instead.
// The first exception a part throws (in part order) is rethrown after all
// have finished.
void run_in_parts(std::size_t parts, const std::function<void(std::size_t part)>& work);

// run_in_parts over [0, count) cut into `parts` consecutive slices of about
// equal size: work(part, begin, end).
void run_in_slices(
    std::size_t count, std::size_t parts,
    const std::function<void(std::size_t part, std::size_t begin, std::size_t end)>& work);

}  // namespace vorl
