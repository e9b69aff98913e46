#pragma once

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

namespace vorl {

// While it lives, the calling thread has SIGINT blocked, and every thread it
// starts meanwhile inherits that mask; the previous mask comes back after.
class SigintBlocked {
public:
    SigintBlocked();
    ~SigintBlocked();
    SigintBlocked(const SigintBlocked&) = delete;
    SigintBlocked& operator=(const SigintBlocked&) = delete;

private:
    sigset_t m_previous;
};

// Every thread the program starts is started here, with SIGINT blocked from
// its first instruction on: the Ctrl-C handler then always runs on the main
// thread, where the safe points are (support/interrupt.h).
template <class Function, class... Args>
std::jthread start_thread(Function&& function, Args&&... args) {
    SigintBlocked blocked;
    return std::jthread(std::forward<Function>(function), std::forward<Args>(args)...);
}

// How many threads a large piece of work (reading or writing a long
// activity history) is split between: one per processor, at most eight,
// beyond which the memory allocator rather than the work sets the pace.
inline unsigned worker_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Caps the memory allocator's arenas at eight, for the whole program. The C
// library gives threads arenas of their own, up to eight per processor, and
// each arena keeps the memory its threads freed. A run follows hundreds of
// pod logs, each on a thread of its own that allocates little: with an
// arena each on a large machine, that kept memory alone came to tens of
// megabytes. Eight arenas are as many as worker_threads() uses at once.
// Called once at the start of the program, before any thread is started.
void limit_allocator_arenas();

// Runs work(part) for every part in [0, parts): part 0 on the calling
// thread, the others on threads of their own (start_thread), and returns
// when all are done.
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
