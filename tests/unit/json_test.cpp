#include "yaml/json.h"

#include <gtest/gtest.h>

#include <string>

namespace vorl::json {
namespace {

TEST(Json, ParseKeepsOrderAndTypes) {
    Value v = parse(R"({"b": 1, "a": [true, null, 2.5, "x"], "c": {"d": -3}})");
    EXPECT_EQ(v.begin().key(), "b");
    EXPECT_EQ(v["a"], Value::array({true, nullptr, 2.5, "x"}));
    EXPECT_EQ(v["c"]["d"], -3);
}

TEST(Json, ParseErrorsNameThePosition) {
    using namespace std::string_literals;
    const std::pair<std::string, const char*> cases[] = {
        {"{\"a\": 1,\n \"b\": }", "line 2, column 7"},
        // A NUL byte does not end the text early: what follows counts.
        {"{\"a\": 1}\n\0junk"s, "line 2, column 1"},
        {"[\"x\0y\"]"s, "line 1, column 4"},
        // A number beyond a double is an error of the text, like any other.
        {"[7.7E77777]", "number overflow"},
        {"[1, 2", "line 1, column 6"},
        {"", "line 1, column 1"},
        {"{\"a\": 1} x", "line 1, column 10"},
    };
    for (const auto& [text, position] : cases) {
        SCOPED_TRACE(text);
        try {
            parse(text);
            ADD_FAILURE() << "no error";
        } catch (const ParseError& e) {
            std::string message = e.what();
            EXPECT_EQ(message.rfind(position, 0), 0u) << message;
            EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
        }
    }
}

TEST(Json, DumpCompactAndIndented) {
    Value v = {{"b", 1}, {"a", {"x", nullptr}}};
    EXPECT_EQ(dump(v), R"({"b":1,"a":["x",null]})");
    EXPECT_EQ(dump(v, 2), "{\n  \"b\": 1,\n  \"a\": [\n    \"x\",\n    null\n  ]\n}");
    EXPECT_EQ(dump(Value("caf\xc3\xa9")), "\"caf\xc3\xa9\"");
    // Bytes that are not UTF-8 cannot be written as JSON text.
    EXPECT_EQ(dump(Value("a\xff")), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace vorl::json
