#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorl {
namespace {

TEST(RunInParts, EveryPartRunsOnceAndPartZeroOnTheCallingThread) {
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

TEST(RunInParts, TheFirstFailureInPartOrderIsRethrownAfterAllFinish) {
    std::atomic<int> finished{0};
    try {
        run_in_parts(6, [&](std::size_t part) {
            if (part == 2 || part == 4) {
                throw std::runtime_error("part " + std::to_string(part));
            }
            ++finished;
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "part 2");
    }
    EXPECT_EQ(finished, 4);
}

}  // namespace
}  // namespace vorl
