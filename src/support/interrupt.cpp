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

extern "C" void on_sigint(int) {
    int saved = errno;
    g_pending.store(true);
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
}

bool pending() {
    return g_pending.load();
}

int wake_fd() {
    return g_pipe[0];
}

void set_handler(std::function<void()> handler) {
    g_handler = std::move(handler);
}

void safe_point() {
    if (g_pending.load()) {
        on_wake();
    }
}

bool on_wake() {
    // The handler sets the flag before it writes the byte: whatever this
    // empties belongs to a flag that is set now or was taken before.
    drain();
    if (!g_pending.exchange(false)) {
        return false;
    }
    if (g_handler) {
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
    drain();
}

}  // namespace vorl::interrupt
