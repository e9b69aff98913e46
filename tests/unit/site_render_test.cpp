// Rendering of the site variables and the session layer: interpolate_jinja,
// manage_session_vars, site_params and update_dict_stack.

#include "config/errors.h"
#include "jinja/jinja.h"
#include "site/site_config.h"
#include "site_test_support.h"
#include "yaml/yaml.h"

namespace vorl {
namespace {

using namespace site_test;

// The catalogue's data maps "example" to a YAML text that lists versions 1.0.0 and 1.1.0;
// MediaVersionWinsAndFilesAreWritten installs it as the fake cluster's answer.
const std::string CATALOG = R"({"data": {"example": "1.0.0: {}\n1.1.0:\n  images: {}\n"}})";

// Builds one SiteConfig per make() call and reads warnings back from the install log.
class SiteRenderTest : public SiteFixture {
protected:
    // Each call replaces `site`, so a reference returned by an earlier call dangles; the tests
    // switch to the new reference (s, then t or again).
    SiteConfig& make(Value args = Value::object()) {
        // A recipe file keeps the repository out of these tests.
        if (!args.contains("recipe_vars")) {
            // The current `recipe` text is written at call time, so tests set `recipe` before
            // calling make.
            spit(dir / "recipe.yaml", recipe);
            args["recipe_vars"] = (dir / "recipe.yaml").string();
        }
        // media_dir is passed to SiteConfig; MediaVersionWinsAndFilesAreWritten expects
        // session_vars.yaml to be copied there.
        site = std::make_unique<SiteConfig>(config(std::move(args)), media_dir);
        return *site;
    }

    // Multi-line records stay joined with newlines, which is what UnknownStageWarnsAndRefreshes
    // compares against.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const std::string& line : log_lines()) {
            if (line.starts_with("WARN ")) {
                // The 5 characters are "WARN " (four letters and a space).
                out.push_back(line.substr(5));
            }
        }
        return out;
    }

    // The default recipe has one product, example, at version 1.2.0.
    std::string recipe = "example:\n  version: 1.2.0\n";
    std::unique_ptr<SiteConfig> site;
};

// One row of the version table: the expected renderings of version_x_y and version_x_y_z, and
// whether exactly one warning is logged.
struct VersionCase {
    const char* name;
    const char* stanza;  // YAML of the product stanza
    const char* x_y;
    const char* x_y_z;
    bool warns;
};

class VersionVariables : public SiteRenderTest,
                         public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionVariables, FromTheStanzasVersion) {
    const VersionCase& c = GetParam();
    // fmt turns doubled braces into single ones, so for "version: 2.5.97" the YAML reads "p:\n
    // version: 2.5.97\n  xy: 'v{{ version_x_y }}'...".
    recipe = fmt::format(
        "p:\n  {}\n  xy: 'v{{{{ version_x_y }}}}'\n  xyz: 'v{{{{ version_x_y_z }}}}'\n", c.stanza);
    SiteConfig& s = make();
    s.organize_merge();
    s.interpolate_jinja();
    EXPECT_EQ(s.rendered().at("p").at("xy"), std::string("v") + c.x_y);
    EXPECT_EQ(s.rendered().at("p").at("xyz"), std::string("v") + c.x_y_z);
    EXPECT_EQ(warnings().size(), c.warns ? 1u : 0u);
}

