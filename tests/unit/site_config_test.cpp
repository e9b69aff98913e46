/*
 * Tests SiteConfig, which builds site variables by merging layers in order, with later layers
 * winning. The layers are the product catalogue reduced to each product's highest valid version,
 * vars from a recipe repository branch or a given recipe file, and site vars. The fixture builds a
 * SiteConfig over the fake cluster, turns an ExitRequest from the constructor into its status, and
 * collects the text of ERR log lines. Further tests cover the merge_dicts rules, choosing the
 * recipe branch by version, and the bootprep commands each stage adds, wrapped at a line width.
 */
#include "site/site_config.h"

#include "config/errors.h"
#include "site_test_support.h"
#include "yaml/yaml.h"

namespace vorl {
namespace {

using namespace site_test;

// The catalogue of the layer-order example: example at 1.0.0 and 1.1.0.
const std::string CATALOG =
    R"({"data": {"example": "1.0.0: {}\n1.1.0:\n  images: {}\n", "other": "latest: {}\n"}})";

class SiteConfigTest : public SiteFixture {
protected:
    // Returns the exit status if construction ended the run, or nullopt on success; site is only
    // replaced on success, so a failed call keeps the earlier object.
    std::optional<int> construct(Value args = Value::object()) {
        try {
            site = std::make_unique<SiteConfig>(config(std::move(args)), media_dir);
        } catch (const ExitRequest& exit) {
            return exit.status;
        }
        return std::nullopt;
    }

    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const std::string& line : log_lines()) {
            if (line.starts_with("ERR ")) {
                // Drops the padded level tag, five characters, and keeps the message.
                out.push_back(line.substr(5));
            }
        }
        return out;
    }

    std::unique_ptr<SiteConfig> site;
};

TEST_F(SiteConfigTest, CatalogueLayerHoldsTheHighestValidVersion) {
    cluster.catalog_json = CATALOG;
    ASSERT_FALSE(construct());
    // other offers only latest, which is no valid version, so its version is the empty text
    // highestVersion returns.
    EXPECT_EQ(site->product_catalog(),
              Value::parse(R"({"example": {"version": "1.1.0"}, "other": {"version": ""}})"));
}

TEST_F(SiteConfigTest, MissingGivenPathsAreReportedTogetherRecipeFirst) {
    // All three given paths are missing; the problems are collected and reported together,
    // numbered in the order shown, and the run ends with status 1.
    EXPECT_EQ(construct({{"site_vars", "/nonexistent/site.yaml"},
                         {"recipe_vars", "/nonexistent/recipe.yaml"},
                         {"bootprep_config_dir", "/nonexistent/bpcd"}}),
              1);
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "Problems were encountered:",
                  "\t1: The `-bpcd/--bootprep-config-dir /nonexistent/bpcd` was specified but "
                  "could not be found",
                  "\t2: `--recipe-vars /nonexistent/recipe.yaml` was specified but the file could "
                  "not be found!",
                  "\t3: `--site-vars/-sv /nonexistent/site.yaml` was specified but the file could "
                  "not be found"}));
}

TEST_F(SiteConfigTest, ABootprepDirectoryWithoutProductVarsEndsTheRun) {
    // The directory exists but holds no product_vars.yaml, which a given bootprep directory must
    // contain.
    fs::create_directories(dir / "bpcd");
    spit(dir / "recipe.yaml", "example: {version: 1.2.0}\n");
    EXPECT_EQ(construct({{"bootprep_config_dir", (dir / "bpcd").string()},
                         {"recipe_vars", (dir / "recipe.yaml").string()}}),
              1);
    EXPECT_EQ(errors(), (std::vector<std::string>{"Could not find file " +
                                                  (dir / "bpcd" / "product_vars.yaml").string()}));
}

TEST_F(SiteConfigTest, UnparsableFilesNameTheFileLineAndColumn) {
    spit(dir / "bpcd" / "product_vars.yaml", "example: {version: 1.2.0}\n");
    spit(dir / "bpcd" / "bootprep" / "management-bootprep.yaml", "a: b\n  c: [\n");
    EXPECT_EQ(construct({{"bootprep_config_dir", (dir / "bpcd").string()}}), 1);
    std::vector<std::string> lines = errors();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Parser error while reading " +
                            (dir / "bpcd" / "bootprep" / "management-bootprep.yaml").string() +
                            ":");
    EXPECT_TRUE(lines[1].starts_with("line 2, column ")) << lines[1];
}

