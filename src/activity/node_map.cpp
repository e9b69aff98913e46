/*
 * Builds a NodeMap of workflow nodes keyed by id from a workflow's status, taken either from its
 * parsed `nodes` mapping or from `compressedNodes` (base64 of gzip'd JSON). The compressed form is
 * scanned by a streaming reader that builds no Value. Node texts are string_views into text the
 * NodeMap itself owns (the source JSON, the inflated bytes, or strings it holds), so a view is
 * valid only while its map lives. workflow_node_map chooses the source and reports failures as
 * text, marking `absent` when the status has no node data. NodeIndex then looks ids up across
 * successive maps by open addressing, with later duplicate ids winning.
 */
#include "activity/node_map.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/base64.h"

namespace vorl {

namespace {

// Returns null for a value that is not a mapping or lacks the key, so callers can chain lookups
// through values of any kind.
const Value* member(const Value& map, std::string_view key) {
    if (!map.is_object()) {
        return nullptr;
    }
    auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
}

// Only string values count; a number or null in the field gives nullopt. The text is copied into
// the map, so the view lives as long as the map.
std::optional<std::string_view> text_of(const Value& node, std::string_view field, NodeMap& map) {
    const Value* value = member(node, field);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return map.hold(value->get<std::string>());
}

// A reader of JSON text that keeps only what the monitor needs of a node map
// and passes over everything else without building it. It reads the whole
// JSON grammar, so text that is not JSON is refused as a whole. The texts it
// finds point into the JSON text, which the map keeps; only a string with
// escapes is decoded into a text of its own.
class NodeMapReader {
public:
    // Reads `source`, which `map` holds.
    NodeMapReader(NodeMap map, std::string_view source) : m_map(std::move(map)) {
        // Argo writes some 500 bytes and more per node: room for that many
        // nodes spares moving them while the map grows.
        m_map.reserve(source.size() / 512);
        // `m_p` is the cursor. `m_begin` is used only to give byte offsets in problem messages.
        m_p = source.data();
        m_begin = source.data();
        m_end = source.data() + source.size();
    }

    // The top level must be a mapping. Each member whose value is an object becomes a node; any
    // other value is checked, skipped and recorded as an id without a node. Text after the closing
    // brace fails: for "{} x" the cursor stops at byte 3.
    std::optional<NodeMap> read(std::string& problem) {
        skip_space();
        if (!consume('{')) {
            problem = at_end() ? "the node map is empty text" : "the node map is not a mapping";
            return std::nullopt;
        }
        skip_space();
        if (!consume('}')) {
            while (true) {
                std::string_view key;
                if (!string(&key) || !colon()) {
                    return failed(problem);
                }
                if (peek() == '{') {
                    // The node is appended before its members are read. On failure the whole map
                    // is dropped, so a half-read node is never seen.
                    if (!read_node(m_map.add_node(key))) {
                        return failed(problem);
                    }
                } else {
                    if (!skip_value()) {
                        return failed(problem);
                    }
                    // Kept without node: it overrides an earlier member of
                    // the same id.
                    m_map.add(key, std::nullopt);
                }
                skip_space();
                if (consume(',')) {
                    skip_space();
                    continue;
                }
                if (consume('}')) {
                    break;
                }
                return failed(problem);
            }
        }
        skip_space();
        if (!at_end()) {
            return failed(problem);
        }
        // The map leaves the reader here, so each reader serves one read.
        return std::move(m_map);
    }

private:
    std::optional<NodeMap> failed(std::string& problem) const {
        // The offset is where the cursor stopped, counted from the start of the source text.
        problem = fmt::format("the node map is not JSON (at byte {})", m_p - m_begin);
        return std::nullopt;
    }

