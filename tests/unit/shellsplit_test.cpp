/*
 * Tests shell_split, which divides a command line into words by shell quoting rules. Blanks
 * separate words, single quotes keep everything literally, double quotes and backslashes escape,
 * and adjacent quoted pieces join into one word. Nothing is expanded, so variables, globs, command
 * substitution, comments and operators stay plain text. Unbalanced input raises ShellSplitError
 * with a fixed message.
 */
#include "support/shellsplit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorl {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
    std::string text;
    Words words;
};

// Each case is matched word for word, so both splitting and quote removal are checked together.
TEST(ShellSplit, SplitsByQuotingRulesWithoutExpansion) {
    const std::vector<SplitCase> cases = {
        {"", {}},
        {" \t\r\n ", {}},
        {"a", {"a"}},
        {"  a \t b\nc  ", {"a", "b", "c"}},
        // The config map read: the quoted braces stay in one word with the
        // text before them, and the double blank is one separator.
        {"kubectl get cm -o jsonpath='{.data.vorl_activity}'  act",
         {"kubectl", "get", "cm", "-o", "jsonpath={.data.vorl_activity}", "act"}},
        {"a\\ b \\'c\\\\", {"a b", "'c\\"}},
        {"'a \"b\" \\n'", {"a \"b\" \\n"}},
        {"\"a \\\" \\\\ \\$x \\n\"", {"a \" \\ \\$x \\n"}},
        {"'' \"\" x''y", {"", "", "xy"}},
        {"a'b'\"c\"d", {"abcd"}},
        {"$HOME *.txt $(id) `id` # not a comment; a|b >f",
         {"$HOME", "*.txt", "$(id)", "`id`", "#", "not", "a", "comment;", "a|b", ">f"}},
        {"\xc3\xa4\xe2\x82\xac '\xf0\x9f\x98\x80 x'",
         {"\xc3\xa4\xe2\x82\xac", "\xf0\x9f\x98\x80 x"}},
        {"a\\\nb", {"a\nb"}},
    };
    for (const SplitCase& c : cases) {
        // Prints the input on failure, since several cases differ only in escape sequences.
        EXPECT_EQ(shell_split(c.text), c.words) << "text: " << c.text;
    }
}

TEST(ShellSplit, RefusesUnclosedQuotesAndTrailingBackslash) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"echo 'abc", "No closing quotation"},    {"echo \"abc", "No closing quotation"},
        {"echo 'abc\\", "No closing quotation"},  {"echo abc\\", "No escaped character"},
        {"echo \"abc\\", "No escaped character"},
    };
    for (const auto& [text, message] : cases) {
        try {
            shell_split(text);
            ADD_FAILURE() << "no error for " << text;
        } catch (const ShellSplitError& e) {
            EXPECT_EQ(e.what(), message) << "text: " << text;
        }
    }
}

}  // namespace
}  // namespace vorl
