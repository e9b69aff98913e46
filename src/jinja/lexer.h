#pragma once

// Splits a template into text and the tokens inside its tags, with the
// reference engine's whitespace control, raw blocks and comments.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorl::jinja::detail {

enum class Tok : std::uint8_t {
    Data,        // template text, ready to print
    VarBegin,    // {{
    VarEnd,      // }}
    BlockBegin,  // {%
    BlockEnd,    // %}
    Name,
    String,
    Int,
    Float,
    Op,  // an operator or bracket; `text` holds it
    Eof,
};

struct Token {
    Tok type;
    std::string text;  // Data, Name, String (decoded), Op
    std::size_t line;
    std::int64_t int_value = 0;
    double float_value = 0;
};

// Throws jinja::Error (Syntax) for text that cannot be split into tokens.
std::vector<Token> tokenize(std::string_view source);

// How the reference engine names a token in messages ("end of print
// statement", "integer", or the name itself).
std::string describe(const Token& token);
std::string describe(Tok type, std::string_view op = {});

}  // namespace vorl::jinja::detail
