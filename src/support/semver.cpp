/*
 * Parses version strings of the form major.minor.patch with optional "-prerelease" and "+build"
 * suffixes, ranks two of them, and picks the highest from a list. `parse` peels off the build part
 * at the first '+', then the pre-release part at the first '-', then requires three dotted
 * numbers. Numeric parts stay strings and are compared by length, then digit by digit; this is
 * only sound because leading zeros are rejected. `compare` never looks at build text.
 */
#include "support/semver.h"

namespace vorl::semver {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// A numeric part: digits only, no leading zero unless it is "0".
bool is_number(std::string_view text) {
    return !text.empty() && all_digits(text) && (text.size() == 1 || text[0] != '0');
}

// Dot-separated identifiers; pre-release numbers must not have leading zeros.
bool split_identifiers(std::string_view text, bool numbers_strict, std::vector<std::string>* out) {
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty()) {
            return false;
        }
        for (char c : piece) {
            if (!is_identifier_char(c)) {
                return false;
            }
        }
        // Only all-digit pieces are held to the no-leading-zero rule, so "rc01" passes but "01"
        // does not.
        if (numbers_strict && all_digits(piece) && !is_number(piece)) {
            return false;
        }
        if (out) {
            out->emplace_back(piece);
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// Both inputs must be digit strings without leading zeros: "10" vs "9" gives 1 by length alone.
int compare_numbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_identifiers(const std::string& a, const std::string& b) {
    bool a_num = all_digits(a);
    bool b_num = all_digits(b);
    if (a_num && b_num) {
        return compare_numbers(a, b);
    }
    if (a_num != b_num) {
        return a_num ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    }
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
    Version version;
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        if (!split_identifiers(build, false, nullptr)) {
            return std::nullopt;
        }
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Searched only after the build is cut off, so a '-' inside build text is ignored; later
    // hyphens stay in the pre-release, as in "1.0.0-rc-1" giving "rc-1".
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        if (!split_identifiers(text.substr(dash + 1), true, &version.prerelease)) {
            return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    std::string* parts[] = {&version.major, &version.minor, &version.patch};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.', start);
        if ((i < 2) == (dot == std::string_view::npos)) {
            return std::nullopt;  // not exactly three parts
        }
        std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_number(piece)) {
            return std::nullopt;
        }
        *parts[i] = std::string(piece);
        start = dot + 1;
    }
    return version;
}

int compare(const Version& a, const Version& b) {
    for (int c : {compare_numbers(a.major, b.major), compare_numbers(a.minor, b.minor),
                  compare_numbers(a.patch, b.patch)}) {
        if (c != 0) {
            return c;
        }
    }
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // A release ranks above any of its pre-releases.
        return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
    }
    // With an equal common prefix the shorter list ranks lower, so "alpha" < "alpha.1".
    std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (int c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0) {
            return c;
        }
    }
    if (a.prerelease.size() == b.prerelease.size()) {
        return 0;
    }
    return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

std::optional<std::size_t> highest(const std::vector<std::string>& texts,
                                   std::vector<std::size_t>* invalid) {
    std::optional<std::size_t> best_index;
    std::optional<Version> best;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::optional<Version> version = parse(texts[i]);
        if (!version) {
            if (invalid) {
                invalid->push_back(i);
            }
            continue;
        }
        // Ties go to the later entry: for ["1.0.0", "1.0.0+b"] the result is 1, since build text
        // is not compared.
        if (!best || compare(*version, *best) >= 0) {
            best = std::move(version);
            best_index = i;
        }
    }
    // Empty when no entry parses.
    return best_index;
}

}  // namespace vorl::semver
