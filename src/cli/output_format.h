#pragma once

#include <string>

#include "support/value.h"

// `-o json|yaml`: the reports of list-stages, activity, list-activities and
// workflow as one document on standard output, for scripts. Messages stay
// on standard error, so the document is all that standard output holds.
namespace vorl::cli {

enum class OutputFormat { Text, Json, Yaml };

// The argument map's `output` ("json", "yaml"); Text when not given.
OutputFormat output_format(const Value& args);

// The document as pretty-printed JSON or as YAML (block style, keys in the
// document's order), ending in a line feed.
std::string render_document(const Value& document, OutputFormat format);

// Prints render_document on standard output.
void print_document(const Value& document, OutputFormat format);

// {"activities": [...]}: the names the activity service knows, sorted.
Value activities_document();

}  // namespace vorl::cli