// The rows show what the version becomes. Text is split on dots, and each piece is cut at its
// first dash ("1.2-beta.3" gives 1, 2, 3). A '+' is kept ("0+build"), missing pieces become 0, and
// leading zeros stay. A number or a list warns once and falls back to 0.0.0, as does a stanza with
// no version.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionVariables,
    ::testing::Values(
        VersionCase{"three_parts", "version: 2.5.97", "2.5", "2.5.97", false},
        VersionCase{"leading_zero_kept", "version: 23.03.0", "23.03", "23.03.0", false},
        VersionCase{"two_parts_text", "version: '1.4'", "1.4", "1.4.0", false},
        VersionCase{"one_part_text", "version: '7'", "7.0", "7.0.0", false},
        VersionCase{"prerelease", "version: 1.2.3-rc1", "1.2", "1.2.3", false},
        VersionCase{"dash_in_second_piece", "version: 1.2-beta.3", "1.2", "1.2.3", false},
        VersionCase{"build_metadata", "version: 2.0.0+build.5", "2.0", "2.0.0+build", false},
        VersionCase{"empty_text", "version: ''", ".0", ".0.0", false},
        VersionCase{"no_version", "other: 1", "0.0", "0.0.0", false},
        VersionCase{"number", "version: 1.4", "0.0", "0.0.0", true},
        VersionCase{"list", "version: [1, 2]", "0.0", "0.0.0", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The default stanza is rendered separately for each product, with that product's name and
// version, while its own entry in rendered() keeps the raw templates. An undefined name such as
// wlm renders as empty text.
TEST_F(SiteRenderTest, DefaultsRenderPerProductAndStayUnrendered) {
    recipe =
        "default:\n  working_branch: '{{ product_type }}-{{ version_x_y_z }}'\n"
        "example:\n  version: 2.5.97\n  working_branch: '{{ working_branch }}'\n  wlm: 'x{{ wlm "
        "}}'\n"
        "qeb:\n  version: 1.0.0\n  working_branch: '{{ working_branch }}'\n";
    SiteConfig& s = make();
    s.organize_merge();
    s.interpolate_jinja();
    EXPECT_EQ(
        s.rendered().at("example"),
        Value::parse(R"({"version": "2.5.97", "wlm": "x", "working_branch": "example-2.5.97"})"));
    // product_type is not always the stanza's name: qeb's working_branch does not start with
    // "qeb".
    EXPECT_EQ(s.rendered().at("qeb").at("working_branch"), "plarnet-host-software-1.0.0");
    EXPECT_EQ(s.rendered().at("default").at("working_branch"),
              "{{ product_type }}-{{ version_x_y_z }}");
    // site_params() serves the rendered products, and an empty global map.
    EXPECT_EQ(s.site_params().at("products"), s.rendered());
    EXPECT_EQ(s.site_params().at("global"), Value::object());
}

// Each rendered text is read again as YAML, so whether the result is quoted decides its type.
TEST_F(SiteRenderTest, RenderedTextsGetTheirYamlTypes) {
    recipe = "example:\n  version: 2.5.97\n  n: '{{ version_x_y }}'\n  plain: x{{ 1 + 2 }}\n";
    SiteConfig& s = make();
    s.organize_merge();
    s.interpolate_jinja();
    // Single-quoted by the writer, so the template's text comes back as text.
    EXPECT_EQ(s.rendered().at("example").at("n"), "2.5");
    EXPECT_EQ(s.rendered().at("example").at("plain"), "x3");
}

// Stanzas that are null, a list or plain text each log one warning in turn, in stanza order, and
// are not a reason to stop. The list comes back unchanged in rendered().
TEST_F(SiteRenderTest, StanzasThatAreNoMapWarnAndRender) {
    recipe = "example: null\nlisted: [a, b]\nflat: text\n";
    SiteConfig& s = make();
    s.organize_merge();
    s.interpolate_jinja();
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "Unhandled exception TypeError, err='NoneType' object is not subscriptable",
                  "Unhandled exception TypeError, err=list indices must be integers or slices, not "
                  "str",
                  "Unhandled exception TypeError, err=string indices must be integers"}));
    EXPECT_EQ(s.rendered().at("listed"), Value::parse(R"(["a", "b"])"));
}

