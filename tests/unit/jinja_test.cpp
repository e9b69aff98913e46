/*
 * Checks the template engine's render against outputs and errors that the reference Jinja engine
 * gives. Parameterized cases render fixed sources with one shared set of variables and compare the
 * text, or compare the kind, message and line of the thrown Error. Further tests feed runaway
 * sources that must stop with a Limit error: huge loops, huge output, long chains, deep nesting,
 * large lists, repeated large values and numbers beyond 64 bits. Self-containing values are also
 * checked, and they must print the way Python prints them.
 */
#include "jinja/jinja.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vorl::Value;
using vorl::jinja::Error;
using vorl::jinja::render;

// Every case renders against these. The map's key order a then b is what the loop_variables and
// python_printing outputs depend on.
Value site_vars() {
    return Value{{"name", "example"},
                 {"product_type", "example"},
                 {"version", "2.5.97"},
                 {"version_x_y", "2.5"},
                 {"version_x_y_z", "2.5.97"},
                 {"working_branch", "example-2.5.97"},
                 {"items", Value::array({1, "a"})},
                 {"map", {{"a", 1}, {"b", Value::array({true, nullptr})}}}};
}

// name becomes the test's parameter name, so it must be unique and use only characters allowed in
// a test name.
struct RenderCase {
    const char* name;
    const char* source;
    const char* expected;
};

class RenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, RendersAsTheReferenceEngine) {
    // Each case renders with a fresh copy of the variables from site_vars.
    EXPECT_EQ(render(GetParam().source, site_vars()), GetParam().expected);
}

