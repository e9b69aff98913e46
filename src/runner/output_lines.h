#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Line handling for one output pipe of a command: bytes arrive in chunks of
// any size and leave as whole lines, copied, trimmed, collected and echoed as
// soon as each line is complete.
namespace vorl::runner {

// Longest line accepted, line feed not counted.
inline constexpr std::size_t MAX_LINE_BYTES = 2097152;

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), the same strictness as a standard UTF-8 decoder.
bool is_valid_utf8(std::string_view text);

// `line` without its trailing white space: every character a Unicode-aware
// strip would drop (line feed, carriage return, blank, tab, form feed, the
// other Unicode spaces). `line` must be valid UTF-8.
std::string_view trim_trailing_space(std::string_view line);

// Collected text as a list of blocks, joined once at the end. Building one
// growing string would hold the old and the new buffer at each doubling and
// copy the text again each time. The blocks are mapped memory of their own,
// returned to the system as soon as the join has copied them, so the peak
// stays near the size of the text itself.
class TextCollector {
public:
    TextCollector() = default;
    TextCollector(const TextCollector&) = delete;
    TextCollector& operator=(const TextCollector&) = delete;
    ~TextCollector();

    // Appends `line`, preceded by a line feed unless it is the first line.
    void add_line(std::string_view line);
    // Joins the blocks, releasing each as it is copied.
    std::string take();

private:
    struct Block {
        char* data;
        std::size_t size;
        std::size_t capacity;
    };
    void add_block(std::size_t needed);

    std::vector<Block> m_blocks;
    std::size_t m_next_capacity = 0;
    bool m_first = true;
};

// Receives the bytes of one pipe. A line longer than MAX_LINE_BYTES or one
// that is not valid UTF-8 ends the collection: that line and everything after
// it on this pipe is dropped (the caller still drains the pipe so the program
// never blocks on it).
class PipeLines {
public:
    // Called with each accepted line, line feed included when it had one.
    using LineHandler = std::function<void(std::string_view line)>;

    explicit PipeLines(LineHandler handler) : m_handler(std::move(handler)) {}

    void feed(std::string_view chunk);
    // End of the pipe: a last line without a line feed still counts.
    void finish();

    bool collecting() const { return m_collecting; }

private:
    void accept(std::string_view line);
    void stop();

    LineHandler m_handler;
    std::string m_partial;
    bool m_collecting = true;
};

}  // namespace vorl::runner