TEST_F(SiteRenderTest, BadDefaultsAndTemplatesPassUp) {
    struct Case {
        std::string recipe;
        std::string message;
    };
    // The failures covered are a default stanza that is text or a list, a top level that is a
    // list, an undefined nested name, and a broken tag. The empty message in the tag case accepts
    // any Error.
    for (const Case& c : std::vector<Case>{
             {"default: text\nexample: {version: 1.0.0}\n", "must be a map, not a text"},
             {"default: [1]\nexample: {version: 1.0.0}\n", "must be a map, not a list"},
             {"- a\n- b\n", "must be a map of stanzas, not a list"},
             {"example: {version: 1.0.0, a: '{{ x.y.z }}'}\n", "undefined"},
             {"example: {version: 1.0.0, a: '{% if %}'}\n", ""},
             {"example: {version: 1.0.0, a: '{{ \"\\x27\" }}'}\n", "line 2"}}) {
        recipe = c.recipe;
        SiteConfig& s = make();
        s.organize_merge();
        try {
            s.manage_session_vars(Value::object(), true);
            // Reached only when nothing was thrown; the loop then moves on to the next case.
            ADD_FAILURE() << c.recipe;
        } catch (const Error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// A template error names the layer (recipe_vars or site_vars), the file, the line and the dotted
// key path, and leaves out the engine's own "template line" text.
TEST_F(SiteRenderTest, TemplateErrorsNameTheLayerFileAndLineTheyCameFrom) {
    struct Case {
        std::string recipe;
        std::string site;  // empty: no site variables
        std::string where;
    };
    const std::string recipe_file = (dir / "recipe.yaml").string();
    const std::string site_file = (dir / "site.yaml").string();
    const std::vector<Case> cases = {
        // A product's own value, in the site variables.
        {"example: {version: 1.0.0}\n", "# site\nexample:\n  branch: '{{ version ) }}'\n",
         "product example: layer site_vars, file " + site_file + ", line 3 (key example.branch)"},
        // The default stanza fails for every product; the first names it.
        {"default:\n  working_branch: '{{ name | nosuchfilter }}'\nexample: {version: 1.0.0}\n", "",
         "product example: layer recipe_vars, file " + recipe_file +
             ", line 2 (key default.working_branch)"},
        // Inside a list of the stanza.
        {"example:\n  version: 1.0.0\n  images:\n  - ok\n  - '{% for %}'\n", "",
         "product example: layer recipe_vars, file " + recipe_file +
             ", line 5 (key example.images.1)"},
    };
    for (const Case& c : cases) {
        recipe = c.recipe;
        Value args = Value::object();
        // site_vars is passed only for cases that have a site text; a site.yaml left on disk by an
        // earlier case is not read.
        if (!c.site.empty()) {
            spit(dir / "site.yaml", c.site);
            args["site_vars"] = site_file;
        }
        SiteConfig& s = make(args);
        s.organize_merge();
        try {
            s.manage_session_vars(Value::object(), true);
            ADD_FAILURE() << c.recipe;
        } catch (const Error& error) {
            const std::string text = error.what();
            EXPECT_TRUE(
                text.starts_with("Template error in the site variables of " + c.where + ": "))
                << text;
            EXPECT_EQ(text.find("template line"), std::string::npos) << text;
        }
    }
}

// With the default stanza first there are 201 entries. The loop skips index 0 and checks that p000
// to p199 follow in stanza order, each working_branch resolved through the default, for example
// p007 to "wb-p007".
TEST_F(SiteRenderTest, ManyProductsRenderInOrderAndTheFirstErrorWins) {
    // Enough products to be rendered on several threads.
    recipe = "default: {working_branch: 'wb-{{ name }}'}\n";
    for (int i = 0; i < 200; ++i) {
        // {:03} pads with zeros (7 gives p007), and the doubled braces give YAML's braces and a
        // literal "{{ working_branch }}".
        recipe += fmt::format(
            "p{:03}: {{version: 1.{}.0, working_branch: '{{{{ working_branch }}}}'}}\n", i, i);
    }
    SiteConfig& s = make();
    s.organize_merge();
    s.interpolate_jinja();
    ASSERT_EQ(s.rendered().size(), 201u);
    std::size_t i = 0;
    for (auto it = s.rendered().begin(); it != s.rendered().end(); ++it, ++i) {
        if (i > 0) {
            EXPECT_EQ(it.key(), fmt::format("p{:03}", i - 1));
            EXPECT_EQ(it.value().at("working_branch"), fmt::format("wb-p{:03}", i - 1));
        }
    }

    recipe = "";
    for (int i = 0; i < 200; ++i) {
        recipe += i == 120   ? "p120: {version: 1.0.0, a: '{{ x.y.z }}'}\n"
                  : i == 150 ? "p150: {version: 1.0.0, a: '{{ q.r }}'}\n"
                  : i == 10  ? "p010: null\n"
                  : i == 180 ? "p180: null\n"
                             : fmt::format("p{:03}: {{version: 1.0.0}}\n", i);
    }
    SiteConfig& t = make();
    t.organize_merge();
    try {
        t.interpolate_jinja();
        FAIL();
    } catch (const Error& error) {
        // The first failing product in the stanzas' order, named with the
        // layer, file, line and key its template came from.
        const std::string text = error.what();
        EXPECT_TRUE(text.starts_with(
            fmt::format("Template error in the site variables of product p120: layer "
                        "recipe_vars, file {}, line 121 (key p120.a): ",
                        (dir / "recipe.yaml").string())))
            << text;
        EXPECT_NE(text.find("'x' is undefined"), std::string::npos) << text;
    }
    // Only p010's warning is logged; p180's null does not show up once p120 has failed.
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Unhandled exception TypeError, err='NoneType' object is not "
                              "subscriptable"}));
    // A failed interpolate_jinja leaves rendered() empty, and not partly filled.
    EXPECT_TRUE(t.rendered().empty());
}

