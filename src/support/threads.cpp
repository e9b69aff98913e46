/*
 * Splits work over threads that start with SIGINT blocked: run_in_parts runs part 0 on the caller
 * and the others through start_thread, and run_in_slices turns each part into an index range.
 */
#include "support/threads.h"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

namespace vorl {

void limit_allocator_arenas() {
    mallopt(M_ARENA_MAX, 8);
}

SigintBlocked::SigintBlocked() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &m_previous);
}

SigintBlocked::~SigintBlocked() {
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

void run_in_parts(std::size_t parts, const std::function<void(std::size_t part)>& work) {
    std::vector<std::exception_ptr> failures(parts);
    auto run = [&](std::size_t part) {
        try {
            work(part);
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> threads;
        threads.reserve(parts);
        // Parts the calling thread runs itself: always part 0, plus any whose thread failed to
        // start; the check below drops part 0 when parts is 0.
        std::vector<std::size_t> here{0};
        for (std::size_t part = 1; part < parts; ++part) {
            try {
                threads.push_back(start_thread(run, part));
            } catch (const std::system_error&) {
                here.push_back(part);
            }
        }
        for (std::size_t part : here) {
            if (part < parts) {
                run(part);
            }
        }
    }
    // Leaving the scope above joined every jthread, so all parts have finished before failures are
    // read; the lowest failing part's exception wins.
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

void run_in_slices(
    std::size_t count, std::size_t parts,
    const std::function<void(std::size_t part, std::size_t begin, std::size_t end)>& work) {
    // Rounds up: count 10 with parts 4 gives slice 3 and ranges [0,3) [3,6) [6,9) [9,10); later
    // parts may get empty ranges and still run.
    const std::size_t slice = parts == 0 ? 0 : (count + parts - 1) / parts;
    run_in_parts(parts, [&](std::size_t part) {
        work(part, std::min(count, part * slice), std::min(count, (part + 1) * slice));
    });
}

}  // namespace vorl
