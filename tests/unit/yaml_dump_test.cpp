/*
 * Checks yaml::dump on its own and against load. The tests cover block layout, when a text is
 * quoted or escaped, how numbers are written, and the indent, sort_keys, width and threads
 * options. Each table pairs a Value built from initializer lists with the exact text expected.
 * Dumps on several threads must match the single-thread text byte for byte, and must report an
 * error raised on any thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "yaml/yaml.h"

namespace vorl::yaml {
namespace {

// One table case. name labels the case in failure messages through SCOPED_TRACE.
struct DumpCase {
    const char* name;
    Value value;
    const char* expected;
};

TEST(YamlDump, BlockLayoutAndScalars) {
    // Keys are sorted by default. Texts that would read back as another type are single-quoted,
    // for example "yes" as 'yes' and "1" as '1', while "1e5" and "y" stay plain. A plain scalar at
    // the top level is followed by "...", but a quoted one is not. A key that needs quoting is
    // quoted, and the empty key uses the "? ''" complex form.
    const DumpCase cases[] = {
        {"flat mapping, sorted", {{"b", 1}, {"a", "x"}}, "a: x\nb: 1\n"},
        {"sequence in mapping is not indented further",
         {{"k", {1, 2}}, {"m", {{"n", {"x"}}}}},
         "k:\n- 1\n- 2\nm:\n  n:\n  - x\n"},
        {"sequence of mappings", Value::array({{{"a", 1}, {"b", 2}}, {{"c", nullptr}}}),
         "- a: 1\n  b: 2\n- c: null\n"},
        {"nested sequences", Value::array({Value::array({1, 2}), 3}), "- - 1\n  - 2\n- 3\n"},
        {"empty collections in flow style",
         {{"a", Value::object()}, {"b", Value::array()}},
         "a: {}\nb: []\n"},
        {"null and booleans",
         {{"n", nullptr}, {"t", true}, {"f", false}},
         "f: false\nn: null\nt: true\n"},
        {"texts that read as other types are quoted",
         {{"a", "yes"},
          {"b", "1"},
          {"c", "null"},
          {"d", ""},
          {"e", "1.5"},
          {"f", "~"},
          {"g", "2001-12-14"},
          {"h", "<<"},
          {"i", "0x1F"},
          {"j", "1:30"}},
         "a: 'yes'\nb: '1'\nc: 'null'\nd: ''\ne: '1.5'\nf: '~'\ng: '2001-12-14'\nh: '<<'\n"
         "i: '0x1F'\nj: '1:30'\n"},
        {"texts that read as text stay plain",
         {{"a", "1e5"}, {"b", "08"}, {"c", "y"}, {"d", "a b"}, {"e", "x-y_z/1.2"}},
         "a: 1e5\nb: 08\nc: y\nd: a b\ne: x-y_z/1.2\n"},
        {"indicators and blanks force quotes",
         {{"a", "- x"},
          {"b", "a: b"},
          {"c", "a #b"},
          {"d", " lead"},
          {"e", "trail "},
          {"f", "*x"},
          {"g", "it's"},
          {"h", "#"}},
         "a: '- x'\nb: 'a: b'\nc: 'a #b'\nd: ' lead'\ne: 'trail '\nf: '*x'\ng: it's\nh: '#'\n"},
        {"special characters force double quotes with escapes",
         {{"a", "tab\there"},
          {"b", "caf\xc3\xa9"},
          {"c", "\xf0\x9f\x98\x80"},
          {"d", "q\"\\"},
          {"e", std::string("nul\0", 4)},
          {"f", "\xef\xbb\xbf"}},
         "a: \"tab\\there\"\nb: \"caf\\xE9\"\nc: \"\\U0001F600\"\nd: q\"\\\ne: \"nul\\0\"\n"
         "f: \"\\uFEFF\"\n"},
        {"line breaks",
         {{"a", "one\ntwo"}, {"b", "end\n"}, {"c", "sp \nx"}},
         "a: 'one\n\n  two'\nb: 'end\n\n  '\nc: \"sp \\nx\"\n"},
        {"keys that need quoting",
         {{"1", "a"}, {"yes", "b"}, {"a: b", "c"}, {"", "d"}},
         "? ''\n: d\n'1': a\n'a: b': c\n'yes': b\n"},
        {"keys sort by code point",
         {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}},
         "B: 2\na: 4\nb: 1\n\"\\xE9\": 3\n"},
        {"floats", Value::array({1.0, 0.1, -0.0, 1e16, 1e-5, 1e-4, 123456789.125, 1.5e300}),
         "- 1.0\n- 0.1\n- -0.0\n- 1.0e+16\n- 1.0e-05\n- 0.0001\n- 123456789.125\n- 1.5e+300\n"},
        {"float specials",
         Value::array({std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}),
         "- .inf\n- -.inf\n- .nan\n"},
        {"integers", Value::array({0, -7, INT64_MIN, std::uint64_t(18446744073709551615u)}),
         "- 0\n- -7\n- -9223372036854775808\n- 18446744073709551615\n"},
        {"a plain scalar at the top ends the document", "text", "text\n...\n"},
        {"a quoted scalar at the top does not", "1", "'1'\n"},
        {"null at the top", nullptr, "null\n...\n"},
        {"empty mapping at the top", Value::object(), "{}\n"},
        {"tagged empty scalar",
         {{"func", tagged_scalar("tag:yaml.org,2002:python/name:vorl.process_install")}},
         "func: !!python/name:vorl.process_install ''\n"},
        {"local tag with text", {{"x", tagged_scalar("!local", "v 1")}}, "x: !local 'v 1'\n"},
        {"odd tag characters are escaped",
         {{"x", tagged_scalar("urn:a b")}},
         "x: !<urn:a%20b> ''\n"},
    };
    for (const DumpCase& c : cases) {
        // Names the failing case in the message, since all the cases share one EXPECT.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dump(c.value), c.expected);
    }
}

TEST(YamlDump, IndentAndKeyOrderOptions) {
    Value v = {{"z", {{"y", Value::array({1, {{"b", 1}, {"a", 2}}})}}}, {"a", 0}};
    // With indent 4, a sequence sits at its parent key's indent. A mapping that starts on a "-"
    // line is padded to the next indent, which gives "-   a: 2".
    EXPECT_EQ(dump(v, {.indent = 4, .sort_keys = true}),
              "a: 0\nz:\n    y:\n    - 1\n    -   a: 2\n        b: 1\n");
    // With sort_keys false, insertion order stays as it is: z before a, and b before a inside the
    // sequence.
    EXPECT_EQ(dump(v, {.indent = 2, .sort_keys = false}),
              "z:\n  y:\n  - 1\n  - b: 1\n    a: 2\na: 0\n");
    // Out-of-range settings fall back to the defaults.
    EXPECT_EQ(dump(v, {.indent = 12}), dump(v));
    // A width of 3, like the indent of 12 just before it, is out of range, so the output equals
    // the default dump.
    EXPECT_EQ(dump(v, {.indent = 2, .sort_keys = true, .width = 3}), dump(v));
}

TEST(YamlDump, LongTextsFoldAtTheWidth) {
    std::string words;
    for (int i = 0; i < 20; ++i) {
        words += "word" + std::to_string(i) + " ";
    }
    words += "end";
    // The plain scalar breaks at a space, and the rest continues on a line indented two blanks
    // under the key.
    EXPECT_EQ(dump(Value({{"k", words}})),
              "k: word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 "
              "word12\n  word13 word14 word15 word16 word17 word18 word19 end\n");
    EXPECT_EQ(dump(Value({{"k", words + "\t"}})),
              "k: \"word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 "
              "word12\\\n  \\ word13 word14 word15 word16 word17 word18 word19 end\\t\"\n");
    // A long key is written as a complex key.
    std::string key(130, 'k');
    // A 130-character key is too long to stand as a simple key, so the "? key" and ": value" form
    // is used.
    EXPECT_EQ(dump(Value({{key, 1}})), "? " + key + "\n: 1\n");
}

TEST(YamlDump, InvalidUtf8IsReplaced) {
    EXPECT_EQ(dump(Value({{"a",
                           "x\xff"
                           "y"}})),
              "a: \"x\\uFFFDy\"\n");
}

TEST(YamlDump, EverythingWrittenReadsBack) {
    Value v = {{"texts", {"yes", "", " a", "a\nb", "1.5", "x: y", "\xe2\x80\xa8", "'\"\\"}},
               {"numbers", {0, -1, 2.5, 1e300, -0.0}},
               {"nested", {{"a", Value::object()}, {"b", Value::array()}, {"c", nullptr}}}};
    // Every pair of indent and key order must load back to equal texts and numbers. Null is
    // checked on its own.
    for (int indent : {2, 4}) {
        for (bool sort : {true, false}) {
            Value back = load(dump(v, {.indent = indent, .sort_keys = sort}));
            EXPECT_EQ(back["texts"], v["texts"]);
            EXPECT_EQ(back["numbers"], v["numbers"]);
            EXPECT_EQ(back["nested"]["c"], nullptr);
        }
    }
}

// A very large mapping written on several threads must give the text one
// thread gives, wherever it sits and whatever its members hold: long texts
// folded at the width, keys that cannot stand plain, empty collections,
// sequences, nested mappings, tagged scalars, non-ASCII text.
TEST(YamlDump, LargeMappingsWrittenOnThreadsGiveTheSameText) {
    // member cycles through seven kinds of value with i % 7, and key through five kinds of key
    // with i % 5. One mapping therefore mixes folded texts, nested collections, tags, multi-line
    // text, floats and nulls under quoted, complex and plain keys.
    auto member = [](int i) -> Value {
        switch (i % 7) {
            case 0:
                return std::string(40 + i % 90, 'w') + " " + std::string(i % 50, 'x') + " end";
            case 1:
                return {{"list", {"a", i, nullptr}},
                        {"empty", Value::object()},
                        {"e2", Value::array()}};
            case 2:
                return tagged_scalar("!vorl/handler:cli.process_install");
            case 3:
                return "multi\nline \u00e9t\u00e9 " + std::to_string(i);
            case 4:
                return {{"deep", {{"deeper", {{"k", i}, {"t", "yes"}}}}}};
            case 5:
                return i * 0.5;
            default:
                return nullptr;
        }
    };
    auto key = [](int i) {
        const std::string n = std::to_string(i);
        switch (i % 5) {
            case 0:
                // The date-and-time text and the "- " prefix make these keys need quoting.
                return "2023-06-01t10:" + n;
            case 1:
                return "- " + n;
            case 2:
                return "caf\u00e9 " + n;
            case 3:
                return std::string(130, 'k') + n;  // too long to stand as a simple key
            default:
                return n;
        }
    };
    for (int size : {2047, 2048, 3000, 10001}) {
        Value big = Value::object();
        for (int i = 0; i < size; ++i) {
            big[key(i)] = member(i);
        }
        // The same mapping is placed at the top, nested between keys before and after it, and
        // inside a sequence, so its position in the document varies.
        const Value documents[] = {
            big,
            {{"activity", {{"start", "x"}, {"states", big}, {"zz after", {1, 2}}}}},
            {{"list", {Value{{"inside", big}}, "next"}}},
        };
        for (const Value& doc : documents) {
            for (bool sort : {true, false}) {
                // The single-thread text is the reference that every threaded dump must equal.
                const std::string one = dump(doc, {.sort_keys = sort});
                for (unsigned threads : {2u, 3u, 8u}) {
                    EXPECT_EQ(dump(doc, {.sort_keys = sort, .threads = threads}), one)
                        << size << " members, " << threads << " threads, sort " << sort;
                }
            }
        }
    }
}

TEST(YamlDump, AFailureOnAnotherThreadIsReported) {
    Value big = Value::object();
    for (int i = 0; i < 5000; ++i) {
        // Keys 100000 to 104999 all sort before "199999", so the binary value sorts last.
        big[std::to_string(100000 + i)] = i;
    }
    big["199999"] = Value::binary({1, 2, 3});  // in the last slice
    // The failure from a worker thread surfaces from dump on the calling thread as Error.
    EXPECT_THROW(dump(big, {.threads = 4}), Error);
}

TEST(YamlDump, FloatTextIsTheShortestRoundTrip) {
    // Each text is the shortest one that reads back to the same double. 1e15 is still written out
    // in full with ".0", while larger magnitudes switch to the exponent form.
    const std::pair<double, const char*> cases[] = {
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5.0e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e15, "1000000000000000.0"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(float_text(value), text);
        // Parsing the text back must give exactly the same double, compared with ==.
        EXPECT_EQ(plain_scalar_value(text).get<double>(), value);
    }
}

}  // namespace
}  // namespace vorl::yaml
