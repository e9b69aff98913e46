#pragma once

// YAML reading and writing on vorl::Value.
//
// Reading (`load`, `load_file`, `load_all`) follows YAML 1.1 as the common
// YAML 1.1 loaders read plain data:
//   - Plain (unquoted, untagged) scalars are typed by `resolve`: null (`~`,
//     `null`, `Null`, `NULL`, empty), booleans (`yes/no/true/false/on/off` in
//     lower, capitalised and upper case), integers (decimal, `0x` hex, `0b`
//     binary, leading-zero octal, sexagesimal `1:05:12`, `_` separators),
//     floats (with a dot, exponent with a sign, sexagesimal `1:30.5`, `.inf`,
//     `-.inf`, `.nan`). Everything else is text, timestamps included, and
//     so are `<<` and `=` outside a key (strict YAML 1.1 loaders refuse them
//     there). Integers beyond 64 bits become floats; an integer form without
//     digits (`0b_`) stays text.
//   - Quoted scalars are always text.
//   - Anchors and aliases are expanded (an alias is a copy). A document that
//     expands aliases to more than a million nodes is refused, and so is
//     one nested deeper than 1000 levels.
//   - `<<` merge keys take a mapping or a list of mappings; keys of the
//     mapping itself win over merged ones, and of several merged mappings the
//     earlier one wins. Merged members come first in key order (for a list,
//     the last mapping's first), then the mapping's own.
//   - Duplicate keys: the last value wins; the key keeps the position where
//     it first appeared.
//   - Mapping keys become text: a text key as is, any other scalar key with
//     the text it was written as (`1: a` gives the key "1", `yes: b` the key
//     "yes"; an alias as key gives the text of the anchored scalar). A key
//     that is a mapping or a sequence is an error.
//   - Standard tags (`!!str`, `!!int`, `!!float`, `!!bool`, `!!null`,
//     `!!timestamp` (kept as text), `!!map`, `!!seq`, `!!merge`) are
//     honoured; a scalar with the non-specific tag `!` is typed as if it were
//     plain. Any other tag (also `!!binary`, `!!set`, `!!omap`, `!!python/...`)
//     goes to `LoadOptions::tag_handler`; without a handler, or when it
//     declines, the tag is an error.
//   - An empty stream, or a stream holding only comments, is null. `load`
//     refuses a stream of several documents; `load_all` returns them all.
// Every problem is a ParseError naming the file (when known), the line and
// the column (both counted from 1) and what is wrong.
//
// Writing (`dump`) produces, for plain data, exactly what the common YAML 1.1
// dumper writes in block style with unicode off: two- or four-blank indent,
// sequences inside mappings not indented further, keys sorted (by code point)
// unless asked otherwise, `null`/`true`/`false`, a text left plain only where
// it reads back as the same text (else single-quoted, or double-quoted with
// escapes), everything outside printable ASCII escaped, floats in the
// shortest form that reads back to the same number (`1.0`, `1.0e+20`,
// `.inf`, `-.inf`, `.nan`), long scalars folded at the line width (80), empty
// mappings and sequences as `{}` and `[]`, and a plain scalar at the top
// level followed by the document end marker `...`. Texts that are not valid
// UTF-8 are written with U+FFFD in place of each bad byte.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.h"
#include "support/value.h"

namespace vorl::yaml {

// A YAML text that cannot be read. what() is the full message, for example
// "activity_dict.yaml: line 3, column 7: found character that cannot start
// any token (while scanning a plain scalar at line 3, column 5)".
class ParseError : public Error {
public:
    ParseError(std::string file, std::size_t line, std::size_t column, std::string problem);

    const std::string& file() const { return m_file; }
    // 1-based; 0 when the position is unknown.
    std::size_t line() const { return m_line; }
    std::size_t column() const { return m_column; }
    // The message without file and position.
    const std::string& problem() const { return m_problem; }

private:
    std::string m_file;
    std::size_t m_line;
    std::size_t m_column;
    std::string m_problem;
};

// Consulted for a node whose tag is not a standard one. `tag` is the full
// tag (`!!foo` arrives as "tag:yaml.org,2002:foo", a local `!foo` as "!foo");
// `node` is the node read without its tag (a scalar as text). Returning a
// value replaces the node; returning nullopt refuses the tag (a ParseError
// naming tag and position).
using TagHandler = std::function<std::optional<Value>(std::string_view tag, const Value& node)>;

struct LoadOptions {
    TagHandler tag_handler;
    // Named in error messages; load_file fills it in.
    std::string file_name;
};

Value load(std::string_view text, const LoadOptions& options = {});
std::vector<Value> load_all(std::string_view text, const LoadOptions& options = {});
// A file that cannot be read is a ParseError naming it (line 0, column 0).
Value load_file(const std::filesystem::path& path, const LoadOptions& options = {});

struct DumpOptions {
    // Blanks per level; 2 to 9, anything else means 2.
    int indent = 2;
    // Sort the keys of every mapping; otherwise keep their order.
    bool sort_keys = true;
    // Preferred line width for folding long scalars; values up to twice the
    // indent mean 80.
    int width = 80;
    // Threads that may write the members of one very large block mapping
    // side by side (the text is the same; 1 writes everything on the
    // calling thread).
    unsigned threads = 1;
};

std::string dump(const Value& value, const DumpOptions& options = {});

// A scalar with an explicit tag, for example the handler reference the
// activity file keeps as `func: !vorl/handler:cli.process_install ''`.
// It travels in a Value as an object with exactly the member "__tag__" (the
// full tag, as a TagHandler receives it) and optionally "__text__" (the
// scalar's text; absent means empty). `dump` writes such an object as the
// tagged scalar; a TagHandler can return `tagged_scalar(tag, node)` to read
// it back unchanged.
inline constexpr std::string_view TAG_KEY = "__tag__";
inline constexpr std::string_view TAG_TEXT_KEY = "__text__";

struct TaggedScalar {
    std::string tag;
    std::string text;
};

Value tagged_scalar(std::string_view tag, std::string_view text = {});
std::optional<TaggedScalar> as_tagged_scalar(const Value& value);

// The type a plain scalar's text reads as (YAML 1.1 implicit typing). Merge
// is `<<`, Value is `=`; both read as text outside their special places.
enum class ScalarType { Null, Bool, Int, Float, Timestamp, Merge, Value, Str };
ScalarType resolve(std::string_view plain);

// The Value a plain scalar reads as: null, bool, integer, float or text.
Value plain_scalar_value(std::string_view plain);

// The text `dump` writes for a float: Python-style shortest round-trip repr,
// lower case, with `.0` added before an exponent when there is no dot.
std::string float_text(double value);

}  // namespace vorl::yaml
