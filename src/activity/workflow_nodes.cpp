#include "activity/workflow_nodes.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <unordered_set>

#include "logging/text_helpers.h"
#include "support/base64.h"

namespace vorl {

namespace {

const Value* member(const Value& map, std::string_view key) {
    if (!map.is_object()) {
        return nullptr;
    }
    auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
}

// The text without the characters of `set` at its end.
std::string_view trim_end(std::string_view text, std::string_view set) {
    std::size_t end = text.find_last_not_of(set);
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// The text without its last `-`-separated piece; empty without a `-`.
std::string_view without_last_piece(std::string_view text) {
    std::size_t dash = text.rfind('-');
    return dash == std::string_view::npos ? std::string_view{} : text.substr(0, dash);
}

std::optional<std::string> text_of(const Value& node, std::string_view field) {
    const Value* value = member(node, field);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// A reader of JSON text that keeps only what the monitor needs of a node map
// and passes over everything else without building it. It reads the whole
// JSON grammar, so text that is not JSON is refused as a whole.
class NodeMapReader {
public:
    explicit NodeMapReader(std::string_view text)
        : m_p(text.data()), m_begin(text.data()), m_end(text.data() + text.size()) {}

    std::optional<NodeMap> read(std::string& problem) {
        NodeMap nodes;
        skip_space();
        if (!consume('{')) {
            problem = at_end() ? "the node map is empty text" : "the node map is not a mapping";
            return std::nullopt;
        }
        skip_space();
        if (!consume('}')) {
            while (true) {
                std::string key;
                if (!string(&key) || !colon()) {
                    return failed(problem);
                }
                if (peek() == '{') {
                    WorkflowNode node;
                    if (!read_node(node)) {
                        return failed(problem);
                    }
                    nodes.emplace_back(std::move(key), std::move(node));
                } else {
                    if (!skip_value()) {
                        return failed(problem);
                    }
                    // A later member of the same id that is no mapping
                    // replaces the earlier node, as in a parsed value.
                    std::erase_if(nodes, [&key](const auto& entry) { return entry.first == key; });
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
        return nodes;
    }

private:
    std::optional<NodeMap> failed(std::string& problem) const {
        problem = fmt::format("the node map is not JSON (at byte {})", m_p - m_begin);
        return std::nullopt;
    }

    bool at_end() const { return m_p >= m_end; }
    char peek() const { return at_end() ? '\0' : *m_p; }
    bool consume(char c) {
        if (peek() != c) {
            return false;
        }
        ++m_p;
        return true;
    }
    void skip_space() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) {
            ++m_p;
        }
    }
    bool colon() {
        skip_space();
        if (!consume(':')) {
            return false;
        }
        skip_space();
        return true;
    }

    // A string; kept in `out` (decoded) unless that is null.
    bool string(std::string* out) {
        if (!consume('"')) {
            return false;
        }
        while (true) {
            const char* stop = m_p;
            while (stop < m_end && *stop != '"' && *stop != '\\' &&
                   static_cast<unsigned char>(*stop) >= 0x20) {
                ++stop;
            }
            if (out != nullptr) {
                out->append(m_p, stop);
            }
            m_p = stop;
            if (at_end() || static_cast<unsigned char>(*m_p) < 0x20) {
                return false;
            }
            if (*m_p == '"') {
                ++m_p;
                return true;
            }
            if (!escape(out)) {
                return false;
            }
        }
    }

    bool hex4(unsigned& value) {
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
            default:
                return false;
        }
        if (out != nullptr) {
            out->push_back(plain);
        }
        return true;
    }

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

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_p) < word.size() ||
            std::string_view(m_p, word.size()) != word) {
            return false;
        }
        m_p += word.size();
        return true;
    }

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
        std::vector<char> open;
        while (true) {
            skip_space();
            char c = peek();
            bool scalar_done = true;
            if (c == '{' || c == '[') {
                ++m_p;
                skip_space();
                if (consume(c == '{' ? '}' : ']')) {
                    // empty: a complete value
                } else {
                    open.push_back(c);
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
                    if (open.back() == '{' && !(string(nullptr) && colon())) {
                        return false;
                    }
                    break;
                }
                if (!consume(open.back() == '{' ? '}' : ']')) {
                    return false;
                }
                open.pop_back();
            }
        }
    }