// Python rules apply. 7 / 2 is true division, giving 3.5, and // floors, so -7 // 2 gives -4. The
// result of % takes the divisor's sign: -7 % 3 = 2. In whitespace_control, "-" eats the spaces on
// its side, and the final "\n" after c is dropped as the one trailing newline. A set inside a loop
// is local to the loop, while a namespace attribute survives it: 2 items give 2.
INSTANTIATE_TEST_SUITE_P(
    Jinja, RenderTest,
    testing::Values(
        RenderCase{"working_branch", "{{ product_type }}-{{ version_x_y_z }}", "example-2.5.97"},
        RenderCase{"branch_reference", "{{ working_branch }}", "example-2.5.97"},
        RenderCase{"replace", "{{ version | replace('.', '') }}", "2597"},
        RenderCase{"is_defined", "{% if version_x_y is defined %}y{% else %}n{% endif %}", "y"},
        RenderCase{"split_first_int", "{{ (version.split('.') | first) | int + 1 }}", "3"},
        RenderCase{"undefined_prints_empty", "[{{ nothing }}]", "[]"},
        RenderCase{"python_printing", "{{ items }} {{ map }} {{ 1.0 }} {{ 0.1 }} {{ none }}",
                   "[1, 'a'] {'a': 1, 'b': [True, None]} 1.0 0.1 None"},
        RenderCase{"python_arithmetic", "{{ 7 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }}",
                   "3.5 3 -4 2"},
        RenderCase{"loop_variables",
                   "{% for k, v in map.items() %}{{ loop.index }}/{{ loop.length }}:{{ k }}"
                   "{% if not loop.last %},{% endif %}{% endfor %}",
                   "1/2:a,2/2:b"},
        RenderCase{"whitespace_control", "a  {%- if true -%}  b  {%- endif -%}  c\n", "abc"},
        RenderCase{"one_trailing_newline_dropped", "x\n\n", "x\n"},
        RenderCase{"raw", "{% raw %}{{ x }}{% endraw %}", "{{ x }}"},
        RenderCase{"set_in_loop_stays_in_loop",
                   "{% set x = 1 %}{% for i in items %}{% set x = 2 %}{% endfor %}{{ x }}", "1"},
        RenderCase{"macro_with_defaults",
                   "{% macro pair(k, v='-') %}{{ k }}={{ v }};{% endmacro %}"
                   "{{ pair('a') }}{{ pair('b', v=2) }}",
                   "a=-;b=2;"},
        RenderCase{"namespace_carries_out_of_loop",
                   "{% set ns = namespace(n=0) %}{% for i in items %}{% set ns.n = ns.n + 1 %}"
                   "{% endfor %}{{ ns.n }}",
                   "2"}),
    [](const testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// line is the 1-based template line the engine reports for the failure.
struct ErrorCase {
    const char* name;
    const char* source;
    Error::Kind kind;
    const char* message;
    std::size_t line;
};

class ErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTest, FailsWithTheReferenceMessageAndLine) {
    // FAIL returns from the test, so the catch below only runs when render threw.
    try {
        render(GetParam().source, site_vars());
        FAIL() << "rendered without error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), GetParam().kind);
        EXPECT_EQ(e.message(), GetParam().message);
        EXPECT_EQ(e.line(), GetParam().line);
        // The line number must also appear in what(), not just in line().
        EXPECT_NE(std::string(e.what()).find("line " + std::to_string(GetParam().line)),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jinja, ErrorTest,
    testing::Values(
        ErrorCase{"attribute_of_undefined", "a\n{{ nothing.attr }}", Error::Kind::Undefined,
                  "'nothing' is undefined", 2},
        ErrorCase{"missing_key", "{{ map.zz.x }}", Error::Kind::Undefined,
                  "'dict object' has no attribute 'zz'", 1},
        ErrorCase{"unexpected_end", "x\n{% if true %}", Error::Kind::Syntax,
                  "Unexpected end of template. Jinja was looking for the following tags: 'elif' "
                  "or 'else' or 'endif'. The innermost block that needs to be closed is 'if'.",
                  2},
        ErrorCase{"unknown_tag", "{% frobnicate %}", Error::Kind::Syntax,
                  "Encountered unknown tag 'frobnicate'.", 1},
        ErrorCase{"unexpected_token", "{{ a b }}", Error::Kind::Syntax,
                  "expected token 'end of print statement', got 'b'", 1},
        ErrorCase{"unknown_filter", "\n\n{{ 1 | frobnicate }}", Error::Kind::Assertion,
                  "No filter named 'frobnicate'.", 3},
        ErrorCase{"unknown_test", "{{ 1 is frobnicate }}", Error::Kind::Assertion,
                  "No test named 'frobnicate'.", 1},
        ErrorCase{"division_by_zero", "{{ 1 / 0 }}", Error::Kind::ZeroDivision, "division by zero",
                  1},
        ErrorCase{"include", "{% include 'other' %}", Error::Kind::FileAccess,
                  "templates cannot read other templates ('include')", 1},
        ErrorCase{"integer_overflow", "{{ 2 ** 64 }}", Error::Kind::Overflow,
                  "integer result does not fit in 64 bits", 1},
        ErrorCase{"slice_in_tuple_subscript", "{{ items[1, 0:2] }}", Error::Kind::Syntax,
                  "a slice inside a tuple subscript is not supported", 1}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Rendering `source` must end in the engine's limit error, not in output
// or another error.
void expect_limit_error(const char* source) {
    // The empty Value gives an empty context, so these sources use only literals and range.
    try {
        render(source, Value());
        // ADD_FAILURE rather than FAIL lets the caller's loop go on to its remaining sources.
        ADD_FAILURE() << source;
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::Limit) << source;
    }
}

TEST(JinjaLimits, RunawayLoopsOutputAndNestingEndInAnError) {
    // These would run 10^10 inner iterations, build one string of 10^9 bytes, and write 100000 × 9
    // copies of a 16000-byte string, about 1.44 × 10^10 bytes in all.
    const char* sources[] = {
        "{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}",
        "{{ 'x' * 1000000000 }}",
        "{% set s = 'xxxxxxxxxxxxxxxx' %}{% for a in range(100000) %}{% for b in range(9) %}"
        "{{ s * 1000 }}{% endfor %}{% endfor %}",
    };
    for (const char* source : sources) {
        expect_limit_error(source);
    }
    // Long chains build deep trees without deep parsing.
    std::string chain = "{{ 1";
    // Without a limit, 20000 additions would render as 20001. The test requires a Limit error
    // instead.
    for (int k = 0; k < 20000; ++k) {
        chain += " + 1";
    }
    try {
        render(chain + " }}", Value());
        ADD_FAILURE() << "a long operator chain rendered";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::Limit);
    }
    // 500 nested parentheses around one literal must hit the nesting limit.
    std::string deep = std::string(500, '(') + "1" + std::string(500, ')');
    try {
        render("{{ " + deep + " }}", Value());
        ADD_FAILURE() << "deep nesting rendered";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::Limit);
    }
}

// A list's items cost far more than a text's bytes, and a loop or a run of
// `set`s builds a new value each time: a short template once took gigabytes
// or ran for hours.
TEST(JinjaLimits, ListsAndRepeatedValuesStayWithinTheMemoryBudget) {
    // Each source exceeds the budget through item count or repetition. Examples: 30 million list
    // items, 60 million one-character items, 60000001 pieces from the comma split, 10 million
    // items from 100000 extends of 100, or 60-million-byte strings appended or reassigned on every
    // pass.
    const char* sources[] = {
        "{{ ([1] * 30000000) | length }}",
        "{{ ('x' * 60000000) | list | length }}",
        "{{ (',' * 60000000).split(',') | length }}",
        "{{ ('a ' * 30000000).split() | length }}",
        "{{ ('\n' * 60000000).splitlines() | length }}",
        "{% set l = [] %}{% for i in range(100000) %}{{ l.extend(range(100)) }}{% endfor %}",
        "{% set ns = namespace(l=[]) %}{% for i in range(1000) %}"
        "{{ ns.l.append('x' * 60000000) }}{% endfor %}",
        "{% for i in range(100000) %}{% set x = 'x' * 60000000 %}{% endfor %}",
    };
    for (const char* source : sources) {
        expect_limit_error(source);
    }
    // The budget is the render's own: the next render starts afresh.
    EXPECT_EQ(render("{{ ('x' * 1000) | length }}", Value()), "1000");
}

TEST(JinjaLimits, ValuesThatHoldThemselvesPrintAsPythonPrintsThem) {
    // append returns None, which prints first. The list holding itself prints as [...] instead of
    // recursing.
    EXPECT_EQ(render("{% set l = [1] %}{{ l.append(l) }}{{ l }}", Value()), "None[1, [...]]");
    EXPECT_EQ(render("{% set ns = namespace() %}{% set ns.a = ns %}{{ ns }}", Value()),
              "<Namespace {'a': <Namespace {...}>}>");
    // Comparing a self-containing list with itself must finish and give True.
    EXPECT_EQ(render("{% set l = [] %}{{ l.append(l) }}{{ l == l }}", Value()), "NoneTrue");
}

// 99999999999999999999 is wider than the 64-bit maximum of 9223372036854775807. Repeating by that
// maximum cannot be allocated. All four sources must give a Limit error.
TEST(JinjaLimits, NumbersBeyondTheLibraryRangeAreErrors) {
    const char* sources[] = {
        "{{ '{:>99999999999999999999}'.format(1) }}",
        "{{ '%99999999999999999999d' % 1 }}",
        "{{ 'a' * 9223372036854775807 }}",
        "{{ [1] * 9223372036854775807 }}",
    };
    for (const char* source : sources) {
        expect_limit_error(source);
    }
}

}  // namespace
