/*
 * Tests semver::highest and semver::parse. highest returns the index of the highest version under
 * semantic versioning precedence, or nullopt when none is valid. parse splits a valid text into
 * major, minor, patch, prerelease identifiers and build metadata, and rejects anything else. Each
 * case carries a name, so a failure shows which rule broke.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

namespace vorl {
namespace {

struct HighestCase {
    const char* name;
    std::vector<std::string> versions;
    // Index into versions of the expected winner; nullopt when no entry is valid.
    std::optional<std::size_t> highest;
};

class SemverHighest : public ::testing::TestWithParam<HighestCase> {};

// Compares only the returned index, so ties are decided by which position highest reports.
TEST_P(SemverHighest, ChoosesByPrecedence) {
    const HighestCase& c = GetParam();
    EXPECT_EQ(semver::highest(c.versions), c.highest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SemverHighest,
    ::testing::Values(
        HighestCase{"numeric_not_textual", {"1.2.3", "1.10.0", "1.9.9"}, 1},
        HighestCase{"prerelease_of_higher_major", {"2.0.0-rc.1", "1.9.0"}, 0},
        HighestCase{"release_above_its_prerelease", {"2.0.0", "2.0.0-rc.1"}, 0},
        HighestCase{"numeric_identifiers_numerically", {"2.0.0-alpha.10", "2.0.0-alpha.9"}, 0},
        HighestCase{"numeric_identifier_below_alphanumeric", {"1.0.0-alpha", "1.0.0-1"}, 0},
        HighestCase{"more_identifiers_rank_higher", {"1.0.0-alpha.1", "1.0.0-alpha"}, 0},
        HighestCase{"build_metadata_ignored_last_of_ties_wins", {"1.0.0+b", "1.0.0+a"}, 1},
        HighestCase{"huge_numbers", {"18446744073709551616.0.0", "9.0.0"}, 0},
        HighestCase{"nothing_valid", {"1.4", "latest"}, std::nullopt},
        HighestCase{"leading_zeros_invalid", {"01.0.0", "1.0.0-01"}, std::nullopt},
        HighestCase{"empty", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Semver, ParsesThePieces) {
    std::optional<semver::Version> v = semver::parse("1.20.3-rc.1-x+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, "1");
    EXPECT_EQ(v->minor, "20");
    EXPECT_EQ(v->patch, "3");
    // Only the first hyphen starts the prerelease; the later hyphen in 1-x belongs to that
    // identifier.
    EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1-x"}));
    EXPECT_EQ(v->build, "build.5");
    // Each text breaks one rule: part count, a prefix, an empty prerelease or build, an empty
    // identifier, trailing whitespace, a disallowed character, or a second plus.
    for (const char* bad : {"", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                            "1.2.3 ", "1.2.3\n", "1.2.3-a_b", "1.2.3+a+b"}) {
        EXPECT_FALSE(semver::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace vorl
