#pragma once

#include <optional>
#include <string_view>

#include "support/value.h"

// A reader for data written as a literal: the printed form of a value in the
// notation scripts commonly use for their results, for example
//   {'checks_run': 4, 'nodes': ['mgmt-m001', 'mgmt-w001'], 'healthy': True}
//
// It only reads; nothing is ever evaluated, looked up or called. Accepted:
//   - strings in single, double or triple quotes, with an optional r/u prefix
//     (either case), the usual backslash escapes (\n \t \\ \' \" \xhh \uXXXX
//     \UXXXXXXXX, octal, line continuation), adjacent strings concatenated;
//   - integers (decimal, 0x, 0o, 0b, `_` between digits) and floats
//     (1.5, .5, 1e3, 1_000.25), each with an optional sign;
//   - True/False/None, and the flow spellings true/false/null;
//   - lists [..] and tuples (..) (both become sequences, a trailing comma
//     allowed; `(x)` is x itself), dicts {k: v, ..} whose keys are strings,
//     numbers, booleans or None (a key becomes its text; a repeated key keeps
//     the last value at its first position).
// White space (newlines included) may stand around every token. Anything
// else — names, calls, operators, sets, bytes, nesting deeper than 500
// levels, an escape naming a surrogate (U+D800..U+DFFF) or a code beyond
// U+10FFFF — makes the text no literal.
namespace vorl::literal {

// The value the text writes, or nothing when it is not a literal.
std::optional<Value> parse(std::string_view text);

}  // namespace vorl::literal