    bool at_end() const { return m_p >= m_end; }
    // Returns '\0' at the end, which matches no expected token, so callers need no separate end
    // check.
    char peek() const { return at_end() ? '\0' : *m_p; }
    bool consume(char c) {
        if (peek() != c) {
            return false;
        }
        ++m_p;
        return true;
    }
    // Blanks come between most tokens, none or one at a time: this runs
    // some 300,000 times in a poll of 10,000 nodes, so it is inlined and a
    // byte above the blank is let go at once.
    [[gnu::always_inline]] void skip_space() {
        // The first test stops at once on any byte above the space. Of the bytes at or below it,
        // only the four JSON blanks are skipped.
        while (m_p < m_end && static_cast<unsigned char>(*m_p) <= ' ' &&
               (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) {
            ++m_p;
        }
    }
    [[gnu::always_inline]] bool colon() {
        skip_space();
        if (!consume(':')) {
            return false;
        }
        skip_space();
        return true;
    }

    // The end of the plain characters from m_p on: no quote, backslash or
    // control character. Most of a node map is the text of its strings, so
    // sixteen bytes (where the processor compares that many at once) or
    // eight are looked at together until a block holds one of those.
    const char* plain_end() const {
        const char* stop = m_p;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i last_control = _mm_set1_epi8(0x1F);
        while (m_end - stop >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stop));
            // A byte is a control character where min(byte, 0x1F) is the byte.
            const __m128i special = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes));
            // movemask sets bit i when byte i is special, so the lowest set bit is the first such
            // byte. For example, mask 0b100000 gives `stop + 5`.
            if (const int found = _mm_movemask_epi8(special); found != 0) {
                return stop + __builtin_ctz(static_cast<unsigned>(found));
            }
            stop += 16;
        }
#endif
        constexpr std::uint64_t ONES = 0x0101010101010101;
        constexpr std::uint64_t HIGHS = 0x8080808080808080;
        // A high bit set where a byte of `word` is below `bound` (at most
        // 0x80); the lowest such byte is exact, which is all that is asked.
        auto below = [](std::uint64_t word, std::uint64_t bound) {
            return (word - ONES * bound) & ~word & HIGHS;
        };
        while (m_end - stop >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, stop, sizeof word);
            // XOR with the repeated quote or backslash turns those bytes into zero, which "below
            // 1" detects; bytes under 0x20 are detected directly. A hit only ends the word loop,
            // and the byte loop below finds the exact position.
            if ((below(word ^ (ONES * '"'), 1) | below(word ^ (ONES * '\\'), 1) |
                 below(word, 0x20)) != 0) {
                break;
            }
            stop += 8;
        }
        // Covers the last fewer than eight bytes, and finds the exact special byte inside a word
        // that held one.
        while (stop < m_end && *stop != '"' && *stop != '\\' &&
               static_cast<unsigned char>(*stop) >= 0x20) {
            ++stop;
        }
        return stop;
    }

    // A string; its decoded text in `out` unless that is null. Most strings
    // have no escapes: their text is the JSON text itself, found here; the
    // rest are decoded apart.
    bool string(std::string_view* out) {
        if (!consume('"')) {
            return false;
        }
        const char* start = m_p;
        m_p = plain_end();
        // Fast path: the first special byte is the closing quote, so the view points straight into
        // the source and nothing is copied.
        if (m_p < m_end && *m_p == '"') [[likely]] {
            if (out != nullptr) {
                *out = std::string_view(start, static_cast<std::size_t>(m_p - start));
            }
            ++m_p;
            return true;
        }
        // The scan stopped at a backslash, a control character or the end of the text.
        return escaped_string(start, out);
    }

    // The rest of a string from m_p on, whose text began at `start`.
    [[gnu::noinline]] bool escaped_string(const char* start, std::string_view* out) {
        // The plain text already scanned is copied, then each escape and the plain run after it
        // are appended. With `out` null, only the grammar is checked and nothing is kept.
        std::string decoded(start, m_p);
        std::string* into = out != nullptr ? &decoded : nullptr;
        while (true) {
            // A raw control character inside a string is not JSON, and reaching the end means the
            // string is unterminated.
            if (at_end() || static_cast<unsigned char>(*m_p) < 0x20) {
                return false;
            }
            if (*m_p == '"') {
                ++m_p;
                if (out != nullptr) {
                    *out = m_map.hold(std::move(decoded));
                }
                return true;
            }
            if (!escape(into)) {
                return false;
            }
            const char* stop = plain_end();
            if (into != nullptr) {
                into->append(m_p, stop);
            }
            m_p = stop;
        }
    }

    bool hex4(unsigned& value) {
        // Exactly four hex digits are required; fewer remaining bytes or a non-hex digit fails.
        if (m_end - m_p < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *m_p++;
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    bool escape(std::string* out) {
        ++m_p;  // the backslash
        if (at_end()) {
            return false;
        }
        char c = *m_p++;
        char plain = 0;
        switch (c) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                unsigned code = 0;
                if (!hex4(code)) {
                    return false;
                }
                if (code >= 0xD800 && code <= 0xDBFF && m_end - m_p >= 6 && m_p[0] == '\\' &&
                    m_p[1] == 'u') {
                    const char* back = m_p;
                    m_p += 2;
                    unsigned low = 0;
                    if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        // If no low surrogate follows, the cursor goes back so the next escape is
                        // read on its own, and the high surrogate becomes U+FFFD below.
                        m_p = back;
                    }
                }
                if (code >= 0xD800 && code <= 0xDFFF) {
                    code = 0xFFFD;  // a lone surrogate
                }
                if (out != nullptr) {
                    append_utf8(*out, code);
                }
                return true;
            }
            // Any other escape letter makes the string invalid.
            default:
                return false;
        }
        if (out != nullptr) {
            out->push_back(plain);
        }
        return true;
    }

    // Code points reach at most 0x10FFFF through the surrogate pairs above. For example, 0xE9
    // gives 0xC3 0xA9.
    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // The word must match in full; "tru" at the end of the text fails without moving the cursor.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_p) < word.size() ||
            std::string_view(m_p, word.size()) != word) {
            return false;
        }
        m_p += word.size();
        return true;
    }

    // Checks JSON number grammar only and computes no value: an optional minus, then a lone 0 or
    // digits without a leading zero, then an optional fraction and exponent with at least one
    // digit each. "-" alone fails. "01" reads as 0 and leaves '1', which the caller then rejects.
    bool number() {
        const char* start = m_p;
        consume('-');
        if (peek() == '0') {
            ++m_p;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') {
                ++m_p;
            }
        } else {
            return false;
        }
        if (consume('.')) {
            if (!(peek() >= '0' && peek() <= '9')) {
                return false;
            }
            while (peek() >= '0' && peek() <= '9') {
                ++m_p;
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_p;
            if (peek() == '+' || peek() == '-') {
                ++m_p;
            }
            if (!(peek() >= '0' && peek() <= '9')) {
                return false;
            }
            while (peek() >= '0' && peek() <= '9') {
                ++m_p;
            }
        }
        return m_p > start;
    }

    // Passes over one value of any kind. Nesting is counted, not recursed
    // into, so no input can exhaust the stack.
    bool skip_value() {
        if (peek() == '"') {
            return string(nullptr);  // most values passed over are texts
        }
        // A stack of the '{' and '[' characters still open. For example, `[1,{"a":2}]` pushes '['
        // and then '{', and pops both at the closing brackets.
        std::vector<char> open;
        while (true) {
            skip_space();
            char c = peek();
            bool scalar_done = true;
            if (c == '{' || c == '[') {
                ++m_p;
                skip_space();
                // An empty container is a complete value at once and needs no stack entry.
                if (consume(c == '{' ? '}' : ']')) {
                    // empty: a complete value
                } else {
                    open.push_back(c);
                    // After an opening brace, a key and a colon must come before the first value.
                    if (c == '{' && !(string(nullptr) && colon())) {
                        return false;
                    }
                    continue;
                }
            } else if (c == '"') {
                if (!string(nullptr)) {
                    return false;
                }
            } else if (c == 't') {
                scalar_done = literal("true");
            } else if (c == 'f') {
                scalar_done = literal("false");
            } else if (c == 'n') {
                scalar_done = literal("null");
            } else {
                scalar_done = number();
            }
            if (!scalar_done) {
                return false;
            }
            // After a complete value: close containers or go on to the next member.
            while (true) {
                if (open.empty()) {
                    return true;
                }
                skip_space();
                if (consume(',')) {
                    skip_space();
                    // In an object a comma must be followed by the next key and colon; in an array
                    // the next value follows directly. A trailing comma then fails on the closing
                    // bracket.
                    if (open.back() == '{' && !(string(nullptr) && colon())) {
                        return false;
                    }
                    break;
                }
                // Without a comma, the innermost container must close here; the loop then checks
                // the one enclosing it.
                if (!consume(open.back() == '{' ? '}' : ']')) {
                    return false;
                }
                open.pop_back();
            }
        }
    }

    // A text value kept in `out`; any other value passed over (and `out` left empty).
    bool text_or_skip(std::optional<std::string_view>& out) {
        if (peek() == '"') {
            std::string_view text;
            if (!string(&text)) {
                return false;
            }
            out = text;
            return true;
        }
        // A value that is not text, such as a number or null, clears what an earlier member of the
        // same name set.
        out.reset();
        return skip_value();
    }

    // Calls `member(key)` for each member of an object; `member` reads the value.
    template <typename Member>
    bool object(Member member) {
        if (!consume('{')) {
            return false;
        }
        skip_space();
        if (consume('}')) {
            return true;
        }
        while (true) {
            std::string_view key;
            // A key is required after every comma, so `{"a":1,}` fails at the closing brace.
            if (!string(&key) || !colon() || !member(key)) {
                return false;
            }
            skip_space();
            if (consume(',')) {
                skip_space();
                continue;
            }
            return consume('}');
        }
    }

    // Clearing first makes a later `children` member replace an earlier one. Null leaves no
    // children and no malformed mark. A non-array value, or an element that is not text, sets
    // `children_malformed` while the rest is still read.
    bool read_children(WorkflowNode& node) {
        node.children.clear();
        node.children_malformed = false;
        if (peek() == 'n') {
            return literal("null");
        }
        if (peek() != '[') {
            node.children_malformed = true;
            return skip_value();
        }
        ++m_p;
        skip_space();
        if (consume(']')) {
            return true;
        }
        while (true) {
            skip_space();
            if (peek() == '"') {
                std::string_view child;
                if (!string(&child)) {
                    return false;
                }
                node.children.push_back(child);
            } else {
                node.children_malformed = true;
                if (!skip_value()) {
                    return false;
                }
            }
            skip_space();
            if (consume(',')) {
                continue;
            }
            return consume(']');
        }
    }

    // Of a member that stands twice the last counts, as in a parsed value:
    // a later `templateRef`, `outputs`, `artifacts` or `s3` replaces all that
    // the earlier one gave, even when it is of another kind.
    bool read_artifacts(WorkflowNode& node) {
        node.main_logs_key.reset();
        if (peek() != '[') {
            return skip_value();
        }
        ++m_p;
        skip_space();
        if (consume(']')) {
            return true;
        }
        bool found = false;
        while (true) {
            skip_space();
            if (peek() == '{') {
                std::optional<std::string_view> name;
                std::optional<std::string_view> key;
                // A `name` that is not text leaves `name` empty, so that artifact can never be the
                // main-logs one.
                bool ok = object([&](std::string_view field) {
                    if (field == "name") {
                        return text_or_skip(name);
                    }
                    if (field == "s3") {
                        // A second `s3` in the same artifact replaces the key the first one gave.
                        key.reset();
                        return peek() == '{' ? object([&](std::string_view inner) {
                            return inner == "key" ? text_or_skip(key) : skip_value();
                        })
                                             : skip_value();
                    }
                    return skip_value();
                });
                if (!ok) {
                    return false;
                }
                // Only the first artifact named main-logs counts. Its key stays nullopt when `s3`
                // or its `key` is missing or not text.
                if (!found && name == "main-logs") {
                    found = true;
                    node.main_logs_key = key;
                }
            } else if (!skip_value()) {
                return false;
            }
            skip_space();
            if (consume(',')) {
                continue;
            }
            return consume(']');
        }
    }

    using TextField = std::optional<std::string_view> WorkflowNode::*;

    // The text field of a node that a member fills, or null. Ten members
    // or so of each of 10,000 nodes come here every poll: the length picks
    // the one name to compare with.
    static TextField text_field(std::string_view key) {
        switch (key.size()) {
            case 2:
                return key == "id" ? &WorkflowNode::id : nullptr;
            case 4:
                return key == "name"   ? &WorkflowNode::name
                       : key == "type" ? &WorkflowNode::type
                                       : nullptr;
            case 5:
                return key == "phase" ? &WorkflowNode::phase : nullptr;
            case 9:
                return key == "startedAt" ? &WorkflowNode::started_at : nullptr;
            case 10:
                return key == "finishedAt" ? &WorkflowNode::finished_at : nullptr;
            case 11:
                return key == "displayName" ? &WorkflowNode::display_name : nullptr;
            case 12:
                return key == "templateName" ? &WorkflowNode::template_name : nullptr;
            default:
                return nullptr;
        }
    }

    bool read_node(WorkflowNode& node) {
        return object([&](std::string_view key) {
            if (const TextField field = text_field(key)) {
                // Fills the field through the member pointer; a value that is not text resets the
                // field.
                return text_or_skip(node.*field);
            }
            if (key == "children") {
                return read_children(node);
            }
            if (key == "templateRef") {
                // The reset makes a later `templateRef` that is not a mapping clear what an
                // earlier one set.
                node.template_ref.reset();
                if (peek() != '{') {
                    return skip_value();
                }
                return object([&](std::string_view field) {
                    return field == "template" ? text_or_skip(node.template_ref) : skip_value();
                });
            }
            if (key == "outputs") {
                // Any `outputs` member, even one without artifacts, drops the key an earlier one
                // gave.
                node.main_logs_key.reset();
                if (peek() != '{') {
                    return skip_value();
                }
                return object([&](std::string_view field) {
                    return field == "artifacts" ? read_artifacts(node) : skip_value();
                });
            }
            return skip_value();
        });
    }

    NodeMap m_map;
    const char* m_p = nullptr;
    const char* m_begin = nullptr;
    const char* m_end = nullptr;
};

}  // namespace

