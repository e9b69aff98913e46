#include "config/test_settings.h"

#include <cstdlib>
#include <string>

namespace vorl::test_settings {

std::optional<long> whole_number(std::string_view name, long limit) {
    const char* text = std::getenv(std::string(name).c_str());
    if (text == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > limit) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::chrono::milliseconds> session_poll_interval() {
    // Waiting for a workflow gives up after 600 polls; at one second a poll,
    // tests of the warnings and the give-up would take ten minutes.
    const auto value = whole_number("VORL_TEST_SESSION_POLL_MS", 60'000);
    if (!value) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(*value);
}

std::optional<std::chrono::seconds> abort_timeout(std::chrono::seconds limit) {
    // Tests cannot wait 90 real seconds for a slow abort answer.
    const auto value = whole_number("VORL_TEST_ABORT_TIMEOUT", limit.count());
    if (!value || *value == 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(*value);
}

namespace {

// Tests cannot sit through ten quiet minutes of a step.
std::optional<std::chrono::seconds> positive_seconds(std::string_view name) {
    const auto value = whole_number(name, 24 * 60 * 60);
    if (!value || *value == 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(*value);
}

// Following gives up on an unreadable workflow only after minutes; tests of
// the warning and of the give-up cannot wait that long.
std::optional<std::chrono::seconds> seconds_setting(std::string_view name) {
    const auto value = whole_number(name, 24 * 3600);
    if (!value) {
        return std::nullopt;
    }
    return std::chrono::seconds(*value);
}

std::optional<std::chrono::milliseconds> milliseconds(std::string_view name, long limit) {
    const auto value = whole_number(name, limit);
    if (!value) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(*value);
}

}  // namespace

std::optional<std::chrono::seconds> stall_first() {
    return positive_seconds("VORL_TEST_STALL_FIRST_SECONDS");
}

std::optional<std::chrono::seconds> stall_every() {
    return positive_seconds("VORL_TEST_STALL_EVERY_SECONDS");
}

// Tests of the retries cannot wait a minute for the warning, let alone
// fifteen for the give-up.
std::optional<std::chrono::milliseconds> retry_warn_after() {
    return milliseconds("VORL_TEST_RETRY_WARN_MS", 3'600'000);
}

std::optional<std::chrono::milliseconds> retry_give_up_after() {
    return milliseconds("VORL_TEST_RETRY_GIVE_UP_MS", 3'600'000);
}

std::optional<std::chrono::milliseconds> retry_max_pause() {
    const auto value = milliseconds("VORL_TEST_RETRY_MAX_PAUSE_MS", 3'600'000);
    if (value && value->count() == 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::chrono::seconds> workflow_read_warn() {
    return seconds_setting("VORL_TEST_WORKFLOW_READ_WARN");
}

std::optional<std::chrono::seconds> workflow_not_found_limit() {
    return seconds_setting("VORL_TEST_WORKFLOW_NOT_FOUND_LIMIT");
}

std::optional<std::chrono::seconds> workflow_read_limit() {
    return seconds_setting("VORL_TEST_WORKFLOW_READ_LIMIT");
}

}  // namespace vorl::test_settings