    // A text value kept in `out`; any other value passed over (and `out` left empty).
    bool text_or_skip(std::optional<std::string>& out) {
        if (peek() == '"') {
            std::string text;
            if (!string(&text)) {
                return false;
            }
            out = std::move(text);
            return true;
        }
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
            std::string key;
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
                std::string child;
                if (!string(&child)) {
                    return false;
                }
                node.children.push_back(std::move(child));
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
                std::optional<std::string> name;
                std::optional<std::string> key;
                bool ok = object([&](const std::string& field) {
                    if (field == "name") {
                        return text_or_skip(name);
                    }
                    if (field == "s3") {
                        key.reset();
                        if (peek() != '{') {
                            return skip_value();
                        }
                        return object([&](const std::string& inner) {
                            return inner == "key" ? text_or_skip(key) : skip_value();
                        });
                    }
                    return skip_value();
                });
                if (!ok) {
                    return false;
                }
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

    bool read_node(WorkflowNode& node) {
        return object([&](const std::string& key) {
            if (key == "id") {
                return text_or_skip(node.id);
            }
            if (key == "name") {
                return text_or_skip(node.name);
            }
            if (key == "displayName") {
                return text_or_skip(node.display_name);
            }
            if (key == "type") {
                return text_or_skip(node.type);
            }
            if (key == "templateName") {
                return text_or_skip(node.template_name);
            }
            if (key == "startedAt") {
                return text_or_skip(node.started_at);
            }
            if (key == "phase") {
                return text_or_skip(node.phase);
            }
            if (key == "finishedAt") {
                return text_or_skip(node.finished_at);
            }
            if (key == "children") {
                return read_children(node);
            }
            // A member given twice counts as the last one, as in a parsed
            // value: what an earlier one set is dropped first.
            if (key == "templateRef") {
                node.template_ref.reset();
                if (peek() != '{') {
                    return skip_value();
                }
                return object([&](const std::string& field) {
                    return field == "template" ? text_or_skip(node.template_ref) : skip_value();
                });
            }
            if (key == "outputs") {
                node.main_logs_key.reset();
                if (peek() != '{') {
                    return skip_value();
                }
                return object([&](const std::string& field) {
                    return field == "artifacts" ? read_artifacts(node) : skip_value();
                });
            }
            return skip_value();
        });
    }

    const char* m_p;
    const char* m_begin;
    const char* m_end;
};

}  // namespace