// Views into the source point at this stored string; texts() keeps it behind a pointer, so moving
// the map does not move it.
std::string_view NodeMap::hold_source(std::string text) {
    texts().source = std::move(text);
    return texts().source;
}

// Inflated bytes are kept as they are, so the reader's views point into them without a copy into a
// string.
std::string_view NodeMap::hold_source(std::unique_ptr<char[]> bytes, std::size_t size) {
    texts().bytes = std::move(bytes);
    return std::string_view(texts().bytes.get(), size);
}

std::string_view NodeMap::hold(std::string text) {
    return texts().held.emplace_back(std::move(text));
}

void NodeMap::add(std::string_view id, std::optional<WorkflowNode> node) {
    // Duplicate ids are all kept in order; NodeIndex lets the later one win.
    m_entries.emplace_back(id, std::move(node));
}

WorkflowNode& NodeMap::add_node(std::string_view id) {
    // Constructs an empty node inside the optional and returns it for the reader to fill.
    return *m_entries.emplace_back(id, std::in_place).second;
}

// Created on first use. Because the texts sit behind a unique_ptr, moving the NodeMap (as the
// reader's constructor and read do) leaves every view into them valid.
NodeMap::Texts& NodeMap::texts() {
    if (!m_texts) {
        m_texts = std::make_unique<Texts>();
    }
    return *m_texts;
}

