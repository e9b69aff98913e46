/*
 * Turns the raw bytes of one pipe into checked, trimmed, collected lines. PipeLines cuts incoming
 * chunks at line feeds and holds an unfinished tail in m_partial. It checks each complete line for
 * length and UTF-8 and passes it to a handler. trim_trailing_space strips trailing white space
 * from such a line, and TextCollector stores lines in anonymous mapped blocks and joins them once
 * in take. After one line fails the checks, PipeLines ignores every later chunk.
 */
#include "runner/output_lines.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "support/utf8.h"

namespace vorl::runner {

namespace {

constexpr std::size_t PAGE_BYTES = 4096;
constexpr std::size_t HUGE_PAGE_BYTES = 2 << 20;
constexpr std::size_t FIRST_BLOCK_BYTES = 64 << 10;
constexpr std::size_t LARGEST_BLOCK_BYTES = 8 << 20;

// Tests eight bytes per step by masking the high bit of each byte in a 64-bit word; memcpy avoids
// an unaligned load. The second loop checks the at most seven remaining bytes.
bool all_ascii(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) {
            return false;
        }
    }
    for (; i < n; ++i) {
        if (p[i] & 0x80) {
            return false;
        }
    }
    return true;
}

bool is_unicode_space(char32_t c) {
    if (c < 0x80) {
        // Below 0x80 the spaces are the blank, tab through carriage return, and the four separator
        // controls 0x1c to 0x1f.
        return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
    }
    return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
           c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    // Most output is plain ASCII, which is checked a word at a time.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return all_ascii(p, text.size()) || utf8::valid(text);
}

std::string_view trim_trailing_space(std::string_view line) {
    while (!line.empty()) {
        auto last = static_cast<unsigned char>(line.back());
        if (last < 0x80) {
            if (!is_unicode_space(last)) {
                break;
            }
            line.remove_suffix(1);
            continue;
        }
        // Step back to the lead byte of the last character and decode it.
        std::size_t start = line.size() - 1;
        // Walks back over continuation bytes (10xxxxxx), at most three of them, so the start of a
        // character of up to four bytes is found. For a line ending in E3 80 80, start moves back
        // two and lead is E3.
        while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xc0) == 0x80 &&
               line.size() - start < 4) {
            --start;
        }
        auto lead = static_cast<unsigned char>(line[start]);
        std::size_t length = line.size() - start;
        char32_t code = 0;
        // Only two- and three-byte forms are decoded; a length that does not fit its lead stops
        // trimming. Worked example: E3 80 80 gives code 3, then 0xC0, then 0x3000, an ideographic
        // space, so three bytes are removed.
        if (length == 2 && (lead & 0xe0) == 0xc0) {
            code = lead & 0x1f;
        } else if (length == 3 && (lead & 0xf0) == 0xe0) {
            code = lead & 0x0f;
        } else {
            break;  // four-byte characters hold no spaces
        }
        for (std::size_t k = start + 1; k < line.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(line[k]) & 0x3f);
        }
        if (!is_unicode_space(code)) {
            break;
        }
        line.remove_suffix(length);
    }
    return line;
}

TextCollector::~TextCollector() {
    for (const Block& block : m_blocks) {
        munmap(block.data, block.capacity);
    }
}

