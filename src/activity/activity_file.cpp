#include "activity/activity_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "logging/install_logger.h"
#include "support/atomic_file.h"
#include "support/read_file.h"
#include "support/threads.h"
#include "yaml/yaml.h"

namespace vorl {

namespace {

// A tag names a handler when the text after its last '.' is "process_" and
// a name.
bool is_handler_tag(std::string_view tag) {
    const std::size_t dot = tag.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    const std::string_view handler = tag.substr(dot + 1);
    return handler.size() > 8 && handler.starts_with("process_");
}

yaml::LoadOptions load_options(const std::string& file_name) {
    yaml::LoadOptions options;
    options.file_name = file_name;
    options.tag_handler = [](std::string_view tag, const Value& node) -> std::optional<Value> {
        if (!is_handler_tag(tag) || !node.is_string()) {
            return std::nullopt;
        }
        return yaml::tagged_scalar(tag, node.get<std::string>());
    };
    return options;
}

// A line (without its four leading blanks) that begins an entry in the
// written layout: a key, plain or quoted, then ':' and a blank or the line's
// end. Anything else that starts at that indent (an anchor, a tag, a flow
// collection, a complex key) could make a part read differently alone than
// in the whole text, so it is never a place to cut.
bool starts_entry(std::string_view line) {
    const char first = line.front();
    const bool key_start = first == '\'' || first == '"' || (first >= '0' && first <= '9') ||
                           (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    return key_start && (line.back() == ':' || line.find(": ") != std::string_view::npos);
}

// A large history in the form the program writes it,
//
//   <name>:
//     start: <scalar>
//     states:
//       <key>:
//         ...
//
// is split between entries (lines with exactly four leading blanks) and the
// parts are parsed in parallel. Anything unusual (another layout, a line
// outside the states block, a part that does not parse on its own such as
// an alias of an anchor in another part, the same key in two parts) gives
// nothing, and the caller parses the whole text the ordinary way, which also
// reports any error properly. Why a part did not parse goes to the debug log.
std::optional<Value> parse_in_parts_with(std::string_view text, const yaml::LoadOptions& options,
                                         unsigned parts) {
    auto line_at = [&text](std::size_t begin) {
        const std::size_t end = text.find('\n', begin);
        return end == std::string_view::npos ? std::string_view() : text.substr(begin, end - begin);
    };
    const std::string_view name_line = line_at(0);
    const std::string_view start_line = line_at(name_line.size() + 1);
    const std::string_view states_line = line_at(name_line.size() + start_line.size() + 2);
    if (name_line.size() < 2 || name_line.back() != ':' ||
        std::string_view(" \t#%-?&*!|>'\"{[,").find(name_line.front()) != std::string_view::npos ||
        !start_line.starts_with("  start: ") || states_line != "  states:") {
        return std::nullopt;
    }
    const std::size_t body_begin = name_line.size() + start_line.size() + states_line.size() + 3;
    const std::string_view body = text.substr(body_begin);
    // The first part, like every other, must begin with an entry (after any
    // blank or comment lines): a deeper first line would set another indent
    // for the whole states block.
    for (std::size_t pos = 0; pos < body.size();) {
        const std::size_t end = std::min(body.find('\n', pos), body.size());
        const std::string_view line = body.substr(pos, end - pos);
        const std::size_t content = line.find_first_not_of(' ');
        if (content != std::string_view::npos && line[content] != '#') {
            if (content != 4 || !starts_entry(line.substr(4))) {
                return std::nullopt;
            }
            break;
        }
        pos = end + 1;
    }

    // Every line must belong to the states block; entries begin at lines
    // with exactly four leading blanks.
    std::vector<std::size_t> cuts{0};
    const std::size_t goal = body.size() / parts + 1;
    for (std::size_t pos = 0; pos < body.size();) {
        const std::size_t end = std::min(body.find('\n', pos), body.size());
        const std::string_view line = body.substr(pos, end - pos);
        if (!line.empty() && !line.starts_with("    ") &&
            line.find_first_not_of(' ') != std::string_view::npos) {
            return std::nullopt;
        }
        const bool entry_start = line.size() > 4 && starts_entry(line.substr(4));
        if (entry_start && pos >= cuts.back() + goal && cuts.size() < parts) {
            cuts.push_back(pos);
        }
        pos = end + 1;
    }
    cuts.push_back(body.size());

    const std::size_t count = cuts.size() - 1;
    std::vector<Value> results(count);
    // Why each part did not parse on its own; empty for a part that did.
    std::vector<std::string> failures(count);
    run_in_parts(count, [&](std::size_t i) {
        try {
            results[i] = yaml::load(body.substr(cuts[i], cuts[i + 1] - cuts[i]), options);
            if (!(results[i].is_object() || results[i].is_null())) {
                failures[i] = fmt::format("it holds {}, not a mapping", results[i].type_name());
            }
        } catch (const std::exception& error) {
            failures[i] = error.what();
        }
    });
    for (std::size_t i = 0; i < count; ++i) {
        if (!failures[i].empty()) {
            logging::get_install_logger("activity")
                .debug(
                    fmt::format("{}: part {} of {} of the states does not parse on its own ({}); "
                                "parsing the whole file instead.",
                                options.file_name, i + 1, count, failures[i]));
            return std::nullopt;
        }
    }

    Value header;
    try {
        header =
            yaml::load(fmt::format("{}\n{}\n  states: {{}}\n", name_line, start_line), options);
    } catch (const std::exception& error) {
        logging::get_install_logger("activity")
            .debug(fmt::format("{}: the head of the file does not parse on its own ({}); "
                               "parsing the whole file instead.",
                               options.file_name, error.what()));
        return std::nullopt;
    }
    if (!header.is_object() || header.size() != 1 || !header.begin().value().is_object()) {
        return std::nullopt;
    }

    std::size_t total = 0;
    for (const Value& part : results) {
        total += part.size();
    }
    if (total == 0) {
        return std::nullopt;  // no entries: nothing to gain, and `states:` alone reads as null
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(total);
    for (Value& part : results) {
        if (part.is_null()) {
            continue;
        }
        for (auto& [key, value] : part.get_ref<Value::object_t&>()) {
            if (!seen.insert(key).second) {
                return std::nullopt;  // the ordinary reader's rule for duplicates applies
            }
        }
    }
    std::vector<std::pair<std::string, Value>> members;
    members.reserve(total);
    for (Value& part : results) {
        for (auto& [key, value] : part.items()) {
            members.emplace_back(key, std::move(value));
        }
    }
    Value states = Value::object();
    append_new_members(states, std::move(members));
    header.begin().value()["states"] = std::move(states);
    return header;
}

}  // namespace

std::optional<Value> parse_in_parts(std::string_view text, const std::string& file_name,
                                    unsigned parts) {
    return parse_in_parts_with(text, load_options(file_name), parts);
}

ActivityFileContent parse_activity_file(std::string_view text, const std::string& file_name,
                                        const ParseOptions& parse) {
    const yaml::LoadOptions options = load_options(file_name);
    std::optional<Value> parsed;
    const unsigned parts = parse.parts == 0 ? worker_threads() : parse.parts;
    if (text.size() >= parse.parallel_from && parts > 1) {
        parsed = parse_in_parts_with(text, options, parts);
    }
    Value doc = parsed ? std::move(*parsed) : yaml::load(text, options);

    if (!doc.is_object()) {
        throw CorruptActivityFile(fmt::format("{} holds {} instead of a mapping", file_name,
                                              doc.is_null() ? "no document" : doc.type_name()));
    }
    if (doc.empty()) {
        throw CorruptActivityFile(fmt::format("{} names no activity", file_name));
    }
    if (doc.size() > 1) {
        throw ActivityError(fmt::format(
            "{} contains multiple activities.  Remove any manual modifications, or remove the "
            "file, and try again.",
            file_name));
    }
    auto activity = doc.begin();
    if (!activity.value().is_object()) {
        throw CorruptActivityFile(
            fmt::format("the activity {} in {} is not a mapping", activity.key(), file_name));
    }
    ActivityFileContent content;
    content.name = activity.key();
    auto states = activity.value().find("states");
    if (states != activity.value().end()) {
        content.states = std::move(*states);
    }
    return content;
}

std::string render_activity_file(History& history, const std::string& name) {
    std::string text;
    yaml::DumpOptions options;
    options.threads = worker_threads();
    history.with_document(name, [&](const Value& doc) { text = yaml::dump(doc, options); });
    return text;
}

Value state_args(const Value& argument_map) {
    Value args = argument_map;
    if (args.is_object()) {
        auto func = args.find("func");
        if (func != args.end() && func->is_string()) {
            *func = yaml::tagged_scalar(
                fmt::format("{}{}", FUNC_TAG_PREFIX, func->get_ref<const std::string&>()));
        }
    }
    return args;
}

std::string func_handler_name(const Value& func) {
    if (std::optional<yaml::TaggedScalar> tagged = yaml::as_tagged_scalar(func)) {
        const std::size_t dot = tagged->tag.rfind('.');
        return dot == std::string::npos ? tagged->tag : tagged->tag.substr(dot + 1);
    }
    return func.is_string() ? func.get<std::string>() : std::string();
}

std::filesystem::path back_up_activity_file(const std::filesystem::path& file) {
    std::filesystem::path backup;
    for (int n = 0; n < 1000; ++n) {
        backup = file;
        backup += fmt::format(".{}", n);
        if (!std::filesystem::exists(backup)) {
            break;
        }
    }
    // Through a temporary file and a rename like every other write, so that a
    // kill or a full disk never leaves half a back-up.
    std::optional<std::string> content = read_file(file);
    if (!content) {
        throw ActivityError(fmt::format("Unable to read {}", file.string()));
    }
    std::error_code error;
    const std::filesystem::perms permissions = std::filesystem::status(file, error).permissions();
    write_file_atomically(backup, *content,
                          error ? std::optional<std::filesystem::perms>() : permissions);
    return backup;
}

void write_activity_file(const std::filesystem::path& file, const std::string& text) {
    write_file_atomically(file, text);
}

}  // namespace vorl
