/*
 * Checks the fixed definitions. The stage catalogue has eleven entries, and stage_index finds a
 * stage by name or gives nullopt. The log level table includes DRYRUN and TRACE. arg_defaults
 * reads the environment each time it is called.
 */
#include "config/definitions.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorl {
namespace {

TEST(Definitions, StageCatalogueOrderAndLookup) {
    ASSERT_EQ(STAGE_DICT.size(), 11u);
    EXPECT_EQ(STAGE_DICT.front().name, "process-media");
    EXPECT_EQ(STAGE_DICT.back().name, "post-install-check");
    EXPECT_EQ(stage_index("prepare-images"), 5u);
    EXPECT_EQ(stage_index("no-such-stage"), std::nullopt);
}

TEST(Definitions, LevelTableHoldsDryrunAndTrace) {
    EXPECT_EQ(log_level_number("DRYRUN"), 21);
    EXPECT_EQ(log_level_number("TRACE"), 9);
    EXPECT_EQ(log_level_number("VERBOSE"), std::nullopt);
}

// Because the variable changes between two calls, arg_defaults has to read it again on each call.
// The final unsetenv keeps the variable from leaking into later tests.
TEST(Definitions, SettingsFollowTheEnvironment) {
    unsetenv("VORL_MEDIA_HOST");
    EXPECT_EQ(arg_defaults()["media_host"], std::string(DEFAULT_MEDIA_HOST));
    setenv("VORL_MEDIA_HOST", "media-7", 1);
    EXPECT_EQ(arg_defaults()["media_host"], "media-7");
    unsetenv("VORL_MEDIA_HOST");
    EXPECT_EQ(arg_defaults()["limit_managed_rollout"], Value::array({"Compute"}));
}

}  // namespace
}  // namespace vorl
