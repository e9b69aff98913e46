#pragma once

#include <chrono>
#include <functional>

// Ctrl-C handling in two halves: the signal handler only records the signal
// (a flag and a byte on a self-pipe); the main thread acts on it at safe
// points — every wait, the command runner's poll loop, between HTTP calls —
// where running arbitrary code (the interrupt menu) is harmless. Every
// thread the program starts has SIGINT blocked (start_thread in
// support/threads.h), so the handler runs on the main thread.
namespace vorl::interrupt {

// Installs the recording handlers of SIGINT, SIGTERM and SIGHUP. Idempotent.
//
// SIGTERM and SIGHUP (a closed terminal, a dropped SSH session) ask the
// program to stop following: they are recorded like SIGINT and acted on at
// the next safe point by the termination handler. A second SIGTERM while the
// first is still being acted on ends the program at once, in the default
// way, for a user who cannot wait.
void install();

// The termination signal (SIGTERM or SIGHUP) that arrived first, 0 while
// none did.
int termination_signal();

// The action run at a safe point after SIGTERM or SIGHUP, once, with the
// signal's number. It is expected to end the program (ExitRequest).
void set_termination_handler(std::function<void(int)> handler);

// True when a SIGINT, SIGTERM or SIGHUP arrived that no safe point has
// handled yet.
bool pending();

// Read end of the self-pipe: becomes readable when a SIGINT arrives, so a
// poll loop can wake for it. -1 before install().
int wake_fd();

// The action run at a safe point after a SIGINT (the interrupt menu). It may
// throw, for example an ExitRequest.
void set_handler(std::function<void()> handler);

// If a SIGINT is pending: clears it and runs the handler (if any).
void safe_point();

// What every poll loop that watches wake_fd() calls when it wakes: empties
// the self-pipe, then passes a safe point. Emptying it first, whatever the
// flag says, means no byte is left behind without its flag, so a loop never
// wakes again and again for a signal already handled. Returns true when it
// ran the handler.
bool on_wake();

// Sleeps for `duration`, returning early when a SIGINT arrives; then passes a
// safe point.
void wait_or_interrupt(std::chrono::milliseconds duration);

// Clears any recorded signal; for tests.
void reset();

}  // namespace vorl::interrupt