TEST_F(SiteConfigTest, LayerOrderWithoutMediaAndMaskedRecipeVersion) {
    cluster.catalog_json = CATALOG;
    spit(dir / "recipe.yaml", "example:\n  version: 1.2.0\n  working_branch: recipe\n");
    spit(dir / "site.yaml", "example:\n  working_branch: site\n");
    ASSERT_FALSE(construct({{"recipe_vars", (dir / "recipe.yaml").string()},
                            {"site_vars", (dir / "site.yaml").string()}}));
    site->organize_merge();
    // Recipe 1.2.0 overrides catalogue 1.1.0, and the site working_branch overrides the recipe's.
    EXPECT_EQ(site->pre_rendered().at("example"),
              Value::parse(R"({"version": "1.2.0", "working_branch": "site"})"));
    EXPECT_TRUE(git_commands().empty());  // the recipe was given: no repository

    // Masking removes version from example's recipe layer, so the catalogue's 1.1.0 shows through;
    // the unknown name is ignored.
    ASSERT_FALSE(construct({{"recipe_vars", (dir / "recipe.yaml").string()},
                            {"mask_recipe_prods", Value::array({"example", "unknown"})}}));
    site->organize_merge();
    EXPECT_EQ(site->pre_rendered().at("example"),
              Value::parse(R"({"version": "1.1.0", "working_branch": "recipe"})"));
    EXPECT_FALSE(site->recipe_vars().at("example").contains("version"));
}

TEST_F(SiteConfigTest, MergeDicts) {
    struct Case {
        const char* name;
        const char* layers;
        const char* merged;
    };
    // Maps merge key by key, a later non-map value or null replaces, an empty map changes nothing,
    // and keys keep first-seen order.
    for (const Case& c : std::vector<Case>{
             {"the merge example", R"([{"a": {"b": 1, "c": [1]}}, {"a": {"c": [2], "d": 3}}])",
              R"({"a": {"b": 1, "c": [2], "d": 3}})"},
             {"new keys after old ones", R"([{"x": 1, "y": 2}, {"z": 3, "x": 4}])",
              R"({"x": 4, "y": 2, "z": 3})"},
             {"null replaces", R"([{"x": {"v": 1}, "y": 2}, {"y": null}])",
              R"({"x": {"v": 1}, "y": null})"},
             {"empty map changes nothing", R"([{"x": {"v": 1}, "y": 2}, {"x": {}, "y": {}}, {}])",
              R"({"x": {"v": 1}, "y": 2})"},
             {"text over map: later wins", R"([{"x": {"v": 1}}, {"x": "flat"}])",
              R"({"x": "flat"})"},
             {"map over list: later wins", R"([{"x": [1]}, {"x": {"v": 1}}])",
              R"({"x": {"v": 1}})"},
             {"a layer that is no map wins, an empty one not", R"([{"x": 1}, [1, 2], null, {}])",
              R"([1, 2])"},
         }) {
        Value layers = Value::parse(c.layers);
        // The copy checks that merge_dicts leaves its input unchanged.
        Value before = layers;
        EXPECT_EQ(SiteConfig::merge_dicts(layers), Value::parse(c.merged)) << c.name;
        EXPECT_EQ(layers, before) << c.name;
    }
    try {
        SiteConfig::merge_dicts(Value::parse(R"({"a": 1})"));
        FAIL();
    } catch (const UnexpectedState& error) {
        // The argument must be a list of layers; an object is refused with the dumped value in the
        // message.
        EXPECT_STREQ(error.what(), R"(merge_dicts called with '{"a":1}'.  Expected a list.)");
    }
}

