#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// What the workflow monitor can see of the log followers of one pod, which
// run on threads of their own: when the last log line came and how many of
// them are waiting to reconnect after a failed or broken stream. The
// followers write it, the monitor reads it; nothing else is shared.
namespace vorl {

struct FollowerWatch {
    using Clock = std::chrono::steady_clock;

    // The steady clock's count at the last line written; 0 before any.
    std::atomic<Clock::rep> last_line{0};
    // Followers that lost their stream and have not got a new one yet.
    std::atomic<int> reconnecting{0};

    void line_written() { last_line.store(Clock::now().time_since_epoch().count()); }
};

}  // namespace vorl