// Takes the same fields as the reader does, from a parsed Value, copying each text into the map.
WorkflowNode node_from_value(const Value& node, NodeMap& map) {
    WorkflowNode out;
    out.id = text_of(node, "id", map);
    out.name = text_of(node, "name", map);
    out.display_name = text_of(node, "displayName", map);
    out.type = text_of(node, "type", map);
    out.template_name = text_of(node, "templateName", map);
    if (const Value* ref = member(node, "templateRef")) {
        out.template_ref = text_of(*ref, "template", map);
    }
    out.started_at = text_of(node, "startedAt", map);
    out.phase = text_of(node, "phase", map);
    out.finished_at = text_of(node, "finishedAt", map);
    if (const Value* children = member(node, "children"); children && !children->is_null()) {
        if (!children->is_array()) {
            out.children_malformed = true;
        } else {
            for (const Value& child : *children) {
                if (child.is_string()) {
                    out.children.push_back(map.hold(child.get<std::string>()));
                } else {
                    out.children_malformed = true;
                }
            }
        }
    }
    const Value* outputs = member(node, "outputs");
    const Value* artifacts = outputs == nullptr ? nullptr : member(*outputs, "artifacts");
    if (artifacts != nullptr && artifacts->is_array()) {
        for (const Value& artifact : *artifacts) {
            const Value* name = member(artifact, "name");
            if (name != nullptr && name->is_string() && *name == "main-logs") {
                if (const Value* s3 = member(artifact, "s3")) {
                    out.main_logs_key = text_of(*s3, "key", map);
                }
                // Ends the search at the first main-logs artifact, even when it has no `s3` and so
                // no key.
                break;
            }
        }
    }
    return out;
}

