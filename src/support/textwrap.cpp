#include "support/textwrap.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "support/utf8.h"

namespace vorl::textwrap {

namespace {

using Chunk = std::u32string;

// The white space that separates words: blank, tab and the line-end family.
bool is_separator(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// White space in the Unicode sense, as stripping and blank-chunk tests use it.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool all_space(const Chunk& chunk) {
    return std::all_of(chunk.begin(), chunk.end(), is_space);
}

// Unicode character classes for the hyphenation rules: word characters are
// letters, numbers and "_"; digits are decimal digits. ASCII is answered
// directly; other code points are asked of PCRE2's Unicode tables and
// remembered.
class UnicodeClass {
public:
    explicit UnicodeClass(const char* pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                               PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, nullptr);
        if (m_code == nullptr) {
            throw std::logic_error(fmt::format("bad character class pattern {}", pattern));
        }
    }
    UnicodeClass(const UnicodeClass&) = delete;
    UnicodeClass& operator=(const UnicodeClass&) = delete;

    bool contains(char32_t c) const {
        // Surrogates stand for bytes that were not UTF-8; they are in no class.
        if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
        const std::string bytes = utf8::encode(std::u32string_view(&c, 1));
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(m_code, nullptr);
        const int rc = pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(bytes.data()), bytes.size(),
                                   0, 0, data, nullptr);
        pcre2_match_data_free(data);
        return rc > 0;
    }

private:
    pcre2_code* m_code = nullptr;  // lives as long as the process
};

bool is_word(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }
    static const UnicodeClass word("[\\p{L}\\p{N}_]");
    thread_local std::unordered_map<char32_t, bool> cache;
    auto found = cache.find(c);
    if (found == cache.end()) {
        found = cache.emplace(c, word.contains(c)).first;
    }
    return found->second;
}

bool is_digit(char32_t c) {
    if (c < 0x80) {
        return c >= '0' && c <= '9';
    }
    static const UnicodeClass digit("\\p{Nd}");
    thread_local std::unordered_map<char32_t, bool> cache;
    auto found = cache.find(c);
    if (found == cache.end()) {
        found = cache.emplace(c, digit.contains(c)).first;
    }
    return found->second;
}

bool is_letter(char32_t c) {
    return is_word(c) && !is_digit(c);
}

// A character that may stand before an em-dash ("--") between words.
bool is_word_punct(char32_t c) {
    return is_word(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' ||
           c == '?';
}

Chunk expand_tabs(const Chunk& text, int tabsize) {
    Chunk result;
    result.reserve(text.size());
    long column = 0;
    for (char32_t c : text) {
        if (c == '\t') {
            if (tabsize > 0) {
                long blanks = tabsize - column % tabsize;
                result.append(static_cast<std::size_t>(blanks), U' ');
                column += blanks;
            }
        } else {
            result.push_back(c);
            column = (c == '\n' || c == '\r') ? 0 : column + 1;
        }
    }
    return result;
}

// Words and the runs of white space between them.
std::vector<Chunk> split_simple(const Chunk& text) {
    std::vector<Chunk> chunks;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const bool space = is_separator(text[pos]);
        std::size_t end = pos;
        while (end < text.size() && is_separator(text[end]) == space) {
            ++end;
        }
        chunks.emplace_back(text.substr(pos, end - pos));
        pos = end;
    }
    return chunks;
}