WorkflowNode node_from_value(const Value& node) {
    WorkflowNode out;
    out.id = text_of(node, "id");
    out.name = text_of(node, "name");
    out.display_name = text_of(node, "displayName");
    out.type = text_of(node, "type");
    out.template_name = text_of(node, "templateName");
    if (const Value* ref = member(node, "templateRef")) {
        out.template_ref = text_of(*ref, "template");
    }
    out.started_at = text_of(node, "startedAt");
    out.phase = text_of(node, "phase");
    out.finished_at = text_of(node, "finishedAt");
    if (const Value* children = member(node, "children"); children && !children->is_null()) {
        if (!children->is_array()) {
            out.children_malformed = true;
        } else {
            for (const Value& child : *children) {
                if (child.is_string()) {
                    out.children.push_back(child.get<std::string>());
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
            if (text_of(artifact, "name") == "main-logs") {
                if (const Value* s3 = member(artifact, "s3")) {
                    out.main_logs_key = text_of(*s3, "key");
                }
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
        if (it.value().is_object()) {
            map.emplace_back(it.key(), node_from_value(it.value()));
        }
    }
    return map;
}

std::optional<NodeMap> node_map_from_json(std::string_view text, std::string& problem) {
    return NodeMapReader(text).read(problem);
}

std::optional<std::string> gunzip(std::string_view data, std::size_t limit, std::string& problem) {
    z_stream stream{};
    // 16 + 15: gzip framing only, the largest window.
    if (inflateInit2(&stream, 16 + 15) != Z_OK) {
        problem = "cannot start inflating";
        return std::nullopt;
    }
    struct End {
        z_stream* stream;
        ~End() { inflateEnd(stream); }
    } end{&stream};

    std::string out;
    // Argo's node maps shrink about tenfold; start near that and grow.
    out.resize(std::min(limit, std::max<std::size_t>(data.size() * 12, 4096)));
    std::size_t produced = 0;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    std::size_t input_left = data.size();
    while (true) {
        if (produced == out.size()) {
            if (out.size() >= limit) {
                problem = fmt::format("inflates to more than {} bytes", limit);
                return std::nullopt;
            }
            out.resize(std::min(limit, out.size() * 2));
        }
        // zlib counts in 32 bits: feed and drain in bounded steps.
        const uInt in_step = static_cast<uInt>(std::min<std::size_t>(input_left, 1u << 30));
        const uInt out_step =
            static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
        stream.avail_in = in_step;
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = out_step;
        int status = inflate(&stream, Z_NO_FLUSH);
        input_left -= in_step - stream.avail_in;
        produced += out_step - stream.avail_out;
        if (status == Z_STREAM_END) {
            if (input_left == 0) {
                break;
            }
            // Another gzip member follows.
            if (inflateReset(&stream) != Z_OK) {
                problem = "cannot read the next gzip member";
                return std::nullopt;
            }
            continue;
        }
        if (status == Z_BUF_ERROR && input_left == 0 && stream.avail_out != 0) {
            problem = "the gzip data ends early";
            return std::nullopt;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) {
            problem = fmt::format("not gzip data ({})", stream.msg != nullptr ? stream.msg : "?");
            return std::nullopt;
        }
    }
    out.resize(produced);
    return out;
}

DecodedNodes decode_compressed_nodes(std::string_view encoded, std::size_t limit) {
    DecodedNodes result;
    // Line breaks and blanks may come with the text; the base64 alphabet has none.
    std::string compact;
    compact.reserve(encoded.size());
    for (char c : encoded) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            compact.push_back(c);
        }
    }
    std::optional<std::string> packed = base64::decode(compact);
    if (!packed) {
        result.problem = "compressedNodes is not base64";
        return result;
    }
    std::string why;
    std::optional<std::string> text = gunzip(*packed, limit, why);
    if (!text) {
        result.problem = "compressedNodes " + why;
        return result;
    }
    std::string problem;
    result.nodes = node_map_from_json(*text, problem);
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
    if (compressed != nullptr && !compressed->is_null()) {
        if (!compressed->is_string()) {
            result.problem = "compressedNodes is not text";
            return result;
        }
        result = decode_compressed_nodes(compressed->get_ref<const std::string&>(), limit);
    } else if (const Value* nodes = member(*status, "nodes"); nodes && !nodes->is_null()) {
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

NodeIndex::NodeIndex(const NodeMap& nodes) {
    m_nodes.reserve(nodes.size());
    for (const auto& [id, node] : nodes) {
        // Later duplicates win, as when a mapping is read.
        m_nodes[std::string_view(id)] = &node;
    }
}

const WorkflowNode* NodeIndex::find(std::string_view id) const {
    auto found = m_nodes.find(id);
    return found == m_nodes.end() ? nullptr : found->second;
}

std::vector<std::string> sort_phases(const std::string& workflow, const Value& nodes) {
    std::optional<NodeMap> map = node_map_from_value(nodes);
    return sort_phases(workflow, NodeIndex(map ? *map : NodeMap{}));
}

std::vector<std::string> sort_phases(const std::string& workflow, const NodeIndex& index) {
    std::vector<std::string> order;
    std::unordered_set<std::string_view> visited;
    visited.reserve(index.size() + 1);
    // Pending ids, the next one last: children go on in reverse so that the
    // first child is taken first.
    std::vector<std::string_view> pending{workflow};
    while (!pending.empty()) {
        std::string_view id = pending.back();
        pending.pop_back();
        if (!visited.insert(id).second) {
            continue;
        }
        order.emplace_back(id);
        const WorkflowNode* node = index.find(id);
        if (node == nullptr) {
            continue;
        }
        if (node->children_malformed) {
            return {};
        }
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
            pending.emplace_back(*child);
        }
    }
    return order;
}

std::string generate_user_readable(std::string_view stage, std::string_view name,
                                   std::string_view display_name) {
    // The name split at its first two dots; the third part keeps any further dots.
    std::vector<std::string_view> parts;
    std::string_view rest = name;
    while (parts.size() < 2) {
        std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) {
            break;
        }
        parts.push_back(rest.substr(0, dot));
        rest.remove_prefix(dot + 1);
    }
    parts.push_back(rest);

    auto part = [&](std::size_t i) -> std::optional<std::string_view> {
        return i < parts.size() ? std::optional(parts[i]) : std::nullopt;
    };
    std::optional<std::string_view> label;
    if (stage == "process-media") {
        if (auto third = part(2)) {
            label = third->starts_with("extract-tar-file") ? *third : *part(1);
        }
    } else if (stage == "deliver-product" || stage == "update-fenric-config" ||
               stage == "deploy-product" || stage == "post-install-service-check" ||
               stage == "post-install-check") {
        if (auto second = part(1)) {
            label = without_last_piece(*second);
        }
    } else if (stage == "management-nodes-rollout" || stage == "managed-nodes-rollout") {
        if (auto third = part(2)) {
            label = trim_end(*third, "()0123456789");
        }
    } else if (stage == "pre-install-check") {
        if (auto second = part(1)) {
            label = second->ends_with(']') ? without_last_piece(*second)
                                           : trim_end(*second, "[]0123456789");
        }
    } else if (auto second = part(1)) {
        label = trim_end(*second, "[]0123456789");
    }
    return format_column(label ? *label : display_name);
}

std::optional<std::string> pod_name_of(const WorkflowNode& node) {
    if (!node.id) {
        return std::nullopt;
    }
    std::string_view id = *node.id;
    std::size_t dash = id.rfind('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view template_name;
    if (node.template_name && !node.template_name->empty()) {
        template_name = *node.template_name;
    } else if (node.template_ref) {
        template_name = *node.template_ref;
    }
    return fmt::format("{}-{}-{}", id.substr(0, dash), template_name, id.substr(dash + 1));
}

}  // namespace vorl
