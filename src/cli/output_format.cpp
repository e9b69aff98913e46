/*
 * Maps the `output` argument to a format, renders a Value document as JSON indented by two spaces
 * or as YAML with keys in the document's own order, and prints it on standard output;
 * activities_document builds one such document from the activity service's names.
 */
#include "cli/output_format.h"

#include "backend/activity_list.h"
#include "config/config.h"
#include "support/console.h"
#include "yaml/json.h"
#include "yaml/yaml.h"

namespace vorl::cli {

OutputFormat output_format(const Value& args) {
    // Any value other than "json" or "yaml" falls back to Text.
    const std::string format = value_text(args.value("output", Value()));
    if (format == "json") {
        return OutputFormat::Json;
    }
    if (format == "yaml") {
        return OutputFormat::Yaml;
    }
    return OutputFormat::Text;
}

std::string render_document(const Value& document, OutputFormat format) {
    if (format == OutputFormat::Yaml) {
        yaml::DumpOptions options;
        options.sort_keys = false;
        return yaml::dump(document, options);
    }
    return json::dump(document, 2) + "\n";
}

void print_document(const Value& document, OutputFormat format) {
    print_out(render_document(document, format));
}

Value activities_document() {
    Value names = Value::array();
    for (std::string& name : activity_names()) {
        names.push_back(std::move(name));
    }
    Value document = Value::object();
    document["activities"] = std::move(names);
    return document;
}

}  // namespace vorl::cli
