#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// Settings that exist only so that tests can shorten real-world waits (a
// 90-second abort limit, ten minutes of session polls). They are environment
// variables named VORL_TEST_*, read here and nowhere else, so that one look
// shows every way a test can bend the program. An unset or malformed variable
// changes nothing: the built-in value holds.
namespace vorl::test_settings {

// The value of the environment variable `name` as a whole non-negative
// integer no larger than `limit`, or nothing when it is unset or is anything
// else.
std::optional<long> whole_number(std::string_view name, long limit);

// VORL_TEST_SESSION_POLL_MS: the pause between two polls of a session for its
// next workflow, in milliseconds (default: one second).
std::optional<std::chrono::milliseconds> session_poll_interval();

// VORL_TEST_ABORT_TIMEOUT: how long an abort request may take, in seconds,
// from 1 up to `limit` (default: `limit`).
std::optional<std::chrono::seconds> abort_timeout(std::chrono::seconds limit);

// VORL_TEST_STALL_FIRST_SECONDS and VORL_TEST_STALL_EVERY_SECONDS: how long a
// running step stays quiet before the first stall notice, and between later
// ones (default: ten and thirty minutes), from 1 second up to a day.
std::optional<std::chrono::seconds> stall_first();
std::optional<std::chrono::seconds> stall_every();

// Retries of requests to the cluster while a run is followed: after how long
// the failures earn a warning (VORL_TEST_RETRY_WARN_MS, default one minute),
// when following gives up (VORL_TEST_RETRY_GIVE_UP_MS, default 15 minutes)
// and the longest pause between two tries (VORL_TEST_RETRY_MAX_PAUSE_MS,
// default 15 seconds), all in milliseconds.
std::optional<std::chrono::milliseconds> retry_warn_after();
std::optional<std::chrono::milliseconds> retry_give_up_after();
std::optional<std::chrono::milliseconds> retry_max_pause();

// How long reads of a workflow object may fail before following gives up,
// in seconds: VORL_TEST_WORKFLOW_READ_WARN (the warning; default 60),
// VORL_TEST_WORKFLOW_NOT_FOUND_LIMIT (not found in a row; default 300) and
// VORL_TEST_WORKFLOW_READ_LIMIT (failing in any way; default 900).
std::optional<std::chrono::seconds> workflow_read_warn();
std::optional<std::chrono::seconds> workflow_not_found_limit();
std::optional<std::chrono::seconds> workflow_read_limit();

}  // namespace vorl::test_settings
