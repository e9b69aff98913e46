#pragma once

// Internals of the YAML writer, shared between its files: the analysis of a
// scalar that decides which styles may write it, UTF-8 helpers and tags.

#include <string>
#include <string_view>

#include "yaml/yaml.h"

namespace vorl::yaml::detail {

inline constexpr std::string_view STR_TAG = "tag:yaml.org,2002:str";

inline bool is_break(char32_t c) {
    return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Which styles may write a text, as the reference emitter decides it.
struct Analysis {
    bool empty = false;
    bool multiline = false;
    bool allow_flow_plain = true;
    bool allow_block_plain = true;
    bool allow_single_quoted = true;
};

Analysis analyze(std::string_view ascii);
Analysis analyze(std::u32string_view text);

// One pass over a text for what most scalars need to know. An ordinary text
// is made of letters, digits and other characters that are no indicator,
// with blanks only inside, and starts with neither `-` nor `.`: every style
// is allowed for it, which is the common case for keys and values, and it
// needs no further analysis.
struct Scan {
    bool ascii = true;
    bool ordinary = true;
    bool blanks = false;
};

Scan scan(std::string_view utf8);

// The full tag a plain scalar of this type resolves to.
std::string_view tag_of_type(ScalarType type);

// The short form of a tag: `!!name` for the standard prefix, `!name` for a
// local tag, else the verbatim `!<...>`; characters outside the URI set are
// percent-encoded.
std::string prepare_tag(std::string_view tag);

// The marker object of a tagged scalar (see yaml.h), checked without copying.
bool is_tagged_scalar(const Value& v);

}  // namespace vorl::yaml::detail
