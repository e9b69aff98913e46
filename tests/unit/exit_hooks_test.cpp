/*
 * run_exit_hooks calls every registered hook, the last registered first. It goes on past a
 * std::exception or an ExitRequest thrown by a hook, and a second run calls none of them again.
 */
#include "cli/exit_hooks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "config/errors.h"

namespace vorl::cli {
namespace {

TEST(ExitHooks, RunLastRegisteredFirstAndAllOfThem) {
    std::string order;
    register_exit_hook([&] { order += "1"; });
    register_exit_hook([&] {
        order += "2";
        throw std::runtime_error("a failing hook does not stop the others");
    });
    register_exit_hook([&] {
        order += "3";
        throw ExitRequest{1};
    });
    run_exit_hooks();
    EXPECT_EQ(order, "321");
    run_exit_hooks();  // each runs once
    EXPECT_EQ(order, "321");
}

}  // namespace
}  // namespace vorl::cli