void TextCollector::add_block(std::size_t needed) {
    // Small outputs (most commands) take one small block; large ones grow
    // to blocks big enough for huge pages, which cut the page faults.
    std::size_t capacity = m_next_capacity == 0 ? FIRST_BLOCK_BYTES : m_next_capacity;
    m_next_capacity = std::min(capacity * 2, LARGEST_BLOCK_BYTES);
    // A need larger than the planned block gets a block rounded up to whole 4096-byte pages. For
    // example, a need of 100000 bytes gives 102400 bytes (25 pages).
    capacity = std::max(capacity, (needed + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES);
    void* data =
        mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // Only blocks of at least 8 MiB get the huge-page advice. Its result is not checked, so a
    // refusal simply leaves normal pages.
    if (capacity >= LARGEST_BLOCK_BYTES) {
        madvise(data, capacity, MADV_HUGEPAGE);
    }
    m_blocks.push_back({static_cast<char*>(data), 0, capacity});
}

void TextCollector::add_line(std::string_view line) {
    // The separating line feed counts toward the space needed, so a line and its separator always
    // land in the same block and no line is split across blocks.
    std::size_t needed = line.size() + (m_first ? 0 : 1);
    if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().size < needed) {
        add_block(needed);
    }
    Block& block = m_blocks.back();
    if (!m_first) {
        block.data[block.size++] = '\n';
    }
    std::memcpy(block.data + block.size, line.data(), line.size());
    block.size += line.size();
    m_first = false;
}

// The total is known before copying, so reserve makes one allocation and each block is unmapped
// right after its bytes are appended. Afterwards the collector is empty and starts again from the
// first-block size.
std::string TextCollector::take() {
    std::size_t total = 0;
    for (const Block& block : m_blocks) {
        total += block.size;
    }
    std::string text;
    text.reserve(total);
    if (total >= 2 * HUGE_PAGE_BYTES) {
        // Advise huge pages for the joined text too (whole huge pages inside
        // the allocation only); the copy then faults a few hundred times
        // instead of once per page.
        auto begin = reinterpret_cast<std::uintptr_t>(text.data());
        // first rounds the buffer start up and last rounds its end down to 2 MiB boundaries. A 5
        // MiB buffer at 0x1100000 gives 0x1200000 to 0x1600000, which is two huge pages.
        std::uintptr_t first = (begin + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
        std::uintptr_t last = (begin + total) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
        if (last > first) {
            madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        }
    }
    for (const Block& block : m_blocks) {
        text.append(block.data, block.size);
        munmap(block.data, block.capacity);
    }
    m_blocks.clear();
    m_next_capacity = 0;
    m_first = true;
    return text;
}

// A chunk may hold several lines or only part of one. Lines wholly inside the chunk go to accept
// straight from it; only a tail without a line feed is copied into m_partial, to be completed by a
// later chunk.
void PipeLines::feed(std::string_view chunk) {
    if (!m_collecting) {
        return;
    }
    while (!chunk.empty()) {
        std::size_t end = chunk.find('\n');
        if (end == std::string_view::npos) {
            // The unfinished tail stays bounded: once it alone would exceed MAX_LINE_BYTES, the
            // line can only be too long, so collection stops instead of buffering more.
            if (m_partial.size() + chunk.size() > MAX_LINE_BYTES) {
                stop();
            } else {
                m_partial.append(chunk);
            }
            return;
        }
        std::string_view piece = chunk.substr(0, end + 1);
        chunk.remove_prefix(end + 1);
        if (m_partial.empty()) {
            accept(piece);
        } else {
            m_partial.append(piece);
            accept(m_partial);
            m_partial.clear();
        }
        // accept may have stopped collection partway through the chunk; the rest of the chunk is
        // then dropped.
        if (!m_collecting) {
            return;
        }
    }
}

void PipeLines::finish() {
    if (m_collecting && !m_partial.empty()) {
        accept(m_partial);
    }
    // Swapping with an empty string frees m_partial's buffer, which may have grown to about 2 MiB,
    // rather than only clearing its contents.
    std::string().swap(m_partial);
}

void PipeLines::accept(std::string_view line) {
    // The line feed is left out of the length limit, but it is part of the UTF-8 check and of what
    // the handler receives.
    std::size_t content = line.size() - (line.ends_with('\n') ? 1 : 0);
    if (content > MAX_LINE_BYTES || !is_valid_utf8(line)) {
        stop();
        return;
    }
    m_handler(line);
}

void PipeLines::stop() {
    m_collecting = false;
    std::string().swap(m_partial);
}

}  // namespace vorl::runner
