/*
 * Tests the catalogue lookup against the fake cluster of SiteFixture. get_product_catalog runs one
 * kubectl read of a config map and parses each data entry from YAML text into a Value. It keeps
 * that Value in the Config and hands back the same object on later calls. An empty result is not
 * kept, so the next call reads again. Malformed input ends in an Error whose text names the fault,
 * and highestVersion picks by version precedence while logging each text it rejects.
 */
#include "site/product_catalog.h"

#include "site_test_support.h"
#include "yaml/yaml.h"

namespace vorl {
namespace {

using namespace site_test;

class ProductCatalogTest : public SiteFixture {};

TEST_F(ProductCatalogTest, ReadsOnceParsesInPlaceAlsoInDryRun) {
    cluster.catalog_json =
        R"({"data": {"example": "1.0.0:\n  a: 1\n1.1.0: {}\n", "other": "[1, 2]"}})";
    // The second argument turns on dry run, as the test name states; the catalogue is read anyway.
    Config& c = config(Value::object(), true);
    Value& first = get_product_catalog(c);
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"kubectl --kubeconfig=/etc/kubernetes/admin.conf get cm -n "
                                        "services dovra-product-catalog -o json"}));
    EXPECT_EQ(first.dump(), R"({"example":{"1.0.0":{"a":1},"1.1.0":{}},"other":[1,2]})");
    Value& second = get_product_catalog(c);
    // Same address: the parsed catalogue is kept in place, and the single recorded call shows no
    // second kubectl run.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(fake->calls.size(), 1u);
}

TEST_F(ProductCatalogTest, AnEmptyCatalogueCountsAsNotRead) {
    Config& c = config();
    // No catalog_json is set, so the fake answers with nothing; since an empty catalogue is not
    // kept, the next call issues a second read.
    EXPECT_TRUE(get_product_catalog(c).empty());
    get_product_catalog(c);
    EXPECT_EQ(fake->calls.size(), 2u);
}

TEST_F(ProductCatalogTest, BadCatalogueIsAClearError) {
    struct Case {
        std::string json;
        std::string message;
    };
    // Each case fails at a different stage: JSON syntax, a missing data key, data that is not an
    // object, and an entry whose YAML text does not parse.
    for (const Case& c : std::vector<Case>{
             {"not json", "line 1"},
             {R"({"metadata": {}})", "has no data"},
             {R"({"data": "x"})", "not a map of products"},
             {R"({"data": {"example": "a: [1"}})", "product catalogue entry example"}}) {
        cluster.catalog_json = c.json;
        Config& conf = config();
        try {
            get_product_catalog(conf);
            ADD_FAILURE() << c.json;
        } catch (const Error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST_F(ProductCatalogTest, HighestVersionLogsEachInvalidText) {
    EXPECT_EQ(highestVersion({"1.4", "latest"}), "");
    EXPECT_EQ(highestVersion({}), "");
    // Parts are compared as numbers: 10 beats 9 and 2, so 1.10.0 wins though it sorts lower as
    // text.
    EXPECT_EQ(highestVersion({"1.2.3", "1.10.0", "1.9.9"}), "1.10.0");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"DBG  Found invalid version: 1.4",
                                                     "DBG  Found invalid version: latest"}));
}

}  // namespace
}  // namespace vorl
