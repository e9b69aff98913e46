/*
 * Converts between UTF-8 bytes and code points, counts and cuts texts by code point, and checks or
 * repairs UTF-8. Every function steps through the bytes with sequence_at, which accepts only
 * well-formed sequences. They differ only in what a rejected byte becomes: a code point in
 * U+DC80..U+DCFF that encode turns back into the same byte, U+FFFD, or a count of one.
 */
#include "support/utf8.h"

namespace vorl::utf8 {

namespace {

// A rejected byte b decodes to ESCAPE_BASE + b; bytes below 0x80 always decode, so results fall in
// U+DC80..U+DCFF, surrogates that no valid sequence yields.
constexpr char32_t ESCAPE_BASE = 0xDC00;

// Length in bytes of the valid sequence at `pos` and its code point, or 0 when
// the byte there does not start a valid sequence.
std::size_t sequence_at(std::string_view text, std::size_t pos, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t min = 0;
    // Leads C0 and C1 are refused outright, since they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected, and its lead then counts as one bad
    // byte.
    if (pos + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    // Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC, which is at least 0x800, so length 3.
    // E0 80 80 gives 0, below 0x800 and thus overlong; ED A0 80 gives 0xD800, a surrogate; both
    // are rejected.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::u32string decode(std::string_view text) {
    std::u32string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t code = 0;
        std::size_t length = sequence_at(text, pos, code);
        if (length == 0) {
            result.push_back(ESCAPE_BASE + static_cast<unsigned char>(text[pos]));
            ++pos;
        } else {
            result.push_back(code);
            pos += length;
        }
    }
    return result;
}

std::string encode(std::u32string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char32_t c : text) {
        // Only the escape range goes back to single bytes; any other code point is UTF-8 encoded
        // by append.
        if (c >= ESCAPE_BASE + 0x80 && c <= ESCAPE_BASE + 0xFF) {
            result.push_back(static_cast<char>(c - ESCAPE_BASE));
        } else {
            append(result, c);
        }
    }
    return result;
}

std::u32string decode_replacing(std::string_view text) {
    std::u32string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t code = 0;
        std::size_t length = sequence_at(text, pos, code);
        // Each rejected byte gives its own U+FFFD: a cut-off E2 82 at the end of the text yields
        // two.
        result.push_back(length == 0 ? char32_t{0xFFFD} : code);
        pos += length == 0 ? 1 : length;
    }
    return result;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Steps exactly as prefix does, so prefix(text, length(text)) returns the whole text.
std::size_t length(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t code = 0;
        std::size_t bytes = sequence_at(text, pos, code);
        pos += bytes == 0 ? 1 : bytes;
        ++count;
    }
    return count;
}

// Never splits a valid sequence; a count of 0 gives an empty view and a count beyond the end gives
// all of text.
std::string_view prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    while (pos < text.size() && count > 0) {
        char32_t code = 0;
        std::size_t bytes = sequence_at(text, pos, code);
        pos += bytes == 0 ? 1 : bytes;
        --count;
    }
    return text.substr(0, pos);
}

bool valid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Plain ASCII runs are the common case.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t code = 0;
        std::size_t length = sequence_at(text, pos, code);
        if (length == 0) {
            return false;
        }
        pos += length;
    }
    return true;
}

std::string sanitize(std::string_view text) {
    if (valid(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t code = 0;
        std::size_t length = sequence_at(text, pos, code);
        if (length == 0) {
            // The UTF-8 bytes of U+FFFD, three for each rejected byte.
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

}  // namespace vorl::utf8
