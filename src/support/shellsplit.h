#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/errors.h"

namespace vorl {

// A command string that cannot be split: an unclosed quote or a backslash at
// the very end. Nothing may be started from such a string.
class ShellSplitError : public Error {
public:
    using Error::Error;
};

// Splits `text` into words by POSIX shell quoting rules without any expansion:
// no variables, globs, command substitution, redirection or comments.
//  - blanks, tabs, carriage returns and line feeds outside quotes separate
//    words; a run of them is one separator;
//  - outside quotes a backslash makes the next character literal;
//  - single quotes keep everything up to the next single quote;
//  - inside double quotes a backslash escapes only `"` and `\`; before any
//    other character it stays;
//  - touching pieces form one word; an empty pair of quotes is an empty word.
// Throws ShellSplitError ("No closing quotation", "No escaped character").
// Works on bytes: every special character is ASCII, and UTF-8 never uses
// ASCII bytes inside a multi-byte character.
std::vector<std::string> shell_split(std::string_view text);

// `word` written so that shell_split (and a POSIX shell) reads it back as one
// word: unchanged when it is made only of characters no shell treats
// specially, else in single quotes (a single quote inside as '"'"').
std::string shell_quote(std::string_view word);

}  // namespace vorl
