/*
 * Checks literal::parse, which reads a Python-style literal into a Value or gives an empty
 * optional when the text is no literal. The parameterised suite pairs each accepted text with the
 * Value it must equal. The plain tests list texts that must be refused, check that very deep
 * nesting is refused, and show what becomes of integers past the signed 64-bit range.
 */
#include "yaml/literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorl {
namespace {

// One accepted input. name becomes the test's suffix, so it may hold only letters, digits and
// underscores. expected is built separately through Value::parse or a Value constructor.
struct LiteralCase {
    std::string name;
    std::string text;
    Value expected;
};

// Given to INSTANTIATE_TEST_SUITE_P so each reported test carries its case's name instead of an
// index.
std::string case_name(const testing::TestParamInfo<LiteralCase>& info) {
    return info.param.name;
}

class LiteralReads : public testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralReads, ToTheValueItWrites) {
    const LiteralCase& c = GetParam();
    std::optional<Value> value = literal::parse(c.text);
    // ASSERT rather than EXPECT, because value is dereferenced on the next line.
    ASSERT_TRUE(value.has_value()) << c.text;
    // Comparing the dumped text makes a failure show both sides as text, and the streamed input
    // names the case.
    EXPECT_EQ(value->dump(), c.expected.dump()) << c.text;
}

// Cases cover several spellings of true, false and null, and tuples read as arrays, where (1) is a
// plain 1. Non-string keys become their source text, a repeated key keeps its last value, and
// adjacent strings are joined into one.
INSTANTIATE_TEST_SUITE_P(
    Literal, LiteralReads,
    testing::Values(
        LiteralCase{"script_result",
                    "{'checks_run': 4, 'failed': [], 'nodes': ['mgmt-m001', 'mgmt-w001'], "
                    "'healthy': True}",
                    Value::parse(R"({"checks_run": 4, "failed": [],
                                     "nodes": ["mgmt-m001", "mgmt-w001"], "healthy": true})")},
        LiteralCase{"flow_spellings", "[true, false, null, True, False, None]",
                    Value::parse("[true, false, null, true, false, null]")},
        LiteralCase{"nested_with_space", " {\n 'a' : {'b': [1, (2, 3)]},\n}\n ",
                    Value::parse(R"({"a": {"b": [1, [2, 3]]}})")},
        LiteralCase{"tuples", "((), (1,), (1), (1, 2,))", Value::parse("[[], [1], 1, [1, 2]]")},
        LiteralCase{"trailing_commas", "[1, 2,]", Value::parse("[1, 2]")},
        LiteralCase{"keys_become_text", "{1: 'a', 2.5: 'b', True: 'c', None: 'd', 'e': 'f'}",
                    Value::parse(R"({"1": "a", "2.5": "b", "True": "c", "None": "d", "e": "f"})")},
        LiteralCase{"repeated_key_keeps_last", "{'a': 1, 'b': 2, 'a': 3}",
                    Value::parse(R"({"a": 3, "b": 2})")},
        LiteralCase{"integers", "[0, 00, 42, -7, +7, 1_000, 0x1F, 0o17, 0b101, -0x10]",
                    Value::parse("[0, 0, 42, -7, 7, 1000, 31, 15, 5, -16]")},
        LiteralCase{"floats", "[1.5, .5, 5., 1e3, 2.5E-1, -1_0.2_5]",
                    Value::parse("[1.5, 0.5, 5.0, 1000.0, 0.25, -10.25]")},
        LiteralCase{"int64_edges", "[9223372036854775807, -9223372036854775808]",
                    Value::parse("[9223372036854775807, -9223372036854775808]")},
        LiteralCase{"escapes", R"("a\tb\n\\\'\"\x41\u00e4\U0001F600\101\q")",
                    Value("a\tb\n\\'\"A\xc3\xa4\xf0\x9f\x98\x80"
                          "A\\q")},
        LiteralCase{"raw_and_unicode_prefixes", R"([r'a\nb', u'c', R"d\"e"])",
                    Value::parse(R"(["a\\nb", "c", "d\\\"e"])")},
        LiteralCase{"adjacent_strings_join", "'ab' \"cd\" 'ef'", Value("abcdef")},
        LiteralCase{"triple_quoted", "'''one\n'two'\n'''", Value("one\n'two'\n")},
        LiteralCase{"quotes_inside", R"(["it's", 'say "hi"'])",
                    Value::parse(R"(["it's", "say \"hi\""])")},
        LiteralCase{"utf8_passes_through", "'m\xc3\xa4rz'", Value("m\xc3\xa4rz")},
        LiteralCase{"scalars_alone", "  'x'  ", Value("x")}),
    case_name);

TEST(Literal, RefusesWhatIsNoLiteral) {
    // Every entry must give an empty optional. The list covers prose, calls and expressions,
    // unclosed brackets, sets, byte strings, complex numbers, leading-zero integers, bad escapes
    // and code points past what UTF-8 can hold.
    const std::vector<std::string> refused = {
        "",
        "   ",
        "all checks passed",
        "__import__('os').system('id')",
        "open('/etc/passwd').read()",
        "1 + 2",
        "[1, 2",
        "{'a' 1}",
        "{'a': 1,, }",
        "{[1]: 2}",
        "{1, 2}",
        "b'bytes'",
        "'unterminated",
        "'line\nbreak'",
        "{a: b}",
        "1j",
        "007",
        "0x",
        "1e",
        "1abc",
        "-'a'",
        "-True",
        "[1] [2]",
        "'\\x4'",
        "'\\U00110000'",
        // Surrogate halves have no UTF-8 form, so the value could not be
        // written out again.
        "'\\ud800'",
        "'\\ud83d\\ude00'",
        "'\\U0000DFFF'",
        "inf",
        "x = 1",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(literal::parse(text).has_value()) << text;
    }
}

TEST(Literal, DeepNestingIsRefusedNotACrash) {
    // 400 levels of brackets still parse. 100000 levels, and 100000 signs stacked before one
    // number, must come back empty.
    EXPECT_TRUE(literal::parse(std::string(400, '[') + std::string(400, ']')).has_value());
    EXPECT_FALSE(literal::parse(std::string(100000, '[') + std::string(100000, ']')).has_value());
    EXPECT_FALSE(literal::parse(std::string(100000, '-') + "1").has_value());
}

TEST(Literal, HugeIntegersBecomeFloats) {
    // 18446744073709551615 is the largest unsigned 64-bit value and stays an integer. With its
    // underscore dropped, the second number is 2 followed by 22 zeros and fits no 64-bit integer,
    // so it becomes the double 2e22.
    std::optional<Value> value = literal::parse("[18446744073709551615, 2_0000000000000000000000]");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)[0], Value(18446744073709551615ULL));
    ASSERT_TRUE((*value)[1].is_number_float());
    EXPECT_DOUBLE_EQ((*value)[1].get<double>(), 2e22);
}

}  // namespace
}  // namespace vorl
