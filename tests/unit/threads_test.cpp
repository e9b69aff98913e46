/*
 * Checks run_in_parts and run_in_slices. Every part runs exactly once, and part 0 runs on the
 * calling thread. The slices cover [0, count) in part order. The first exception in part order is
 * rethrown only after every part has finished. The counters are atomics because parts may run at
 * the same time.
 */
#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorl {
namespace {

TEST(RunInParts, EveryPartRunsOnceAndPartZeroOnTheCallingThread) {
    // With 0 parts the function must call nothing, and runs stays empty.
    for (std::size_t parts : {0u, 1u, 2u, 8u, 33u}) {
        std::vector<std::atomic<int>> runs(parts);
        std::thread::id first;
        run_in_parts(parts, [&](std::size_t part) {
            ++runs[part];
            if (part == 0) {
                first = std::this_thread::get_id();
            }
        });
        for (std::size_t part = 0; part < parts; ++part) {
            EXPECT_EQ(runs[part], 1) << "part " << part << " of " << parts;
        }
        if (parts > 0) {
            EXPECT_EQ(first, std::this_thread::get_id());
        }
    }
}

TEST(RunInParts, SlicesCoverEveryIndexOnceInOrder) {
    for (auto [count, parts] :
         {std::pair<std::size_t, std::size_t>{0, 3}, {5, 8}, {10, 3}, {4096, 4}}) {
        std::vector<std::atomic<int>> seen(count);
        std::vector<std::pair<std::size_t, std::size_t>> ranges(parts);
        run_in_slices(count, parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
            ranges[part] = {begin, end};
            for (std::size_t i = begin; i < end; ++i) {
                ++seen[i];
            }
        });
        std::size_t next = 0;
        // Each slice must begin where the one before it ended, clamped to count. For example, 10
        // items in 3 parts must chain as 0..a, a..b, b..10, and the final next must equal 10.
        for (const auto& [begin, end] : ranges) {
            EXPECT_EQ(begin, std::min(next, count)) << count << " in " << parts;
            next = std::max(end, begin);
        }
        EXPECT_EQ(next, count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(seen[i], 1) << i;
        }
    }
}

TEST(RunInParts, TheFirstFailureInPartOrderIsRethrownAfterAllFinish) {
    std::atomic<int> finished{0};
    try {
        run_in_parts(6, [&](std::size_t part) {
            // Parts 2 and 4 both throw. The message "part 2" shows that the lower part's failure
            // wins, whatever order the threads finished in.
            if (part == 2 || part == 4) {
                throw std::runtime_error("part " + std::to_string(part));
            }
            ++finished;
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "part 2");
    }
    // Four parts finished normally, so the exceptions did not stop the other parts from running.
    EXPECT_EQ(finished, 4);
}

}  // namespace
}  // namespace vorl