TEST_F(SiteConfigTest, MergeDictsOfLargeLayersKeepsTheRules) {
    // Large layers take an indexed path; the result must be the same.
    Value a = Value::object();
    Value b = Value::object();
    Value expected = Value::object();
    for (int i = 0; i < 40; ++i) {
        std::string name = fmt::format("p{:02}", i);
        a[name] = Value{{"version", "1.0.0"}, {"keep", i}};
        expected[name] = Value{{"version", "1.0.0"}, {"keep", i}};
    }
    // b holds every second name from p50 down to p20; multiples of 4 carry version 2.0.0, the rest
    // are empty. Example: p24 gets 2.0.0 and keeps keep 24, p22 stays as it was, and p42, new but
    // empty, appears as an empty map.
    for (int i = 50; i >= 20; i -= 2) {
        std::string name = fmt::format("p{:02}", i);
        b[name] = i % 4 == 0 ? Value{{"version", "2.0.0"}} : Value::object();
        if (i >= 40) {
            expected[name] = b[name];
        } else if (i % 4 == 0) {
            expected[name]["version"] = "2.0.0";
        }
    }
    // Comparing dump() texts also compares key order, not just content.
    EXPECT_EQ(SiteConfig::merge_dicts(Value::array({a, b})).dump(), expected.dump());
}

TEST_F(SiteConfigTest, MergeLogsAReplacedMap) {
    // A map replaced by text keeps the later value but leaves one debug line naming the dotted
    // path p.x.
    SiteConfig::merge_dicts(Value::parse(R"([{"p": {"x": {"v": 1}}}, {"p": {"x": "flat"}}])"));
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "DBG  Site variables: p.x holds a map in one layer and a text in a later one; the "
              "later value is used");
}

struct BranchCase {
    const char* name;
    std::vector<std::string> refs;
    std::string chosen;
};

class RecipeBranch : public SiteConfigTest, public ::testing::WithParamInterface<BranchCase> {};

TEST_P(RecipeBranch, HighestVersionedRefIsCheckedOut) {
    const BranchCase& c = GetParam();
    cluster.refs = c.refs;
    for (const std::string& ref : c.refs) {
        // Each ref's vars put the ref's own name into version, so the merged version shows which
        // ref was read.
        cluster.vars_of_ref[ref] = fmt::format("example:\n  version: from-{}\n", ref);
    }
    ASSERT_FALSE(construct());
    site->organize_merge();
    std::vector<std::string> git = git_commands();
    ASSERT_FALSE(git.empty());
    EXPECT_EQ(git.back(), "hpc-mirel-software-recipe: checkout " + c.chosen);
    std::string expected_version = "from-" + c.chosen;
    // Branches are checked out by short name, so the expected version is taken from the full ref
    // ending in that name; for the tag and for HEAD the two are equal.
    for (const std::string& ref : c.refs) {
        if (ref.ends_with(c.chosen)) {
            expected_version = "from-" + ref;
        }
    }
    EXPECT_EQ(site->pre_rendered().at("example").at("version"), expected_version);
}

// The annotated tag must win over the 1.9.0 branch, and its peeled ^{} entry must not be picked in
// its place.
INSTANTIATE_TEST_SUITE_P(
    Refs, RecipeBranch,
    ::testing::Values(
        BranchCase{
            "release_1_10_over_1_9",
            {"HEAD", "refs/heads/main", "refs/heads/release/1.10.0", "refs/heads/release/1.9.0"},
            "release/1.10.0"},
        BranchCase{"head_when_nothing_is_versioned", {"HEAD", "refs/heads/main"}, "HEAD"},
        BranchCase{"annotated_tag_and_its_peeled_ref",
                   {"HEAD", "refs/heads/release/1.9.0", "refs/tags/v2.0.0", "refs/tags/v2.0.0^{}"},
                   "refs/tags/v2.0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SiteConfigTest, HeadFallbackIsLoggedAndAMissingFileIsNoError) {
    cluster.refs = {"HEAD", "refs/heads/main"};
    ASSERT_FALSE(construct());
    site->organize_merge();
    // No ref has a version, so HEAD is used; the fake holds no vars file there, giving empty
    // recipe vars and a debug line rather than an error.
    EXPECT_TRUE(site->recipe_vars().empty());
    std::vector<std::string> lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "DBG  Couldn't find a versioned branch for hpc-mirel-software-recipe.  "
                        "Assuming branch HEAD."),
              lines.end());
    EXPECT_TRUE(lines.back().starts_with(
        "DBG  Could not find fenric/product_vars.yaml on branch HEAD within the"))
        << lines.back();
}

