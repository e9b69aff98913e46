/*
 * Checks the YAML reader: `load`, `load_all` and `load_file` turn text into a `Value`, and
 * `key_line` finds the line of a key path. Most tests are tables of input text and expected
 * result, walked in a loop with `SCOPED_TRACE` so a failure names its row. Results are compared
 * either as `Value`s or through `dump()`, whose JSON also shows key order. The error tests expect
 * a `ParseError` carrying a line, a column and a problem text, and the fuzz test only requires
 * that bad input never escapes as anything else.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "support/atomic_file.h"
#include "yaml/yaml.h"
#include "yaml/yaml_locate.h"

namespace vorl::yaml {
namespace {

// The value a plain scalar reads as, in a mapping value position.
Value scalar_of(const std::string& text) {
    // Text with a ": " or a leading "#" would be read as structure, not as one scalar. The empty
    // string gives "v: \n", which reads as null.
    return load("v: " + text + "\n")["v"];
}

// `expected` carries a type as well as a value, so the loop can tell 0 from 0.0, and a signed from
// an unsigned integer.
struct TypingCase {
    const char* text;
    Value expected;
};

// Worked rows: "190:20:30" is base 60, 190*3600 + 20*60 + 30 = 685230. "017" is octal 15, "-1:30"
// is -90 and "1:30.5" is 90.5. An exponent needs a dot and a sign, so "1e5" and "1.0e5" stay text.
TEST(YamlLoad, PlainScalarsAreTypedTheYaml11Way) {
    // clang-format off
    const TypingCase cases[] = {
        // nulls
        {"~", nullptr}, {"null", nullptr}, {"Null", nullptr}, {"NULL", nullptr}, {"", nullptr},
        {"nULL", "nULL"}, {"none", "none"},
        // booleans in every spelling, and near misses
        {"yes", true}, {"Yes", true}, {"YES", true}, {"on", true}, {"On", true}, {"ON", true},
        {"true", true}, {"True", true}, {"TRUE", true}, {"no", false}, {"No", false},
        {"NO", false}, {"off", false}, {"Off", false}, {"OFF", false}, {"false", false},
        {"False", false}, {"FALSE", false}, {"yEs", "yEs"}, {"y", "y"}, {"n", "n"},
        {"tRUE", "tRUE"},
        // integers
        {"0", 0}, {"-0", 0}, {"+12", 12}, {"1_000", 1000}, {"0x1F", 31}, {"-0x1f", -31},
        {"0x_1F", 31}, {"0b101", 5}, {"-0b1_0", -2}, {"017", 15}, {"0_17", 15},
        {"190:20:30", 685230}, {"-1:30", -90}, {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"18446744073709551615", std::uint64_t(18446744073709551615u)},
        // not integers
        {"08", "08"}, {"0x", "0x"}, {"0X1F", "0X1F"}, {"0o17", "0o17"}, {"1:60", "1:60"},
        {"01:30", "01:30"}, {"1,000", "1,000"}, {"_1", "_1"}, {"0b_", "0b_"}, {"123abc", "123abc"},
        // floats
        {"1.5", 1.5}, {"-1.5", -1.5}, {"1.", 1.0}, {".5", 0.5}, {"1_0.5_0", 10.5},
        {"1.0e+5", 1.0e5}, {"1.0E-5", 1.0e-5}, {".1e+2", 10.0}, {"1:30.5", 90.5},
        {"-.inf", -INFINITY}, {"+.Inf", INFINITY}, {".INF", INFINITY},
        // not floats
        {"1e5", "1e5"}, {"1.0e5", "1.0e5"}, {"inf", "inf"}, {"-.nan", "-.nan"}, {".", "."},
        {"._", "._"}, {"1.2.3", "1.2.3"},
        // timestamps stay text
        {"2001-12-14", "2001-12-14"}, {"2023-06-01t10:00:03", "2023-06-01t10:00:03"},
        {"2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43.10 -5"},
        // other texts
        {"<<", "<<"}, {"=", "="}, {"a b", "a b"}, {"http://x:80/y", "http://x:80/y"},
    };
    // clang-format on
    for (const TypingCase& c : cases) {
        SCOPED_TRACE(c.text);
        Value got = scalar_of(c.text);
        // Types are compared first so that an equal number of the wrong kind still fails. `dump()`
        // shows what was read.
        EXPECT_EQ(got.type(), c.expected.type()) << got.dump();
        // Floats are compared as doubles, which also covers the signed infinity rows.
        if (c.expected.is_number_float()) {
            EXPECT_EQ(got.get<double>(), c.expected.get<double>());
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
    // NaN never equals itself, so it cannot be a table row and is checked with `isnan`.
    EXPECT_TRUE(std::isnan(scalar_of(".nan").get<double>()));
    EXPECT_TRUE(std::isnan(scalar_of(".NaN").get<double>()));
}

// An integer that fits neither int64 nor uint64 is read as the nearest double,
// 1.2345678901234568e29 here.
TEST(YamlLoad, IntegersBeyond64BitsBecomeFloats) {
    Value v = scalar_of("123456789012345678901234567890");
    ASSERT_TRUE(v.is_number_float());
    EXPECT_DOUBLE_EQ(v.get<double>(), 1.2345678901234568e29);
    // One below INT64_MIN has no unsigned form to fall back to, so it also becomes a float.
    EXPECT_TRUE(scalar_of("-9223372036854775809").is_number_float());
}

TEST(YamlLoad, QuotedAndBlockScalarsAreAlwaysText) {
    // Quoting or block style turns off typing. "|" keeps the final newline ("42\n") and ">-"
    // strips it ("yes").
    Value v = load("a: '1'\nb: \"true\"\nc: 'null'\nd: \"\"\ne: |\n  42\nf: >-\n  yes\n");
    EXPECT_EQ(
        v,
        Value({{"a", "1"}, {"b", "true"}, {"c", "null"}, {"d", ""}, {"e", "42\n"}, {"f", "yes"}}));
}

TEST(YamlLoad, KeepsKeyOrderAndLetsTheLastDuplicateWin) {
    Value v = load("b: 1\na: 2\nb: 3\nc: 4\n");
    // The repeated "b" keeps its first position but takes the last value, 3.
    EXPECT_EQ(v.dump(), R"({"b":3,"a":2,"c":4})");
    // Past the size where duplicates are looked up in a hash index.
    std::string text;
    // Forty distinct keys k0..k39 go past the hash-index size, so the duplicate is found through
    // the index.
    for (int i = 0; i < 40; ++i) {
        text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    }
    // Re-setting k7 must not add a member or move it: size stays 40 and k0 stays first.
    text += "k7: last\n";
    Value big = load(text);
    EXPECT_EQ(big.size(), 40u);
    EXPECT_EQ(big["k7"], "last");
    EXPECT_EQ(big.begin().key(), "k0");
}

TEST(YamlLoad, NestedCollectionsAndFlowStyle) {
    Value v = load(R"(
list:
- a
- [1, 2, {x: y}]
- {}
- []
map:
  inner:
    deep: ~
)");
    // Flow collections nest inside a block sequence. The `{x: y}` inside the flow list becomes an
    // object.
    EXPECT_EQ(v["list"][1], Value::array({1, 2, {{"x", "y"}}}));
    // Empty `{}` and `[]` keep their kinds: one is an empty object, the other an empty array.
    EXPECT_TRUE(v["list"][2].is_object() && v["list"][2].empty());
    EXPECT_TRUE(v["list"][3].is_array() && v["list"][3].empty());
    EXPECT_TRUE(v["map"]["inner"]["deep"].is_null());
}

TEST(YamlLoad, AnchorsAndAliasesAreCopies) {
    Value v = load("base: &b {x: 1, y: [1, 2]}\ncopy: *b\nscalar: &s 7\nagain: *s\n");
    // An alias reads as a value equal to its anchored node, for mappings and for scalars alike.
    EXPECT_EQ(v["copy"], v["base"]);
    EXPECT_EQ(v["again"], 7);
}

TEST(YamlLoad, NonTextKeysKeepTheirWrittenText) {
    Value v = load("1: a\nyes: b\n~: c\n0x10: d\n&k 1.50: e\nx: *k\n*k : f\n");
    // Keys keep their source spelling ("1.50", not "1.5"), while the same anchor used as a value
    // is typed (x is 1.5). The alias key "*k" resolves to "1.50", so "f" replaces "e" in place.
    EXPECT_EQ(v.dump(), R"({"1":"a","yes":"b","~":"c","0x10":"d","1.50":"f","x":1.5})");
}

struct MergeCase {
    const char* name;
    const char* text;
    // `expected` is the `dump()` JSON of the mapping under key `m`, so it also fixes member order.
    const char* expected;  // JSON of the mapping `m`
};

// Per the table, own keys beat merged ones and keep the merged key's position. Within a merge list
// the earlier mapping wins, but the later entry's members come first. Among repeated `<<` keys the
// later one wins. A quoted `<<` is an ordinary key, and `!!merge` marks a merge.
TEST(YamlLoad, MergeKeys) {
    const MergeCase cases[] = {
        {"single", "a: &a {x: 1, y: 2}\nm:\n  <<: *a\n  z: 3\n", R"({"x":1,"y":2,"z":3})"},
        {"own keys win and keep the merged position", "a: &a {x: 1, y: 2}\nm:\n  y: 9\n  <<: *a\n",
         R"({"x":1,"y":9})"},
        {"earlier of a list wins", "a: &a {x: 1}\nb: &b {x: 2, w: 0}\nm:\n  <<: [*a, *b]\n",
         R"({"x":1,"w":0})"},
        {"inline mapping", "m:\n  <<: {k: v}\n  o: p\n", R"({"k":"v","o":"p"})"},
        {"merged mapping with its own merge", "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nm:\n  <<: *b\n",
         R"({"x":1,"y":2})"},
        {"merged members come first, the later list entry's first",
         "m:\n  <<: [{a: 1}, {b: 2}]\n  c: 3\n", R"({"b":2,"a":1,"c":3})"},
        {"several merge keys", "a: &a {x: 1}\nb: &b {x: 2, y: 2}\nm:\n  <<: *a\n  <<: *b\n",
         R"({"x":2,"y":2})"},
        {"quoted << is an ordinary key", "m:\n  '<<': {x: 1}\n", R"({"<<":{"x":1}})"},
        {"tagged merge key", "m:\n  !!merge <<: {x: 1}\n", R"({"x":1})"},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.text)["m"].dump(), c.expected);
    }
}

struct ErrorCase {
    const char* name;
    const char* text;
    // Line and column count from 1: "[a]: b" fails at 1,1.
    std::size_t line;
    std::size_t column;
    // `problem` must occur in `ParseError::problem()` as a substring, not as the whole text.
    const char* problem;  // a part of the message
};

TEST(YamlLoad, ErrorsNamePositionAndProblem) {
    const ErrorCase cases[] = {
        {"bad indentation", "a:\n  b: 1\n c: 2\n", 3, 2, "did not find expected key"},
        {"unclosed flow", "a: [1, 2\n", 2, 1, "did not find expected ',' or ']'"},
        {"tab indentation", "a:\n\tb: 1\n", 2, 1, "found character that cannot start any token"},
        {"undefined alias", "a: 1\nb: *nope\n", 2, 4, "found undefined alias 'nope'"},
        {"merge of a scalar", "m:\n  <<: 3\n", 2, 7, "expected a mapping or list of mappings"},
        {"merge of a list with a scalar", "m:\n  <<: [{a: 1}, 2]\n", 2, 7,
         "expected a mapping for merging"},
        {"mapping as key", "? {a: 1}\n: b\n", 1, 3, "a mapping key must be a scalar"},
        {"sequence as key", "[a]: b\n", 1, 1, "a mapping key must be a scalar"},
        {"unknown tag", "a: !custom 1\n", 1, 4, "unknown tag '!custom'"},
        {"unknown standard tag", "a: !!python/name:x.f ''\n", 1, 4,
         "unknown tag 'tag:yaml.org,2002:python/name:x.f'"},
        {"tagged collection", "a: !!set {x: null}\n", 1, 4, "unknown tag 'tag:yaml.org,2002:set'"},
        {"bad !!int", "a: !!int abc\n", 1, 4, "cannot read 'abc' as an integer"},
        {"bad !!bool", "a: !!bool maybe\n", 1, 4, "cannot read 'maybe' as a boolean"},
        {"several documents", "a: 1\n---\nb: 2\n", 2, 1, "expected a single document"},
        {"invalid UTF-8", "a: b\nc: \xff\n", 2, 4, "invalid leading UTF-8 octet"},
        {"control character", "a: b\x01\n", 1, 5, "control characters are not allowed"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            load(c.text);
            // Runs only when `load` returned, which for these rows is itself a failure.
            ADD_FAILURE() << "no error";
        } catch (const ParseError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_EQ(e.column(), c.column) << e.what();
            EXPECT_NE(e.problem().find(c.problem), std::string::npos) << e.what();
            // `what()` must also carry the position in readable form, as "line N".
            EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line)),
                      std::string::npos);
        }
    }
}

TEST(YamlLoad, StandardTagsAreHonoured) {
    // An explicit tag overrides implicit typing: quoted '0x10' becomes 16 and quoted 'Yes' becomes
    // true. `!!timestamp` still yields text, and the non-specific "!" leaves 12 an integer.
    Value v = load(
        "a: !!str 12\nb: !!int '0x10'\nc: !!float 1\nd: !!bool 'Yes'\ne: !!null ''\n"
        "f: !!timestamp 2001-12-14\ng: ! 12\nh: !!map {x: 1}\ni: !!seq [1]\n");
    EXPECT_EQ(v["a"], "12");
    EXPECT_EQ(v["b"], 16);
    EXPECT_TRUE(v["c"].is_number_float());
    EXPECT_EQ(v["d"], true);
    EXPECT_TRUE(v["e"].is_null());
    EXPECT_EQ(v["f"], "2001-12-14");
    EXPECT_EQ(v["g"], 12);
    EXPECT_EQ(v["h"], Value({{"x", 1}}));
    EXPECT_EQ(v["i"], Value::array({1}));
}

TEST(YamlLoad, TagHandlerSeesTagAndNodeAndMayDecline) {
    std::vector<std::string> seen;
    LoadOptions options;
    // The handler records every call, so the test can show which tags reach it.
    options.tag_handler = [&](std::string_view tag, const Value& node) -> std::optional<Value> {
        seen.push_back(std::string(tag) + "=" + node.dump());
        // Only python/name tags are kept, as a `tagged_scalar` holding the node's text. Returning
        // nullopt declines the tag.
        if (tag.starts_with("tag:yaml.org,2002:python/name:")) {
            return tagged_scalar(tag, node.get<std::string>());
        }
        return std::nullopt;
    };
    Value v = load("func: !!python/name:vorl.process_install ''\nn: 1\n", options);
    // Exactly one call: known tags and untagged nodes never reach the handler.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], R"(tag:yaml.org,2002:python/name:vorl.process_install="")");
    auto tagged = as_tagged_scalar(v["func"]);
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->tag, "tag:yaml.org,2002:python/name:vorl.process_install");
    EXPECT_EQ(tagged->text, "");
    // Written back in the same form.
    EXPECT_EQ(dump(v), "func: !!python/name:vorl.process_install ''\nn: 1\n");

    // A declined tag becomes a `ParseError`. The handler first sees the collection already built,
    // as `{"a":1}`.
    EXPECT_THROW(load("x: !local {a: 1}\n", options), ParseError);
    EXPECT_EQ(seen.back(), R"(!local={"a":1})");
}

TEST(YamlLoad, DocumentsInAStream) {
    // Empty input, a lone comment and a bare "---" each load as null.
    EXPECT_TRUE(load("").is_null());
    EXPECT_TRUE(load("# only a comment\n").is_null());
    EXPECT_TRUE(load("---\n").is_null());
    EXPECT_EQ(load("--- 5\n...\n"), 5);
    std::vector<Value> all = load_all("a: 1\n---\n- b\n--- c\n");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], Value::array({"b"}));
    EXPECT_EQ(all[2], "c");
    // `load_all` of empty input gives no documents at all, not one null document.
    EXPECT_TRUE(load_all("").empty());
}

TEST(YamlLoad, RefusesAliasExpansionAndNestingBombs) {
    // Anchor a holds 10 scalars. Each later anchor b..k lists 10 aliases of the one before, so k
    // stands for 10^11 scalars and must be refused before it is expanded.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    // `prev` trails `c` by one letter, naming the anchor the new list repeats.
    for (char c = 'b'; c <= 'k'; ++c, ++prev) {
        bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) {
            // Every alias after the first is preceded by ", ".
            bomb += std::string(i ? ", *" : "*") + prev;
        }
        bomb += "]\n";
    }
    try {
        load(bomb);
        ADD_FAILURE() << "no error";
    } catch (const ParseError& e) {
        EXPECT_NE(e.problem().find("expands aliases"), std::string::npos) << e.what();
    }
    // 1500 nested "[" exceed the nesting limit and must fail with `ParseError`, not by running out
    // of stack.
    EXPECT_THROW(load(std::string(1500, '[')), ParseError);
}

TEST(YamlLoad, GarbageNeverCrashes) {
    const std::string seed =
        "a: &x {b: [1, 2.5, 'q', \"\\u00e9\"], c: !!str 3}\nd:\n  <<: *x\n  e: |\n    text\n"
        "f: - g\n? [h]\n: i\n";
    // The fixed seed makes all 3000 rounds repeat exactly from run to run.
    std::mt19937 rng(7);
    const std::string alphabet = "ab:-?[]{}&*!|>'\"%@`#,\n \t<>0.~\\";
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        int edits = 1 + int(rng() % 8);
        for (int k = 0; k < edits; ++k) {
            // `pos` may equal the size, so an insert can append. Erase and overwrite need a real
            // character, hence the guards.
            std::size_t pos = rng() % (text.size() + 1);
            switch (rng() % 3) {
                case 0:
                    text.insert(pos, 1, alphabet[rng() % alphabet.size()]);
                    break;
                case 1:
                    if (pos < text.size())
                        text.erase(pos, 1);
                    break;
                default:
                    if (pos < text.size())
                        text[pos] = char(rng() % 256);
                    break;
            }
        }
        // Only `ParseError` is swallowed. Any other exception, or a crash, fails the test.
        try {
            load(text);
        } catch (const ParseError&) {
        }
    }
}

TEST(YamlLoad, FileErrorsNameTheFile) {
    // The process id keeps the directory apart from concurrent test runs.
    auto dir = std::filesystem::temp_directory_path() /
               ("vorl_yaml_load_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    write_file_atomically(dir / "bad.yaml", "ok: 1\nbad: [\n");
    try {
        load_file(dir / "bad.yaml");
        ADD_FAILURE() << "no error";
    } catch (const ParseError& e) {
        EXPECT_EQ(e.file(), (dir / "bad.yaml").string());
        EXPECT_EQ(std::string(e.what()).rfind((dir / "bad.yaml").string() + ": line 3", 0), 0u)
            << e.what();
    }
    try {
        load_file(dir / "missing.yaml");
        ADD_FAILURE() << "no error";
    } catch (const ParseError& e) {
        // A file that cannot be read is also reported as `ParseError`, naming the file.
        EXPECT_NE(std::string(e.what()).find("missing.yaml: cannot read the file"),
                  std::string::npos)
            << e.what();
    }
    write_file_atomically(dir / "good.yaml", "k: [1, two]\n");
    EXPECT_EQ(load_file(dir / "good.yaml"), Value({{"k", {1, "two"}}}));
    std::filesystem::remove_all(dir);
}

TEST(YamlKeyLine, FindsTheLineOfAKeyPathOrOfItsDeepestKey) {
    const std::string text =
        "# site variables\n"
        "default:\n"
        "  working_branch: '{{ product_type }}-{{ version_x_y_z }}'\n"
        "example:\n"
        "  version: 2.5.97\n"
        "  images:\n"
        "  - name: a\n"
        "  - name: '{{ bad ) }}'\n"
        "  note: |\n"
        "    line one\n"
        "    line two\n"
        "  working_branch: x\n"
        "other: {working_branch: y}\n";
    struct Case {
        std::vector<std::string> path;
        std::optional<std::size_t> line;
    };
    const std::vector<Case> cases = {
        {{"default", "working_branch"}, 3},
        {{"example"}, 4},
        {{"example", "images", "1", "name"}, 8},
        {{"example", "images", "1"}, 8},
        {{"example", "working_branch"}, 12},  // after a block scalar
        {{"other", "working_branch"}, 13},    // flow style
        {{"example", "missing"}, 4},          // the deepest key found
        {{"example", "images", "7", "name"}, 6},
        {{"missing"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::string dotted;
        for (const std::string& key : c.path) {
            dotted += "/" + key;
        }
        // The path is joined with "/" only to label failures.
        EXPECT_EQ(key_line(text, c.path), c.line) << dotted;
    }
    // A text that stops parsing after the key still gives its line; one that
    // does not parse before it gives none.
    EXPECT_EQ(key_line("a:\n  b: 1\n  c: [\n", {"a", "b"}), 2u);
    EXPECT_EQ(key_line("a: [\nb: 1\n", {"b"}), std::nullopt);
}

}  // namespace
}  // namespace vorl::yaml
