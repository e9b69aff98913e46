#include "support/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vorl::interrupt {

namespace {

std::atomic<bool> g_pending{false};
int g_pipe[2] = {-1, -1};
std::function<void()> g_handler;
std::atomic<int> g_termination{0};
std::atomic<bool> g_termination_handled{false};
std::function<void(int)> g_termination_handler;
std::atomic<bool> g_has_termination_handler{false};

// A termination signal that a safe point still has to act on.
bool termination_pending() {
    return g_termination.load() != 0 && g_has_termination_handler.load() &&
           !g_termination_handled.load();
}

extern "C" void on_sigint(int) {
    int saved = errno;
    g_pending.store(true);
    if (g_pipe[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
    }
    errno = saved;
}

extern "C" void on_termination(int signal) {
    int saved = errno;
    int expected = 0;
    if (!g_termination.compare_exchange_strong(expected, signal) && signal == SIGTERM) {
        // The second SIGTERM: the user will not wait for a clean stop.
        ::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
    }
    if (g_pipe[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
    }
    errno = saved;
}

void drain() {
    if (g_pipe[0] < 0) {
        return;
    }
    char buffer[64];
    while (read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

void install() {
    if (g_pipe[0] >= 0) {
        return;
    }
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    struct sigaction termination {};
    termination.sa_handler = on_termination;
    sigemptyset(&termination.sa_mask);
    termination.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &termination, nullptr);
    sigaction(SIGHUP, &termination, nullptr);
}

int termination_signal() {
    return g_termination.load();
}

void set_termination_handler(std::function<void(int)> handler) {
    g_has_termination_handler.store(static_cast<bool>(handler));
    g_termination_handler = std::move(handler);
}

bool pending() {
    return g_pending.load() || termination_pending();
}

int wake_fd() {
    return g_pipe[0];
}

void set_handler(std::function<void()> handler) {
    g_handler = std::move(handler);
}

void safe_point() {
    if (pending()) {
        on_wake();
    }
}

bool on_wake() {
    // The handler sets the flag before it writes the byte: whatever this
    // empties belongs to a flag that is set now or was taken before.
    drain();
    const bool terminate = termination_pending() && !g_termination_handled.exchange(true);
    if (!terminate && !g_pending.exchange(false)) {
        return false;
    }
    // While a handler runs (the menu, an abort it sends, a disconnect), a
    // further Ctrl-C waits until it has returned: it must not cut short the
    // handler's own requests, nor start a second menu inside the first.
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &sigint, &previous);
    struct Restore {
        sigset_t mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    if (terminate) {
        // Before any pending Ctrl-C: the menu cannot outrank a request to
        // stop.
        g_pending.store(false);
        g_termination_handler(g_termination.load());
    } else if (g_handler) {
        g_handler();
    }
    return true;
}

void wait_or_interrupt(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (!on_wake()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        struct pollfd fd {
            g_pipe[0], POLLIN, 0
        };
        // Without a self-pipe poll() on fd -1 simply sleeps.
        poll(&fd, 1, static_cast<int>(left.count()));
    }
}

void reset() {
    g_pending.store(false);
    g_termination.store(0);
    g_termination_handled.store(false);
    drain();
}

}  // namespace vorl::interrupt
