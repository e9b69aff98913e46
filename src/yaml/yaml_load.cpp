// Reading YAML into Value: libyaml's event parser, our resolver for plain
// scalars, and a builder that keeps one frame per open collection.
//
// The builder collects a mapping's members in a plain vector and moves them
// into the object once the mapping ends. Inserting into an ordered_json
// member by member is several times slower on large documents: every insert
// checks the existing keys and a growing object copies its members, whose
// pairs are not nothrow-movable.

#include <fmt/format.h>
#include <yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "yaml/yaml.h"

namespace vorl::yaml {
namespace {

// Standard tags are written out in full by libyaml, such as this prefix followed by "int";
// standard_name strips the prefix to get the short name.
constexpr std::string_view YAML_TAG_PREFIX = "tag:yaml.org,2002:";
// Aliases are copies; this bounds what a small hostile document can expand to.
constexpr std::size_t MAX_ALIAS_NODES = 1'000'000;
// Deeper documents are refused: the code that walks the result recurses, and
// libyaml's scanner slows down with the square of the nesting depth.
constexpr std::size_t MAX_DEPTH = 1000;
// Mappings up to this size look for duplicate keys by scanning.
constexpr std::size_t LINEAR_KEY_SCAN = 16;

// Positions in ParseError messages; both line and column count from 1, while libyaml's marks count
// from 0.
struct Mark {
    std::size_t line = 0;  // 1-based
    std::size_t column = 0;
};

Mark to_mark(const yaml_mark_t& m) {
    return {m.line + 1, m.column + 1};
}

// libyaml's optional texts (tags, anchors) are NUL-terminated or null.
std::string_view c_text(const yaml_char_t* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// Returns the text after the standard prefix, or an empty view for any other tag. For example,
// "tag:yaml.org,2002:int" gives "int" and "!point" gives "".
std::string_view standard_name(std::string_view tag) {
    if (tag.substr(0, YAML_TAG_PREFIX.size()) == YAML_TAG_PREFIX) {
        return tag.substr(YAML_TAG_PREFIX.size());
    }
    return {};
}

// Counts v and all of its descendants by recursion. A scalar counts 1, and [1, [2, 3]] counts 1 +
// 1 + (1 + 1 + 1) = 5.
std::size_t count_nodes(const Value& v) {
    std::size_t n = 1;
    if (v.is_structured()) {
        for (const auto& child : v) {
            n += count_nodes(child);
        }
    }
    return n;
}

// One open collection.
struct Frame {
    // Chooses which of items (sequence) or members and merges (mapping) this frame fills.
    bool is_map = false;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    // Mappings named by `<<` keys, in the order their members are laid out
    // before the mapping's own members.
    std::vector<Value> merges;
    // Set between a mapping's key and its value; expecting_key reads it to tell whether the next
    // node is a key.
    bool have_key = false;
    // The pending key is a merge key, so add_value sends the value to merges instead of members.
    bool key_is_merge = false;
    std::string key;
    // Copied out of the start event because parse deletes each event before reading the next, long
    // before end_collection needs these.
    std::string anchor;
    std::string tag;
    Mark mark;
};

// What an anchor stands for. An alias used as a value copies value and is charged nodes toward
// MAX_ALIAS_NODES; an alias used as a key takes text.
struct Anchor {
    Value value;
    bool is_scalar = false;
    std::string text;  // a scalar's text, for use as a key
    std::size_t nodes = 1;
};

// Fed by parse in event order. start_collection opens a frame in m_stack, end_collection closes it
// and passes the built value to add_value, which files it under the enclosing frame or as the
// root.
class Builder {
public:
    explicit Builder(const LoadOptions& options) : m_options(options) {}

    [[noreturn]] void fail(Mark mark, std::string problem) const {
        throw ParseError(m_options.file_name, mark.line, mark.column, std::move(problem));
    }

    // Anchors are dropped per document, so an alias cannot name an anchor from an earlier
    // document; m_alias_nodes is kept, so its limit counts over the whole stream.
    void start_document() {
        m_anchors.clear();
        m_root.reset();
    }

    // If no node was added since start_document, the document reads as null.
    Value take_root() { return m_root ? std::move(*m_root) : Value(nullptr); }

    void scalar(const yaml_event_t& e) {
        const auto& s = e.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        std::string_view tag = c_text(s.tag);
        bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        Mark mark = to_mark(e.start_mark);
        std::string_view anchor = c_text(s.anchor);
        // In key position the scalar is not resolved: the raw text becomes the key, so the plain
        // key 1 is the string "1".
        if (expecting_key()) {
            bool is_merge = false;
            // `<<` is a merge key when plain or tagged "!"; a quoted "<<" with no tag is an
            // ordinary key.
            if (tag.empty() || tag == "!") {
                is_merge = (plain || !tag.empty()) && text == "<<";
            } else if (standard_name(tag) == "merge") {
                is_merge = true;
            } else {
                // Checked like a value (a bad or unknown tag is an error); the
                // key itself is the text.
                (void)tagged_scalar_value(tag, text, mark);
            }
            // Remembers both the resolved value and the text, so a later *a used as a value gives
            // the typed value and used as a key gives the text.
            if (!anchor.empty()) {
                remember(anchor, scalar_value(tag, text, plain, mark), true, text);
            }
            set_key(std::string(text), is_merge);
            return;
        }
        Value v = scalar_value(tag, text, plain, mark);
        if (!anchor.empty()) {
            remember(anchor, v, true, text);
        }
        add_value(std::move(v), mark);
    }

    void alias(const yaml_event_t& e) {
        std::string name(c_text(e.data.alias.anchor));
        Mark mark = to_mark(e.start_mark);
        auto it = m_anchors.find(name);
        // An alias may only name an anchor seen earlier in the same document.
        if (it == m_anchors.end()) {
            fail(mark, fmt::format("found undefined alias '{}'", name));
        }
        const Anchor& a = it->second;
        if (expecting_key()) {
            if (!a.is_scalar) {
                fail(mark, "a mapping key must be a scalar, but the alias names a collection");
            }
            set_key(a.text, false);
            return;
        }
        // An anchor of a three-item list is charged 4 nodes per use, so 250,000 uses reach the
        // limit exactly and the next one fails.
        m_alias_nodes += a.nodes;
        if (m_alias_nodes > MAX_ALIAS_NODES) {
            fail(mark, fmt::format("the document expands aliases to more than {} nodes",
                                   MAX_ALIAS_NODES));
        }
        add_value(Value(a.value), mark);
    }

    void start_collection(const yaml_event_t& e, bool is_map) {
        Mark mark = to_mark(e.start_mark);
        if (expecting_key()) {
            fail(mark, fmt::format("a mapping key must be a scalar, not a {}",
                                   is_map ? "mapping" : "sequence"));
        }
        // With m_depth at 1000 the 1001st nested collection is refused, so recursion over the
        // result stays bounded.
        if (m_depth >= MAX_DEPTH) {
            fail(mark, fmt::format("collections nested deeper than {} levels", MAX_DEPTH));
        }
        // Frames are reused, so their vectors keep the capacity they grew to.
        if (m_depth == m_stack.size()) {
            m_stack.emplace_back();
        }
        Frame& f = m_stack[m_depth++];
        // Every field that the previous use of a reused frame set must be reset here; a stale
        // have_key would misplace the first key.
        f.items.clear();
        f.members.clear();
        f.merges.clear();
        f.have_key = false;
        f.is_map = is_map;
        f.mark = mark;
        const yaml_char_t* anchor =
            is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        const yaml_char_t* tag = is_map ? e.data.mapping_start.tag : e.data.sequence_start.tag;
        f.anchor = c_text(anchor);
        f.tag = c_text(tag);
    }

    void end_collection() {
        // The frame stays in m_stack with its capacity; only m_depth drops.
        Frame& f = m_stack[--m_depth];
        Value v = f.is_map ? build_mapping(f) : build_sequence(f);
        std::string_view standard = standard_name(f.tag);
        // Untagged, "!" and the standard map or seq tags leave the node as built; any other tag
        // goes to handle_tag, which may replace the node or fail.
        bool plain_tag =
            f.tag.empty() || f.tag == "!" || (f.is_map ? standard == "map" : standard == "seq");
        if (!plain_tag) {
            v = handle_tag(f.tag, v, f.mark);
        }
        // The anchor is remembered after tag handling, so aliases copy the handled value.
        if (!f.anchor.empty()) {
            remember(f.anchor, v, false, {});
        }
        add_value(std::move(v), f.mark);
    }

private:
    bool expecting_key() const {
        return m_depth > 0 && m_stack[m_depth - 1].is_map && !m_stack[m_depth - 1].have_key;
    }

    void set_key(std::string key, bool is_merge) {
        Frame& f = m_stack[m_depth - 1];
        f.key = std::move(key);
        f.key_is_merge = is_merge;
        f.have_key = true;
    }

    // A repeated anchor name overwrites the earlier entry, so later aliases take the newest node.
    void remember(std::string_view name, const Value& v, bool is_scalar, std::string_view text) {
        Anchor& a = m_anchors[std::string(name)];
        a.value = v;
        a.is_scalar = is_scalar;
        a.text = text;
        a.nodes = is_scalar ? 1 : count_nodes(v);
    }

    void add_value(Value&& v, Mark mark) {
        // With no open frame the value is the document's root.
        if (m_depth == 0) {
            m_root = std::move(v);
            return;
        }
        Frame& f = m_stack[m_depth - 1];
        if (!f.is_map) {
            f.items.push_back(std::move(v));
            return;
        }
        // The value completes the pair, so the next node in this mapping is a key again.
        f.have_key = false;
        if (!f.key_is_merge) {
            // Duplicate keys are kept here; build_mapping settles them.
            f.members.emplace_back(std::move(f.key), std::move(v));
            return;
        }
        if (v.is_object() && !as_tagged_scalar(v)) {
            f.merges.push_back(std::move(v));
        } else if (v.is_array()) {
            // Of several merged mappings the earlier wins: lay them out last
            // first, so that the later copy of a key (which wins) is theirs.
            for (auto it = v.rbegin(); it != v.rend(); ++it) {
                if (!it->is_object() || as_tagged_scalar(*it)) {
                    fail(mark, "expected a mapping for merging, but found something else");
                }
                f.merges.push_back(std::move(*it));
            }
        } else {
            fail(mark, "expected a mapping or list of mappings for merging");
        }
    }

    // Moves the collected items into a freshly reserved array; clearing f.items keeps its capacity
    // for reuse.
    static Value build_sequence(Frame& f) {
        Value v = Value::array();
        auto& array = *v.get_ptr<Value::array_t*>();
        array.reserve(f.items.size());
        for (Value& item : f.items) {
            array.push_back(std::move(item));
        }
        f.items.clear();
        return v;
    }

    // Members of merged mappings come first, then the mapping's own; a key
    // keeps its first position and takes its last value.
    static Value build_mapping(Frame& f) {
        // An upper bound that counts duplicates too, so reserving it is enough for object never to
        // reallocate.
        std::size_t total = f.members.size();
        for (const Value& m : f.merges) {
            total += m.size();
        }
        Value::object_t object;
        object.reserve(total);
        std::unordered_map<std::string_view, std::size_t> index;
        // More than 16 members in total switch from a linear scan to a hash of views into object's
        // keys.
        bool use_index = total > LINEAR_KEY_SCAN;
        if (use_index) {
            index.reserve(total);
        }
        auto add = [&](std::string&& key, Value&& value) {
            if (use_index) {
                auto found = index.find(key);
                if (found != index.end()) {
                    (object.begin() + std::ptrdiff_t(found->second))->second = std::move(value);
                    return;
                }
                object.emplace_back(std::move(key), std::move(value));
                // Stable: the object never reallocates (reserved above).
                index.emplace(object.back().first, object.size() - 1);
                return;
            }
            for (auto& member : object) {
                if (member.first == key) {
                    member.second = std::move(value);
                    return;
                }
            }
            object.emplace_back(std::move(key), std::move(value));
        };
        // For example, merges [{a: 1, b: 2}] and own members b: 3, c: 4 give {a: 1, b: 3, c: 4},
        // with b keeping the merged position and taking the own value.
        for (Value& m : f.merges) {
            auto& merged = *m.get_ptr<Value::object_t*>();
            for (auto& member : merged) {
                // Merged keys are copied because the object's members hold const keys; the values
                // are moved.
                add(std::string(member.first), std::move(member.second));
            }
        }
        for (auto& member : f.members) {
            add(std::move(member.first), std::move(member.second));
        }
        f.members.clear();
        f.merges.clear();
        Value v = Value::object();
        *v.get_ptr<Value::object_t*>() = std::move(object);
        return v;
    }

    // Untagged plain text goes through the resolver, and quoted text stays a string: `1` goes to
    // plain_scalar_value, while "1" is the string "1".
    Value scalar_value(std::string_view tag, std::string_view text, bool plain, Mark mark) {
        if (tag.empty()) {
            return plain ? plain_scalar_value(text) : Value(std::string(text));
        }
        if (tag == "!") {
            // The reference loader types a scalar with the non-specific tag
            // as if it were plain, even when quoted.
            return plain_scalar_value(text);
        }
        return tagged_scalar_value(tag, text, mark);
    }

    Value tagged_scalar_value(std::string_view tag, std::string_view text, Mark mark) {
        std::string_view name = standard_name(tag);
        // These standard tags keep the text as a string without checking it.
        if (name == "str" || name == "timestamp" || name == "value" || name == "merge") {
            return Value(std::string(text));
        }
        if (name == "null") {
            return Value(nullptr);
        }
        if (name == "bool") {
            // The check is case-insensitive for ASCII only: "Yes" and "ON" give true, and "y" is
            // refused.
            std::string lower(text);
            for (char& c : lower) {
                c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            }
            if (lower == "yes" || lower == "true" || lower == "on") {
                return Value(true);
            }
            if (lower == "no" || lower == "false" || lower == "off") {
                return Value(false);
            }
            fail(mark, fmt::format("cannot read '{}' as a boolean", text));
        }
        if (name == "int") {
            // The text must resolve as Int; the is_number check below also refuses a resolved
            // value that is not a number.
            Value v = resolve(text) == ScalarType::Int ? plain_scalar_value(text) : Value();
            if (!v.is_number()) {
                fail(mark, fmt::format("cannot read '{}' as an integer", text));
            }
            return v;
        }
        if (name == "float") {
            ScalarType type = resolve(text);
            // Integer text is accepted too and converted, so `!!float 3` gives 3.0.
            Value v = type == ScalarType::Float || type == ScalarType::Int
                          ? plain_scalar_value(text)
                          : Value();
            if (!v.is_number()) {
                fail(mark, fmt::format("cannot read '{}' as a float", text));
            }
            return Value(v.get<double>());
        }
        // Unknown standard names and non-standard tags reach the handler with the text as a string
        // node.
        return handle_tag(tag, Value(std::string(text)), mark);
    }

    // Without a handler, or when it returns nullopt, the tag is an error.
    Value handle_tag(std::string_view tag, const Value& node, Mark mark) {
        if (m_options.tag_handler) {
            if (std::optional<Value> v = m_options.tag_handler(tag, node)) {
                return std::move(*v);
            }
        }
        fail(mark, fmt::format("unknown tag '{}'", tag));
    }

    // Held by reference, so the LoadOptions must outlive the Builder; parse passes the caller's
    // options.
    const LoadOptions& m_options;
    std::vector<Frame> m_stack;
    std::size_t m_depth = 0;  // frames in use
    std::unordered_map<std::string, Anchor> m_anchors;
    std::optional<Value> m_root;
    std::size_t m_alias_nodes = 0;
};

struct Parser {
    yaml_parser_t parser;
    Parser() {
        // A failed initialisation is reported as an allocation failure.
        if (!yaml_parser_initialize(&parser)) {
            throw std::bad_alloc();
        }
    }
    ~Parser() { yaml_parser_delete(&parser); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

// The live flag makes sure yaml_event_delete runs only on an event that yaml_parser_parse filled,
// and only once.
struct Event {
    yaml_event_t event{};
    bool live = false;
    ~Event() { reset(); }
    void reset() {
        if (live) {
            yaml_event_delete(&event);
            live = false;
        }
    }
};

[[noreturn]] void parser_error(const yaml_parser_t& p, std::string_view text,
                               const LoadOptions& options) {
    std::string problem = p.problem ? p.problem : "cannot parse the document";
    Mark mark = to_mark(p.problem_mark);
    // Reader and memory errors carry a byte offset instead of a usable mark, so the position is
    // recomputed from the text.
    if (p.error == YAML_READER_ERROR || p.error == YAML_MEMORY_ERROR) {
        // Reader errors carry a byte offset, not a mark.
        if (p.error == YAML_READER_ERROR && p.problem_value != -1) {
            // For example, a bad byte 255 adds " (byte 0xFF)".
            problem += fmt::format(" (byte 0x{:02X})", p.problem_value);
        }
        std::size_t offset = std::min(p.problem_offset, text.size());
        mark = {1, 1};
        for (std::size_t i = 0; i < offset; ++i) {
            if (text[i] == '\n') {
                ++mark.line;
                mark.column = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++mark.column;
            }
        }
    } else if (p.context) {
        Mark context = to_mark(p.context_mark);
        // The context names where libyaml was when the problem was found, at its own position.
        problem +=
            fmt::format(" ({} at line {}, column {})", p.context, context.line, context.column);
    }
    throw ParseError(options.file_name, mark.line, mark.column, std::move(problem));
}

std::vector<Value> parse(std::string_view text, const LoadOptions& options, bool single) {
    Parser p;
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    Builder builder(options);
    std::vector<Value> documents;
    Event e;
    for (;;) {
        // The previous event is freed first, so the Builder must copy any event text it keeps.
        e.reset();
        if (!yaml_parser_parse(&p.parser, &e.event)) {
            parser_error(p.parser, text, options);
        }
        e.live = true;
        switch (e.event.type) {
            case YAML_STREAM_END_EVENT:
                return documents;
            case YAML_DOCUMENT_START_EVENT:
                // A second document start fails in single mode; the first document is pushed at
                // its end event, before the next document can start.
                if (single && !documents.empty()) {
                    Mark mark = to_mark(e.event.start_mark);
                    throw ParseError(options.file_name, mark.line, mark.column,
                                     "expected a single document in the stream, but found "
                                     "another document");
                }
                builder.start_document();
                break;
            case YAML_DOCUMENT_END_EVENT:
                // Each document is added at its end, so documents keeps the order of the stream.
                documents.push_back(builder.take_root());
                break;
            case YAML_SCALAR_EVENT:
                builder.scalar(e.event);
                break;
            case YAML_ALIAS_EVENT:
                builder.alias(e.event);
                break;
            case YAML_SEQUENCE_START_EVENT:
                builder.start_collection(e.event, false);
                break;
            case YAML_MAPPING_START_EVENT:
                builder.start_collection(e.event, true);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                builder.end_collection();
                break;
            // Stream start and any other events carry nothing to build.
            default:
                break;
        }
    }
}

std::string format_message(const std::string& file, std::size_t line, std::size_t column,
                           const std::string& problem) {
    std::string message;
    if (!file.empty()) {
        message = file + ": ";
    }
    if (line > 0) {
        message += fmt::format("line {}, column {}: ", line, column);
    }
    return message + problem;
}

}  // namespace

ParseError::ParseError(std::string file, std::size_t line, std::size_t column, std::string problem)
    : Error(format_message(file, line, column, problem)),
      m_file(std::move(file)),
      m_line(line),
      m_column(column),
      m_problem(std::move(problem)) {}

Value load(std::string_view text, const LoadOptions& options) {
    std::vector<Value> documents = parse(text, options, true);
    // A stream with no documents loads as null.
    return documents.empty() ? Value(nullptr) : std::move(documents.front());
}

std::vector<Value> load_all(std::string_view text, const LoadOptions& options) {
    return parse(text, options, false);
}

Value load_file(const std::filesystem::path& path, const LoadOptions& options) {
    LoadOptions with_name = options;
    // A file name given in the options takes precedence over the path in messages.
    if (with_name.file_name.empty()) {
        with_name.file_name = path.string();
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    std::string text;
    bool ok = file != nullptr;
    if (ok) {
        // The text is read in 64 KiB chunks through a stack buffer.
        char buffer[1 << 16];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
            text.append(buffer, n);
        }
        // fread returns 0 both at end of file and on error; ferror tells the two apart.
        ok = !std::ferror(file.get());
    }
    if (!ok) {
        // strerror reports errno as set by the failed fopen or read.
        throw ParseError(with_name.file_name, 0, 0,
                         fmt::format("cannot read the file: {}", std::strerror(errno)));
    }
    return load(text, with_name);
}

}  // namespace vorl::yaml