std::optional<NodeMap> node_map_from_value(const Value& nodes) {
    if (!nodes.is_object()) {
        return std::nullopt;
    }
    NodeMap map;
    map.reserve(nodes.size());
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        // The key is copied into the map, so the id view outlives `nodes`.
        std::string_view id = map.hold(it.key());
        if (it.value().is_object()) {
            map.add(id, node_from_value(it.value(), map));
        } else {
            map.add(id, std::nullopt);
        }
    }
    return map;
}

std::optional<NodeMap> node_map_from_json(std::string text, std::string& problem) {
    NodeMap map;
    // The text moves into the map before reading, so the reader's views point into text that the
    // resulting map owns.
    const std::string_view source = map.hold_source(std::move(text));
    return NodeMapReader(std::move(map), source).read(problem);
}

namespace {

// Inflated bytes in room that is not first filled with zeros: a node map
// inflates to megabytes every poll.
struct Inflated {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
};

std::optional<Inflated> inflate(std::string_view data, std::size_t limit, std::string& problem) {
    // The smallest gzip member: a 10-byte header, an empty block, the 8-byte trailer.
    if (data.size() < 18 || data[0] != '\x1f' || data[1] != '\x8b') {
        problem = "not gzip data";
        return std::nullopt;
    }
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!inflater) {
        problem = "cannot start inflating";
        return std::nullopt;
    }
    // The last four bytes give the inflated size of the last member (modulo
    // 4 GiB). It is the first guess at the room needed, where deflate can
    // expand that far (about 1032:1); else Argo's node maps shrink about
    // tenfold.
    const auto* tail = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    // Reads the gzip trailer's size field as little-endian. For example, tail bytes 0x00 0x10 0x00
    // 0x00 give 4096.
    const std::size_t stated = std::size_t{tail[0]} | std::size_t{tail[1]} << 8 |
                               std::size_t{tail[2]} << 16 | std::size_t{tail[3]} << 24;
    // A stated size above 1032 times the input cannot be right, so 12 times the input is used
    // instead. Either guess is raised to at least 4096 and capped at `limit`. For example, 100,000
    // input bytes stating 1,500,000 give 1,500,000 bytes of room.
    const std::size_t guess = stated <= data.size() * 1032 ? stated : data.size() * 12;
    std::size_t room = std::min(limit, std::max<std::size_t>(guess, 4096));
    std::unique_ptr<char[]> out(new char[room]);

