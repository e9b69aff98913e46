#pragma once

// Semantic Versioning 2.0.0: reading a version text and ordering versions by
// precedence. Nothing here logs; callers decide what an invalid text means.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorl::semver {

// A parsed version. The numeric parts keep their digits as text, so versions
// of any size compare exactly; valid numbers carry no leading zeros, which
// makes "shorter is smaller, then digit by digit" the numeric order.
struct Version {
    std::string major;
    std::string minor;
    std::string patch;
    std::vector<std::string> prerelease;  // empty: a release
    std::string build;                    // empty: no build metadata
};

// The version `text` spells, or nothing when it is not exactly
// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] with ASCII digits, no leading
// zeros in numbers (also not in numeric pre-release identifiers), and
// identifiers of [0-9A-Za-z-] that are never empty.
std::optional<Version> parse(std::string_view text);

// Precedence: negative when a < b, 0 when equal, positive when a > b.
// Build metadata does not count.
int compare(const Version& a, const Version& b);

// Index of the highest valid text in `texts`; among versions of equal
// precedence the last one wins, as a stable sort would leave it last.
// Nothing when no text is valid. `invalid` (optional) receives the indices of
// the texts that did not parse, in order.
std::optional<std::size_t> highest(const std::vector<std::string>& texts,
                                   std::vector<std::size_t>* invalid = nullptr);

}  // namespace vorl::semver
