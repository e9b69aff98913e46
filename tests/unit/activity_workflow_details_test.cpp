/*
 * Checks the helpers behind workflow details: which stored activity arguments are shown, how a
 * script's stdout is found in a loaded session and then read, and how workflow files in a
 * directory are mapped to ids. Each test builds its input in memory or in a fresh temporary
 * directory and compares the result with fixed expected output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "activity/workflow_details.h"
#include "yaml/yaml.h"

namespace vorl {
namespace {

// Builds the tagged scalar that a stored handler reference takes, so expectations can be compared
// in the same form shown_args returns.
Value handler(const std::string& name) {
    return yaml::tagged_scalar("!vorl/handler:cli." + name);
}

TEST(WorkflowDetails, ShownArgsLeaveOutHiddenDefaultsAndEmptyValues) {
    Value args = Value::object();
    args["activity"] = "a1";
    args["func"] = handler("process_install");
    args["level"] = "INFO";
    args["limit_managed_rollout"] = Value::array({"Compute"});
    args["concurrent_management_rollout_percentage"] = 20;
    args["concurrency"] = Value();
    args["dryrun"] = false;
    args["retries"] = 0;
    args["ratio"] = 0.0;
    args["comment"] = "";
    args["skip_stages"] = Value::array();
    args["extra"] = Value::object();
    args["managed_rollout_strategy"] = "reboot";
    args["force"] = true;

    // Hidden without -d are the default level, the default handler, the default rollout list and
    // the default percentage, along with every null, false, zero, empty string, empty array and
    // empty object. What remains keeps its insertion order.
    EXPECT_EQ(shown_args(args, false).dump(),
              R"({"activity":"a1","managed_rollout_strategy":"reboot","force":true})");
    // With -d everything, in stored order.
    EXPECT_EQ(shown_args(args, true).dump(), args.dump());
}

TEST(WorkflowDetails, FuncIsShownByTheHandlerItNames) {
    Value args = {{"func", handler("process_resume")}};
    EXPECT_EQ(shown_args(args, false)["func"], handler("process_resume"));
    // A plain handler name, as older files keep it, is shown tagged.
    args = {{"func", "process_restart"}};
    EXPECT_EQ(shown_args(args, false)["func"], handler("process_restart"));
    args = {{"func", "process_install"}};
    // process_install is the default handler, so without -d it is dropped and nothing is left.
    EXPECT_TRUE(shown_args(args, false).empty());
    EXPECT_EQ(shown_args(args, true)["func"], handler("process_install"));
}

TEST(WorkflowDetails, ScriptStdoutIsTheLastMetDepthFirst) {
    const Value session = yaml::load(
        "a:\n  script_stdout: first\n  b:\n    script_stdout: second\n"
        "c:\n- script_stdout: in a list\n"
        "d:\n  script_stdout:\n    e: 1\n");
    // d's script_stdout is a mapping: entered, not taken.
    EXPECT_EQ(find_script_stdout(session), Value("second"));
    // With no script_stdout anywhere, or with a null session, the result is an empty optional
    // rather than a null value.
    EXPECT_FALSE(find_script_stdout(yaml::load("x: 1\n")).has_value());
    EXPECT_FALSE(find_script_stdout(Value()).has_value());
}

TEST(WorkflowDetails, ScriptOutputReadAsLiteralOrKeptAsText) {
    // The single-quoted literal with True reads as the equivalent JSON value. Text that is not a
    // literal stays a string, and non-string values pass through unchanged.
    EXPECT_EQ(script_output_value(Value("{'a': [1, True]}")), Value::parse(R"({"a":[1,true]})"));
    EXPECT_EQ(script_output_value(Value("all good")), Value("all good"));
    EXPECT_EQ(script_output_value(Value(42)), Value(42));
}

TEST(WorkflowDetails, WorkflowMapMatchesStageEndingsAndPrefixes) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / "vorl_workflow_details_test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const char* name :
         {"w2-deliver-product.yaml", "w1-process-media.yaml", "notes.yaml",
          "x-post-install-check.yaml", "-deploy-product.yaml", "w3-deliver-product.yml"}) {
        std::ofstream(dir / name) << "a: 1\n";
    }
    std::vector<std::string> ids;
    for (const auto& [id, file] : workflow_map(dir, {})) {
        ids.push_back(id);
    }
    // Only the three stage-suffixed .yaml names with an id head are mapped; notes.yaml, the .yml
    // file and -deploy-product.yaml are left out. The ids come back sorted.
    EXPECT_EQ(ids, (std::vector<std::string>{"w1", "w2", "x"}));
    ids.clear();
    for (const auto& [id, file] : workflow_map(dir, {"w", "nosuch"})) {
        ids.push_back(id);
    }
    // Prefixes filter by id: "w" keeps w1 and w2, and a prefix that matches nothing adds nothing.
    EXPECT_EQ(ids, (std::vector<std::string>{"w1", "w2"}));
    std::filesystem::remove_all(dir);
    // Once the directory is gone, listing it throws rather than returning an empty map.
    EXPECT_THROW(workflow_map(dir, {}), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vorl
