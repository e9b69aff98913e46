#include "activity/activity_file.h"

#include <fmt/format.h>

#include "support/atomic_file.h"
#include "support/yaml.h"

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

}  // namespace

ActivityFileContent parse_activity_file(std::string_view text, const std::string& file_name) {
    yaml::LoadOptions options;
    options.file_name = file_name;
    options.tag_handler = [](std::string_view tag, const Value& node) -> std::optional<Value> {
        if (!is_handler_tag(tag) || !node.is_string()) {
            return std::nullopt;
        }
        return yaml::tagged_scalar(tag, node.get<std::string>());
    };
    const Value doc = yaml::load(text, options);

    if (!doc.is_object()) {
        throw CorruptActivityFile(
            fmt::format("{} holds {} instead of a mapping", file_name,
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
    const auto activity = doc.begin();
    if (!activity.value().is_object()) {
        throw CorruptActivityFile(fmt::format("the activity {} in {} is not a mapping",
                                              activity.key(), file_name));
    }
    ActivityFileContent content;
    content.name = activity.key();
    auto states = activity.value().find("states");
    if (states != activity.value().end()) {
        content.states = *states;
    }
    return content;
}

std::string render_activity_file(History& history, const std::string& name) {
    std::string text;
    history.with_document(name, [&text](const Value& doc) { text = yaml::dump(doc); });
    return text;
}

Value state_args(const Value& argument_map) {
    Value args = argument_map;
    if (args.is_object()) {
        auto func = args.find("func");
        if (func != args.end() && func->is_string()) {
            *func = yaml::tagged_scalar(fmt::format("{}{}", FUNC_TAG_PREFIX,
                                                    func->get_ref<const std::string&>()));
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
    std::filesystem::copy_file(file, backup, std::filesystem::copy_options::overwrite_existing);
    return backup;
}

void write_activity_file(const std::filesystem::path& file, const std::string& text) {
    write_file_atomically(file, text);
}

}  // namespace vorl