// Like split_simple, but a word is also cut after a hyphen that joins two
// words of letters ("goof-" "ball", not "-b" or "x-1"), and an em-dash
// ("--") between words is a chunk of its own.
std::vector<Chunk> split_at_hyphens(const Chunk& s) {
    const std::size_t n = s.size();
    const auto at = [&](std::size_t i) -> char32_t { return i < n ? s[i] : 0; };
    const auto letter_at = [&](std::size_t i) { return i < n && is_letter(s[i]); };
    // A run of two or more hyphens starting at `i` and followed by a word
    // character; returns the end of the run, or 0.
    const auto em_dash_at = [&](std::size_t i) -> std::size_t {
        std::size_t end = i;
        while (end < n && s[end] == '-') {
            ++end;
        }
        return (end - i >= 2 && end < n && is_word(s[end])) ? end : 0;
    };

    std::vector<Chunk> chunks;
    std::size_t pos = 0;
    while (pos < n) {
        std::size_t end = pos;
        if (is_separator(s[pos])) {
            while (end < n && is_separator(s[end])) {
                ++end;
            }
        } else if (s[pos] == '-' && pos > 0 && is_word_punct(s[pos - 1]) && em_dash_at(pos)) {
            end = em_dash_at(pos);
        } else {
            // The shortest word that ends before a joining hyphen (taking the
            // hyphen), before white space or the end, or before an em-dash.
            for (std::size_t q = pos + 1;; ++q) {
                if (at(q) == '-') {
                    const bool two_letters_before = q >= 2 && letter_at(q - 2) && letter_at(q - 1);
                    const bool letter_hyphen_letter_before =
                        q >= 3 && letter_at(q - 3) && at(q - 2) == '-' && letter_at(q - 1);
                    const bool letters_after =
                        letter_at(q + 1) &&
                        (letter_at(q + 2) || (at(q + 2) == '-' && letter_at(q + 3)));
                    if ((two_letters_before || letter_hyphen_letter_before) && letters_after) {
                        end = q + 1;
                        break;
                    }
                }
                if (q == n || is_separator(s[q])) {
                    end = q;
                    break;
                }
                if (is_word_punct(s[q - 1]) && em_dash_at(q)) {
                    end = q;
                    break;
                }
            }
        }
        chunks.emplace_back(s.substr(pos, end - pos));
        pos = end;
    }
    return chunks;
}

// "x." "x!" "x?", optionally followed by a quote, at the end of a chunk.
bool ends_sentence(const Chunk& chunk) {
    std::size_t n = chunk.size();
    if (n > 0 && (chunk[n - 1] == '"' || chunk[n - 1] == '\'')) {
        --n;
    }
    return n >= 2 && (chunk[n - 1] == '.' || chunk[n - 1] == '!' || chunk[n - 1] == '?') &&
           chunk[n - 2] >= 'a' && chunk[n - 2] <= 'z';
}

// Puts (part of) the over-long word at the end of `chunks` on the current line.
void handle_long_word(std::vector<Chunk>& chunks, std::vector<Chunk>& line, std::size_t line_len,
                      long width, const Options& options) {
    const std::size_t space_left = width < 1 ? 1 : static_cast<std::size_t>(width) - line_len;
    if (options.break_long_words) {
        std::size_t end = space_left;
        Chunk& chunk = chunks.back();
        if (options.break_on_hyphens && chunk.size() > space_left) {
            // Break after the last hyphen that fits, if a non-hyphen precedes it.
            std::size_t hyphen = chunk.rfind(U'-', space_left == 0 ? 0 : space_left - 1);
            if (hyphen != Chunk::npos && hyphen >= space_left) {
                hyphen = Chunk::npos;
            }
            if (hyphen != Chunk::npos && hyphen > 0 &&
                std::any_of(chunk.begin(), chunk.begin() + static_cast<long>(hyphen),
                            [](char32_t c) { return c != '-'; })) {
                end = hyphen + 1;
            }
        }
        end = std::min(end, chunk.size());
        line.push_back(chunk.substr(0, end));
        chunk.erase(0, end);
        // Only a width below one (an indent as wide as the line) can use a
        // chunk up. Left in place, the empty chunk would be "placed" on every
        // following line without end.
        if (chunk.empty()) {
            chunks.pop_back();
        }
    } else if (line.empty()) {
        line.push_back(std::move(chunks.back()));
        chunks.pop_back();
    }
}

std::size_t total_length(const std::vector<Chunk>& line) {
    std::size_t length = 0;
    for (const Chunk& chunk : line) {
        length += chunk.size();
    }
    return length;
}

}  // namespace

bool is_word_char(char32_t c) {
    return is_word(c);
}