    std::size_t read = 0;
    std::size_t produced = 0;
    // Each pass inflates one gzip member, so concatenated members are allowed; its output is
    // appended after the bytes produced so far.
    while (read < data.size()) {
        std::size_t member_in = 0;
        std::size_t member_out = 0;
        libdeflate_result status = libdeflate_gzip_decompress_ex(
            inflater.get(), data.data() + read, data.size() - read, out.get() + produced,
            room - produced, &member_in, &member_out);
        if (status == LIBDEFLATE_INSUFFICIENT_SPACE) {
            // Room already at the limit fails instead of doubling. For example, with limit 8 MiB
            // and room 8 MiB the output is refused.
            if (room >= limit) {
                problem = fmt::format("inflates to more than {} bytes", limit);
                return std::nullopt;
            }
            // The member is read again into the larger room.
            room = std::min(limit, room * 2);
            std::unique_ptr<char[]> larger(new char[room]);
            // Only the bytes of completed members are kept; the retried member is inflated again
            // from its start.
            std::memcpy(larger.get(), out.get(), produced);
            out = std::move(larger);
            continue;
        }
        if (status != LIBDEFLATE_SUCCESS) {
            // A failure in the first member means the data is not usable gzip at all; a later
            // failure points at trailing bytes.
            problem = read == 0 ? "not gzip data: corrupt or cut short"
                                : "the gzip member after the first is corrupt or cut short";
            return std::nullopt;
        }
        read += member_in;
        produced += member_out;
    }
    return Inflated{std::move(out), produced};
}

}  // namespace

