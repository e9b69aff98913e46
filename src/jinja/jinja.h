#pragma once

// Jinja templates rendered the way the reference Python engine renders them
// with a default environment: undefined names print as empty text, nothing is
// escaped, a single line end at the end of the template is dropped, blocks
// keep the whitespace around them unless a `-` asks otherwise, and values
// print as Python prints them.
//
// Templates are self-contained: `include`, `import` and `extends` are errors,
// and so is anything that would read a file. Nesting depth, loop iterations
// and output size are bounded, so a hostile template ends in an Error rather
// than a crash, a hang or unbounded memory.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/errors.h"
#include "support/value.h"

namespace vorl::jinja {

// A template that does not parse or fails while rendering. message() is the
// text the reference engine gives for the same fault; what() adds the
// template line it happened on.
class Error : public vorl::Error {
public:
    // What went wrong, in the reference engine's terms, so that callers and
    // tests can tell a syntax error from a failure while rendering.
    enum class Kind {
        Syntax,        // the template does not parse
        Assertion,     // an unknown filter or test
        Runtime,       // a fault the engine itself reports while rendering
        Undefined,     // an attribute, item or call of an undefined value
        Type,          // an operation on values of the wrong type
        Value,         // a value of the right type that does not fit
        ZeroDivision,  // division or modulo by zero
        Overflow,      // a number beyond the supported range
        Limit,         // nesting, loop iterations or output beyond the limits
        FileAccess,    // include, import or extends
    };

    Error(Kind kind, std::string message, std::size_t line);

    Kind kind() const { return m_kind; }
    const std::string& message() const { return m_message; }
    // 1-based line of the template; 0 when unknown.
    std::size_t line() const { return m_line; }

private:
    Kind m_kind;
    std::string m_message;
    std::size_t m_line;
};

// Renders `source` with the members of the mapping `variables` as the
// template's names (null means no names). Throws Error.
std::string render(std::string_view source, const Value& variables);

}  // namespace vorl::jinja
