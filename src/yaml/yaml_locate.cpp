// Where a key stands in a YAML text, for messages that point the user at the
// line of a file to correct.

#include "yaml/yaml_locate.h"

#include <yaml.h>

#include <new>
#include <string>

namespace vorl::yaml {

namespace {

// The events of one text, one at a time; stops for good at the end of the
// stream or at the first fault.
class EventReader {
public:
    explicit EventReader(std::string_view text) {
        if (!yaml_parser_initialize(&m_parser)) {
            throw std::bad_alloc();
        }
        yaml_parser_set_input_string(&m_parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~EventReader() {
        release();
        yaml_parser_delete(&m_parser);
    }
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // The next event, or nullptr at the end or on a fault.
    const yaml_event_t* next() {
        release();
        if (m_done || !yaml_parser_parse(&m_parser, &m_event)) {
            m_done = true;
            return nullptr;
        }
        m_live = true;
        if (m_event.type == YAML_STREAM_END_EVENT) {
            m_done = true;
        }
        return &m_event;
    }

private:
    void release() {
        if (m_live) {
            yaml_event_delete(&m_event);
            m_live = false;
        }
    }

    yaml_parser_t m_parser{};
    yaml_event_t m_event{};
    bool m_live = false;
    bool m_done = false;
};

bool opens(const yaml_event_t& event) {
    return event.type == YAML_MAPPING_START_EVENT || event.type == YAML_SEQUENCE_START_EVENT;
}

bool closes(const yaml_event_t& event) {
    return event.type == YAML_MAPPING_END_EVENT || event.type == YAML_SEQUENCE_END_EVENT;
}

// Skips the rest of the node whose first event was `first`; false when the
// text ends first.
bool skip_node(EventReader& reader, const yaml_event_t& first) {
    if (!opens(first)) {
        return true;
    }
    for (int depth = 1; depth > 0;) {
        const yaml_event_t* event = reader.next();
        if (event == nullptr) {
            return false;
        }
        depth += opens(*event) ? 1 : closes(*event) ? -1 : 0;
    }
    return true;
}

struct Search {
    EventReader& reader;
    const std::vector<std::string>& path;
    // The line of the deepest key of the path found so far.
    std::optional<std::size_t> found;
    // Set once the path's key at some level was found: the search ends there
    // (a duplicate key later on is not looked at).
    bool stop = false;
    bool broken = false;

    // Looks for path[index] inside the node whose first event is `first`.
    void look_in(const yaml_event_t& first, std::size_t index) {
        if (index >= path.size()) {
            return;
        }
        if (first.type == YAML_MAPPING_START_EVENT) {
            look_in_mapping(index);
        } else if (first.type == YAML_SEQUENCE_START_EVENT) {
            look_in_sequence(index);
        }
    }

    void look_in_mapping(std::size_t index) {
        for (;;) {
            const yaml_event_t* key = reader.next();
            if (key == nullptr) {
                broken = true;
                return;
            }
            if (key->type == YAML_MAPPING_END_EVENT) {
                return;
            }
            bool match = false;
            std::size_t line = key->start_mark.line + 1;
            if (key->type == YAML_SCALAR_EVENT) {
                match = std::string_view(reinterpret_cast<const char*>(key->data.scalar.value),
                                         key->data.scalar.length) == path[index];
            } else if (!skip_node(reader, *key)) {
                broken = true;
                return;
            }
            const yaml_event_t* value = reader.next();
            if (value == nullptr) {
                broken = true;
                return;
            }
            if (match) {
                found = line;
                look_in(*value, index + 1);
                stop = true;
                return;
            }
            if (!skip_node(reader, *value)) {
                broken = true;
                return;
            }
        }
    }

    void look_in_sequence(std::size_t index) {
        for (std::size_t position = 0;; ++position) {
            const yaml_event_t* item = reader.next();
            if (item == nullptr) {
                broken = true;
                return;
            }
            if (item->type == YAML_SEQUENCE_END_EVENT) {
                return;
            }
            if (path[index] == std::to_string(position)) {
                found = item->start_mark.line + 1;
                look_in(*item, index + 1);
                stop = true;
                return;
            }
            if (!skip_node(reader, *item)) {
                broken = true;
                return;
            }
        }
    }
};

}  // namespace

std::optional<std::size_t> key_line(std::string_view text, const std::vector<std::string>& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    EventReader reader(text);
    for (const yaml_event_t* event = reader.next(); event != nullptr; event = reader.next()) {
        if (event->type != YAML_DOCUMENT_START_EVENT) {
            continue;
        }
        const yaml_event_t* root = reader.next();
        if (root == nullptr) {
            break;
        }
        // The variables files hold one document: the first is searched.
        Search search{reader, path};
        search.look_in(*root, 0);
        return search.found;
    }
    return std::nullopt;
}

}  // namespace vorl::yaml