std::optional<std::string> gunzip(std::string_view data, std::size_t limit, std::string& problem) {
    std::optional<Inflated> inflated = inflate(data, limit, problem);
    if (!inflated) {
        return std::nullopt;
    }
    return std::string(inflated->bytes.get(), inflated->size);
}

DecodedNodes decode_compressed_nodes(std::string_view encoded, std::size_t limit) {
    DecodedNodes result;
    // Line breaks and blanks may come with the text; the base64 alphabet has
    // none. Usually there are none, and the text is decoded as it stands.
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    std::string compact;
    std::string_view letters = encoded;
    // The text is copied only when it holds blanks; otherwise the input is decoded in place.
    if (std::any_of(encoded.begin(), encoded.end(), blank)) {
        compact.assign(encoded);
        compact.erase(std::remove_if(compact.begin(), compact.end(), blank), compact.end());
        letters = compact;
    }
    std::optional<std::string> packed = base64::decode(letters);
    if (!packed) {
        result.problem = "compressedNodes is not base64";
        return result;
    }
    std::string why;
    std::optional<Inflated> inflated = inflate(*packed, limit, why);
    if (!inflated) {
        result.problem = "compressedNodes " + why;
        return result;
    }
    NodeMap map;
    // The inflated buffer moves into the map and the reader scans it directly.
    const std::string_view source = map.hold_source(std::move(inflated->bytes), inflated->size);
    std::string problem;
    result.nodes = NodeMapReader(std::move(map), source).read(problem);
    if (!result.nodes) {
        result.problem = "compressedNodes: " + problem;
    }
    return result;
}

