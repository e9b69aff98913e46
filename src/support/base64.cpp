/*
 * Decodes base64 into bytes through a 256-entry table built at compile time, which maps each
 * alphabet letter to its six-bit value and every other byte to -1. decode strips up to two
 * trailing '=', rejects lengths that cannot come from an encoder, then turns each full group of
 * four letters into three bytes and a final two or three letters into one or two.
 */
#include "support/base64.h"

#include <array>

namespace vorl::base64 {

namespace {

// A -1 entry marks a byte outside the alphabet; because valid values are 0 to 63, one sign test
// over OR-ed values can reject a whole group.
constexpr std::array<signed char, 256> make_table() {
    std::array<signed char, 256> table{};
    for (auto& entry : table) {
        entry = -1;
    }
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return table;
}

constexpr std::array<signed char, 256> TABLE = make_table();

}  // namespace

std::optional<std::string> decode(std::string_view text) {
    std::size_t padding = 0;
    // At most two '=' are removed; a third stays in the text and later fails the table lookup.
    while (!text.empty() && text.back() == '=' && padding < 2) {
        text.remove_suffix(1);
        ++padding;
    }
    // A lone leftover letter holds six bits, less than a byte, so a length of 4n+1 is refused.
    // With padding, letters plus '=' must fill whole groups: "QQ=" (2+1) fails, "QQ==" passes.
    if (text.size() % 4 == 1 || (padding > 0 && (text.size() + padding) % 4 != 0)) {
        return std::nullopt;
    }
    // Four letters make three bytes; two or three letters at the end make
    // one or two (the bits left over are passed over).
    std::string out(text.size() / 4 * 3 + 2, '\0');
    char* to = out.data();
    auto letter = [&text](std::size_t i) {
        return static_cast<int>(TABLE[static_cast<unsigned char>(text[i])]);
    };
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        const int a = letter(i);
        const int b = letter(i + 1);
        const int c = letter(i + 2);
        const int d = letter(i + 3);
        // The OR is negative exactly when at least one letter looked up as -1.
        if ((a | b | c | d) < 0) {
            return std::nullopt;
        }
        // For "TWFu" the values 19, 22, 5, 46 pack into 0x4D616E, which gives the bytes 'M', 'a',
        // 'n'.
        const unsigned int bits = static_cast<unsigned int>(a << 18 | b << 12 | c << 6 | d);
        *to++ = static_cast<char>(bits >> 16);
        *to++ = static_cast<char>((bits >> 8) & 0xFF);
        *to++ = static_cast<char>(bits & 0xFF);
    }
    if (const std::size_t rest = text.size() - i; rest >= 2) {
        const int a = letter(i);
        const int b = letter(i + 1);
        const int c = rest == 3 ? letter(i + 2) : 0;
        if ((a | b | c) < 0) {
            return std::nullopt;
        }
        const unsigned int bits = static_cast<unsigned int>(a << 18 | b << 12 | c << 6);
        *to++ = static_cast<char>(bits >> 16);
        if (rest == 3) {
            *to++ = static_cast<char>((bits >> 8) & 0xFF);
        }
    }
    // The buffer had two spare bytes for a tail group; only the bytes actually written are kept.
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

}  // namespace vorl::base64
