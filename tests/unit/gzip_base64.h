/*
 * Helpers that encode test text as gzip data made with zlib, followed by standard padded base64,
 * which is the form the code under test unpacks. gzip_base64 chains the two steps, and gzip throws
 * std::runtime_error when zlib fails.
 */
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

// Packs text as Argo packs a node map: gzip, then standard base64.
namespace vorl::testing_support {

inline std::string gzip(std::string_view text) {
    z_stream stream{};
    // Window bits of 16 + 15 ask zlib for a gzip header and trailer around a 32 KiB window,
    // instead of a bare zlib stream.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives the worst-case output size, and the extra bytes add slack, so one deflate
    // call with Z_FINISH should complete. Any result other than Z_STREAM_END counts as failure.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        deflateEnd(&stream);
        throw std::runtime_error("deflate");
    }
    // Trims the buffer down to the bytes deflate actually wrote.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each full group of three bytes becomes four 6-bit symbols. For example, the bytes M, a, n
    // give n = 0x4D616E and the output TWFu.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    // One leftover byte gives two symbols and "==", and two leftover bytes give three symbols and
    // "=". With none left nothing is added, so empty input gives an empty string.
    if (i + 1 == bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

inline std::string gzip_base64(std::string_view text) {
    return base64(gzip(text));
}

}  // namespace vorl::testing_support