bool is_decimal_digit(char32_t c) {
    return is_digit(c);
}

std::vector<std::string> wrap(std::string_view text, const Options& options) {
    if (options.width <= 0) {
        throw std::invalid_argument(fmt::format("invalid width {} (must be > 0)", options.width));
    }
    Chunk munged = utf8::decode(text);
    if (options.expand_tabs) {
        munged = expand_tabs(munged, options.tabsize);
    }
    if (options.replace_whitespace) {
        std::replace_if(munged.begin(), munged.end(), is_separator, U' ');
    }
    std::vector<Chunk> chunks =
        options.break_on_hyphens ? split_at_hyphens(munged) : split_simple(munged);
    if (options.fix_sentence_endings) {
        for (std::size_t i = 0; i + 1 < chunks.size();) {
            if (chunks[i + 1] == U" " && ends_sentence(chunks[i])) {
                chunks[i + 1] = U"  ";
                i += 2;
            } else {
                ++i;
            }
        }
    }

    const std::size_t initial_len = utf8::length(options.initial_indent);
    const std::size_t subsequent_len = utf8::length(options.subsequent_indent);
    std::vector<std::string> lines;
    std::reverse(chunks.begin(), chunks.end());  // take from the back
    while (!chunks.empty()) {
        const bool first = lines.empty();
        const long width = static_cast<long>(options.width) -
                           static_cast<long>(first ? initial_len : subsequent_len);
        if (options.drop_whitespace && !first && all_space(chunks.back())) {
            chunks.pop_back();
        }
        std::vector<Chunk> line;
        std::size_t line_len = 0;
        while (!chunks.empty() && static_cast<long>(line_len + chunks.back().size()) <= width) {
            line_len += chunks.back().size();
            line.push_back(std::move(chunks.back()));
            chunks.pop_back();
        }
        if (!chunks.empty() && static_cast<long>(chunks.back().size()) > width) {
            handle_long_word(chunks, line, line_len, width, options);
            line_len = total_length(line);
        }
        if (options.drop_whitespace && !line.empty() && all_space(line.back())) {
            line_len -= line.back().size();
            line.pop_back();
        }
        if (!line.empty()) {
            std::string out = first ? options.initial_indent : options.subsequent_indent;
            for (const Chunk& chunk : line) {
                out += utf8::encode(chunk);
            }
            lines.push_back(std::move(out));
        }
    }
    return lines;
}

std::string fill(std::string_view text, const Options& options) {
    std::string result;
    for (const std::string& line : wrap(text, options)) {
        result += line;
        result += '\n';
    }
    if (!result.empty()) {
        result.pop_back();
    }
    return result;
}

std::string dedent(std::string_view text) {
    // Lines, with lines of only blanks and tabs emptied.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty() && line.find_first_not_of(" \t") == std::string_view::npos) {
            line = {};
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    // The margin is the longest common prefix of the indentation of the
    // lines that hold something.
    std::optional<std::string_view> margin;
    for (std::string_view line : lines) {
        if (line.empty()) {
            continue;
        }
        std::string_view indent = line.substr(0, line.find_first_not_of(" \t"));
        if (!margin) {
            margin = indent;
            continue;
        }
        std::size_t common = 0;
        while (common < margin->size() && common < indent.size() &&
               (*margin)[common] == indent[common]) {
            ++common;
        }
        margin = margin->substr(0, common);
    }
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (margin && line.starts_with(*margin)) {
            line.remove_prefix(margin->size());
        }
        if (i > 0) {
            result += '\n';
        }
        result += line;
    }
    return result;
}

std::string strip(std::string_view text) {
    const Chunk decoded = utf8::decode(text);
    std::size_t begin = 0;
    std::size_t end = decoded.size();
    while (begin < end && is_space(decoded[begin])) {
        ++begin;
    }
    while (end > begin && is_space(decoded[end - 1])) {
        --end;
    }
    return utf8::encode(std::u32string_view(decoded).substr(begin, end - begin));
}

}  // namespace vorl::textwrap