// The media versions given to manage_session_vars override the recipe's version, the site layer
// overrides the recipe's working_branch, and a product known only to the media ("new") is added.
// The media versions and the session variables are written to the state directory, and a copy of
// the latter goes to the media directory.
TEST_F(SiteRenderTest, MediaVersionWinsAndFilesAreWritten) {
    cluster.catalog_json = CATALOG;
    recipe = "example:\n  version: 1.2.0\n  working_branch: recipe\n";
    spit(dir / "site.yaml", "example:\n  working_branch: site\n");
    SiteConfig& s = make({{"site_vars", (dir / "site.yaml").string()}});
    s.organize_merge();
    s.manage_session_vars(
        Value::parse(R"({"example": {"version": "1.3.0"}, "new": {"version": "0.1.0"}})"), true);
    EXPECT_EQ(s.rendered().at("example"),
              Value::parse(R"({"version": "1.3.0", "working_branch": "site"})"));
    EXPECT_EQ(slurp(state_dir / "media_versions.yaml"),
              "example:\n  version: 1.3.0\nnew:\n  version: 0.1.0\n");
    std::string written = slurp(state_dir / "session_vars.yaml");
    EXPECT_EQ(written,
              "example:\n  version: 1.3.0\n  working_branch: site\nnew:\n  version: 0.1.0\n");
    EXPECT_EQ(slurp(media_dir / "session_vars.yaml"), written);

    // A later process reads the media versions and the rendered file back.
    Git::reset_for_tests();
    // No manage_session_vars here: site_params() reads the session_vars.yaml written by the
    // previous SiteConfig.
    SiteConfig& again = make({{"site_vars", (dir / "site.yaml").string()}});
    EXPECT_EQ(again.site_params().at("products"), Value::parse(R"({"example": {"version": "1.3.0",
              "working_branch": "site"}, "new": {"version": "0.1.0"}})"));
    again.organize_merge();
    // This stage leaves session_vars.yaml byte for byte as it was and adds no bootprep commands.
    again.update_dict_stack("update-fenric-config");
    EXPECT_EQ(again.session_vars().at("example").at("version"), "1.3.0");
    EXPECT_EQ(slurp(state_dir / "session_vars.yaml"), written);
    EXPECT_TRUE(again.bootprep_commands().empty());
}

// Before any session variables are written, site_params() ends the run with an ExitRequest of
// status 1 instead of throwing an Error.
TEST_F(SiteRenderTest, SiteParamsWithoutRenderedFileEndsTheRun) {
    SiteConfig& s = make();
    try {
        s.site_params();
        FAIL();
    } catch (const ExitRequest& exit) {
        EXPECT_EQ(exit.status, 1);
    }
}

// An unknown stage logs one multi-line warning and still writes session_vars.yaml, but queues no
// bootprep commands.
TEST_F(SiteRenderTest, UnknownStageWarnsAndRefreshes) {
    SiteConfig& s = make({{"relative_bootprep_config_managed", "bp/managed.yaml"}});
    s.organize_merge();
    s.update_dict_stack("polish-product");
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "Unknown stage 'polish-product' -- assuming we should update\n"
                  "            the dictionary stack; but the larger problem is probably the\n"
                  "            unknown polish-product stage."}));
    EXPECT_TRUE(fs::exists(state_dir / "session_vars.yaml"));
    EXPECT_TRUE(s.bootprep_commands().empty());
    // With relative_bootprep_config_managed set, this stage queues two bootprep commands.
    s.update_dict_stack("update-kesh-config");
    EXPECT_EQ(s.bootprep_commands().size(), 2u);
}

}  // namespace
}  // namespace vorl