TEST_F(SiteConfigTest, AnUnusableRepositoryLeavesTheRecipeEmpty) {
    cluster.catalog_json = CATALOG;
    ASSERT_FALSE(construct());
    // No refs at all, or only a ref whose 1.4 is not a valid version: either way the recipe layer
    // is empty and the merge equals the catalogue layer.
    for (auto refs : {std::vector<std::string>{}, std::vector<std::string>{"refs/heads/r/1.4"}}) {
        cluster.refs = refs;
        site->organize_merge();
        EXPECT_TRUE(site->recipe_vars().empty());
        EXPECT_EQ(site->pre_rendered(), site->product_catalog());
        EXPECT_TRUE(log_lines().back().starts_with(
            "DBG  Could not find fenric/product_vars.yaml within the hpc-mirel-software-recipe"))
            << log_lines().back();
    }
    // A failing git command also leaves the recipe empty instead of ending the run.
    cluster.git_fails = true;
    site->organize_merge();
    EXPECT_TRUE(site->recipe_vars().empty());
}

TEST_F(SiteConfigTest, BootprepCommandsAndTheirWrapping) {
    ASSERT_FALSE(construct(
        {{"relative_bootprep_config_management", ".bootprep-act1/management-bootprep.yaml"},
         {"relative_bootprep_config_managed", ".bootprep-act1/compute-and-wopa-bootprep.yaml"}}));
    // The first stage adds nothing; update-kesh-config adds a cd into the media directory and the
    // management command, and prepare-images later appends two more.
    site->update_bootprep_commands("update-fenric-config");
    EXPECT_TRUE(site->bootprep_commands().empty());
    site->update_bootprep_commands("update-kesh-config");
    ASSERT_EQ(site->bootprep_commands().size(), 3u);
    EXPECT_EQ(site->bootprep_commands()[0], "cd " + media_dir.string());
    EXPECT_EQ(site->bootprep_commands()[1],
              "yorp bootprep run --limit configurations --overwrite-configs --vars-file \\\n"
              "    \"session_vars.yaml\" --format json --nimo-version v2 \\\n"
              "    .bootprep-act1/management-bootprep.yaml");
    site->update_bootprep_commands("prepare-images");
    // Commands accumulate across stages, growing the list from 3 to 5 entries.
    ASSERT_EQ(site->bootprep_commands().size(), 5u);
    EXPECT_EQ(site->bootprep_commands()[4],
              "yorp bootprep run --limit images --limit session_templates \\\n"
              "    --overwrite-images --overwrite-templates --vars-file \"session_vars.yaml\" \\\n"
              "    --format json --nimo-version v2 \\\n"
              "    .bootprep-act1/compute-and-wopa-bootprep.yaml");

    // Without the relative bootprep paths, no stage adds a command.
    ASSERT_FALSE(construct());
    site->update_bootprep_commands("update-kesh-config");
    site->update_bootprep_commands("prepare-images");
    EXPECT_TRUE(site->bootprep_commands().empty());
}

TEST(WrapCommand, CutsAWordLongerThanALine) {
    std::string word(100, 'x');
    // cd, a space and 73 characters make 76, then a space and backslash reach 78; the other 27
    // follow on a line indented by four.
    EXPECT_EQ(wrap_command("cd " + word),
              "cd " + std::string(73, 'x') + " \\\n    " + std::string(27, 'x'));
}

TEST_F(SiteConfigTest, EarlyStagesChangeNothing) {
    ASSERT_FALSE(construct());
    for (const char* stage : {"process-media", "pre-install-check", "deliver-product"}) {
        site->update_dict_stack(stage);
    }
    // These stages write no session_vars.yaml and run no git.
    EXPECT_FALSE(fs::exists(state_dir / "session_vars.yaml"));
    EXPECT_TRUE(git_commands().empty());
}

}  // namespace
}  // namespace vorl
