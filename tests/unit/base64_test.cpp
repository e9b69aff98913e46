#include "support/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorl {
namespace {

TEST(Base64, DecodesWithAndWithoutPadding) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg", "foob"},
        {"Zm9vYmE", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"AP8A/w==", std::string("\0\xFF\0\xFF", 4)},
        {"+/+/", "\xFB\xFF\xBF"},
        // Not base64: a lone last letter, a letter outside the alphabet
        // (in a block of four and at the end), padding that does not fill
        // the last block or stands inside.
        {"Zm9vY", std::nullopt},
        {"Zm-v", std::nullopt},
        {"Zm9vY!", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zg===", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"Zm9v\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64::decode(c.text), c.bytes) << c.text;
    }
}

}  // namespace
}  // namespace vorl
