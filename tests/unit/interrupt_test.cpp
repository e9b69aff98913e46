/*
 * Checks how the program handles SIGINT, SIGHUP and SIGTERM. Threads started through start_thread
 * and the worker parts of run_in_parts begin with SIGINT blocked, so a process-wide Ctrl-C can
 * only reach the main thread. The fixture installs the handlers, clears any recorded signal and
 * counts Ctrl-C handler runs. The tests check that wait_or_interrupt wakes for a recorded signal,
 * runs the matching handler once and then sleeps again. A termination signal runs its own handler
 * once, and a second SIGTERM, tested in a forked child, ends the process.
 */
#include "support/interrupt.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/threads.h"

namespace vorl {
namespace {

using namespace std::chrono_literals;

// Passing nullptr as the new set only queries the calling thread's mask. sigismember returns 1, 0
// or -1 on error, so only an exact 1 counts as blocked.
bool sigint_blocked_here() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1;
}

// Adds user and system time of the calling thread only (RUSAGE_THREAD is Linux-specific).
// Microsecond parts over a second still add up correctly as durations. The tests use this to tell
// a real sleep from a spinning wait.
std::chrono::microseconds cpu_time_of_this_thread() {
    struct rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

class CtrlCWakeUp : public ::testing::Test {
protected:
    // The order is install, then reset, then set_handler, so no signal left from an earlier test
    // is counted against this one.
    void SetUp() override {
        interrupt::install();
        interrupt::reset();
        // The lambda captures this, so TearDown must clear it before the fixture goes away.
        interrupt::set_handler([this] { ++m_calls; });
    }
    void TearDown() override {
        // Cleared before reset so no later signal runs a handler that points into a destroyed
        // fixture.
        interrupt::set_handler(nullptr);
        interrupt::reset();
    }

    // Each test asserts an exact count, so a handler that runs twice shows up here.
    std::atomic<int> m_calls{0};
};

TEST(StartThread, EveryThreadOfTheProgramStartsWithSigintBlocked) {
    // If the test's own thread started blocked, the checks below would prove nothing.
    ASSERT_FALSE(sigint_blocked_here());
    std::atomic<bool> blocked{false};
    start_thread([&] { blocked = sigint_blocked_here(); }).join();
    EXPECT_TRUE(blocked);

    std::atomic<int> workers_blocked{0};
    // Part 0 is skipped because it runs on the calling thread. With 4 parts, parts 1, 2 and 3 must
    // each see SIGINT blocked, which gives 3.
    run_in_parts(4, [&](std::size_t part) {
        if (part != 0 && sigint_blocked_here()) {
            ++workers_blocked;
        }
    });
    EXPECT_EQ(workers_blocked, 3);
    // The calling thread gets its own mask back.
    EXPECT_FALSE(sigint_blocked_here());
}

// A Ctrl-C sent to the process while workers run is taken by the main
// thread: the workers cannot take it, so the wait wakes at once, runs the
// handler once, and the next wait sleeps rather than waking over and over.
TEST_F(CtrlCWakeUp, ASignalWakesTheWaitOnceAndTheNextWaitSleeps) {
    std::atomic<bool> done{false};
    // A busy second thread is alive, so the kernel could hand the process-directed SIGINT to it if
    // it were not blocked.
    std::jthread worker = start_thread([&] {
        while (!done) {
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    // The 50ms delay lets the main thread enter the wait before the signal is sent.
    std::jthread sender = start_thread([] {
        std::this_thread::sleep_for(50ms);
        kill(getpid(), SIGINT);
    });
    interrupt::wait_or_interrupt(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(m_calls, 1);

    const auto cpu_before = cpu_time_of_this_thread();
    const auto slept_from = std::chrono::steady_clock::now();
    // Nothing is pending now, so this wait must run its full time. The 250ms floor allows for
    // timer slack, and the CPU bound shows it slept rather than polled.
    interrupt::wait_or_interrupt(300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - slept_from, 250ms);
    EXPECT_LT(cpu_time_of_this_thread() - cpu_before, 100ms);
    EXPECT_EQ(m_calls, 1);
    done = true;
}

TEST_F(CtrlCWakeUp, OnWakeRunsTheHandlerOnlyForARecordedSignal) {
    // With nothing recorded, on_wake returns false and runs no handler.
    EXPECT_FALSE(interrupt::on_wake());
    raise(SIGINT);
    EXPECT_TRUE(interrupt::pending());
    EXPECT_TRUE(interrupt::on_wake());
    EXPECT_FALSE(interrupt::pending());
    EXPECT_FALSE(interrupt::on_wake());
    EXPECT_EQ(m_calls, 1);
}

TEST_F(CtrlCWakeUp, TerminationRunsItsHandlerOnceAtTheNextSafePoint) {
    std::vector<int> signals;
    interrupt::set_termination_handler([&](int signal) { signals.push_back(signal); });
    ::raise(SIGHUP);
    EXPECT_TRUE(interrupt::pending());
    EXPECT_EQ(interrupt::termination_signal(), SIGHUP);
    const auto start = std::chrono::steady_clock::now();
    // The hang-up is already recorded, so the wait must return at once instead of sleeping for
    // 30s.
    interrupt::wait_or_interrupt(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the wait was not woken";
    EXPECT_EQ(signals, std::vector<int>{SIGHUP});
    EXPECT_EQ(m_calls, 0) << "no Ctrl-C menu for a termination";
    // Acted on once: a later hang-up only repeats what is under way.
    ::raise(SIGHUP);
    // Once a termination is under way, a repeated signal is not recorded again.
    EXPECT_FALSE(interrupt::pending());
    interrupt::safe_point();
    EXPECT_EQ(signals, std::vector<int>{SIGHUP});
    // TearDown clears only the Ctrl-C handler, and this one captures the local vector, so it is
    // removed here.
    interrupt::set_termination_handler(nullptr);
    interrupt::reset();
}

TEST(Termination, ASecondSigtermEndsTheProgramAtOnce) {
    // A second SIGTERM kills the whole process, so it runs in a child. _exit skips the test
    // framework's exit handlers in the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        interrupt::install();
        interrupt::reset();
        ::raise(SIGTERM);  // recorded: the clean stop would follow at a safe point
        // Exit code 3 means the first SIGTERM was not recorded. Exit code 0 means the second one
        // did not end the process.
        if (interrupt::termination_signal() != SIGTERM) {
            ::_exit(3);
        }
        ::raise(SIGTERM);  // the user will not wait
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS is printed only to explain a failure when the child exited normally.
    EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace vorl