DecodedNodes workflow_node_map(const Value& workflow, std::size_t limit) {
    DecodedNodes result;
    const Value* status = member(workflow, "status");
    if (status == nullptr) {
        result.problem = "the workflow has no status";
        result.absent = true;
        return result;
    }
    const Value* compressed = member(*status, "compressedNodes");
    // `compressedNodes` wins over `nodes` whenever it is present and not null, even if `nodes` is
    // also there.
    if (compressed != nullptr && !compressed->is_null()) {
        if (!compressed->is_string()) {
            result.problem = "compressedNodes is not text";
            return result;
        }
        // The whole result comes from decoding. A decoding failure sets a problem but is not
        // marked absent here.
        result = decode_compressed_nodes(compressed->get_ref<const std::string&>(), limit);
    } else if (const Value* nodes = member(*status, "nodes"); nodes && !nodes->is_null()) {
        // A `nodes` value that is not a mapping gives no map and a problem, without the absent
        // mark.
        result.nodes = node_map_from_value(*nodes);
        if (!result.nodes) {
            result.problem = "the node map is not a mapping";
        }
    } else {
        result.problem = "the workflow has no nodes";
        result.absent = true;
    }
    return result;
}

namespace {

std::uint32_t hash_of(std::string_view id) {
    // Truncated to 32 bits. NodeIndex stores the hash in each slot, so most probes skip the string
    // comparison.
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
}

}  // namespace

// Linear probing over a power-of-two table. Returns the slot holding `id`, or the first empty slot
// where it would go. It needs a table that is not empty, and it ends because grow keeps the table
// at most half full.
std::size_t NodeIndex::slot_of(std::string_view id, std::uint32_t hash) const {
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& slot = m_slots[at];
        if (slot.number == EMPTY || (slot.hash == hash && m_keys[slot.number] == id)) {
            return at;
        }
    }
}

void NodeIndex::grow() {
    // The new table is twice as large and at least 64 slots; the swap leaves the old slots in
    // `old` for reinsertion.
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * m_slots.size()));
    old.swap(m_slots);
    const std::size_t mask = m_slots.size() - 1;
    for (const Slot& slot : old) {
        if (slot.number != EMPTY) {
            std::size_t at = slot.hash & mask;
            // The old slots hold no duplicates, so only a free slot is searched for, reusing the
            // stored hash.
            while (m_slots[at].number != EMPTY) {
                at = (at + 1) & mask;
            }
            m_slots[at] = slot;
        }
    }
}

// Node pointers are cleared but ids are not, so an id keeps its number across polls. An id missing
// from `nodes` then finds null. A new id gets the next number and is stored in `m_ids`, so lookups
// no longer depend on `nodes`.
void NodeIndex::point_at(const NodeMap& nodes) {
    std::fill(m_nodes.begin(), m_nodes.end(), nullptr);
    for (const auto& [id, node] : nodes) {
        const std::uint32_t hash = hash_of(id);
        std::size_t at = m_slots.empty() ? 0 : slot_of(id, hash);
        if (m_slots.empty() || m_slots[at].number == EMPTY) {
            // Grows before the table would be more than half full. The first id grows the empty
            // table to 64 slots; with 64 slots the 32nd id fits (2 × 32 = 64) and the 33rd grows
            // the table to 128.
            if (2 * (m_keys.size() + 1) > m_slots.size()) {
                grow();
                // The slot is found again, since growing moves every entry.
                at = slot_of(id, hash);
            }
            m_slots[at] = Slot{hash, static_cast<std::uint32_t>(m_keys.size())};
            m_keys.push_back(m_ids.emplace_back(id));
            m_nodes.push_back(nullptr);
        }
        // Later members win, as when a mapping is read.
        m_nodes[m_slots[at].number] = node ? &*node : nullptr;
    }
}

std::optional<std::size_t> NodeIndex::number(std::string_view id) const {
    // Before the first point_at there is no table, so every id is unknown.
    if (m_slots.empty()) {
        return std::nullopt;
    }
    const Slot& slot = m_slots[slot_of(id, hash_of(id))];
    return slot.number == EMPTY ? std::nullopt : std::optional<std::size_t>(slot.number);
}

const WorkflowNode* NodeIndex::find(std::string_view id) const {
    std::optional<std::size_t> found = number(id);
    // Null both for an unknown id and for an id whose latest entry has no node or that the last
    // map lacked.
    return found ? m_nodes[*found] : nullptr;
}

}  // namespace vorl
