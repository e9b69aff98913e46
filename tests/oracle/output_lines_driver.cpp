// Reads one hex-encoded byte string per line; answers "invalid" or
// "valid <hex of the trimmed text>" per line.
#include <cstdio>
#include <iostream>
#include <string>

#include "runner/output_lines.h"

namespace {

// Turns each pair of hex digits into one byte, so "41ff" gives the two bytes 0x41 and 0xff; a lone
// trailing digit is ignored.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Writes each byte as two lowercase digits, high half first: 0xa5 gives "a5".
std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string bytes = from_hex(line);
        // Only text that is_valid_utf8 accepts is trimmed and echoed back; anything else answers
        // just "invalid".
        std::string answer = vorl::runner::is_valid_utf8(bytes)
                                 ? "valid " + to_hex(vorl::runner::trim_trailing_space(bytes))
                                 : "invalid";
        answer += '\n';
        std::fwrite(answer.data(), 1, answer.size(), stdout);
    }
    return 0;
}
