#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "activity/history.h"
#include "config/errors.h"
#include "support/value.h"

// The activity file `activity_dict.yaml` on disk: reading it into its parts,
// its written form, and the back-up of a file that is not of the expected
// shape.
namespace vorl {

// The prefix of the tag under which newly written entries mark their `func`
// handler reference: `func: !vorl/handler:cli.process_install ''`. Any tag
// whose text ends in ".process_<name>" is read as a handler reference, and
// kept, so files written earlier keep their own tags.
inline constexpr std::string_view FUNC_TAG_PREFIX = "!vorl/handler:cli.";

// The activity file is not of the expected shape: no mapping, no activity, or
// an activity that is not a mapping. The constructor backs it up and starts
// afresh; nothing else catches it.
class CorruptActivityFile : public ActivityError {
public:
    using ActivityError::ActivityError;
};

struct ActivityFileContent {
    std::string name;
    Value states;  // the activity's `states` (null when absent)
};

// Parses an activity file's text. Throws CorruptActivityFile for the shapes
// handled as corrupt, ActivityError "{file} contains multiple activities..."
// for several top keys, yaml::ParseError for text that is no YAML (or uses an
// unknown tag).
//
// A large file in the layout the program writes is parsed in parts on
// several threads (same result; any doubt falls back to one parse).
struct ParseOptions {
    std::size_t parallel_from = 1 << 20;  // bytes
    unsigned parts = 0;                   // 0: worker_threads()
};
ActivityFileContent parse_activity_file(std::string_view text, const std::string& file_name,
                                        const ParseOptions& parse = {});

// The parallel path alone: the whole document, or nothing when the text is
// not in the written layout (the caller then parses it as one).
std::optional<Value> parse_in_parts(std::string_view text, const std::string& file_name,
                                    unsigned parts);

// The file's YAML text: one top key, `start` and `states`, keys sorted at
// every level, timestamps quoted, `func` as a tagged empty scalar. A long
// history is written on several threads (same text).
std::string render_activity_file(History& history, const std::string& name);

// The argument map as a state entry stores it: a deep copy whose `func`
// (the handler's name) becomes the tagged handler reference. A `func` that
// already is a tagged reference is kept as it is.
Value state_args(const Value& argument_map);

// The handler name of a stored `func`: the text after the last '.' of its
// tag, or the text itself for an untagged value; empty when there is none.
std::string func_handler_name(const Value& func);

// Chooses `<file>.<n>` with the smallest n in 0..999 that does not exist
// (all taken: .999) and copies the file there byte for byte, atomically.
// Returns the back-up's path.
std::filesystem::path back_up_activity_file(const std::filesystem::path& file);

// Replaces the file with `text` atomically: a crash or a full disk leaves
// either the old or the new content, never a part.
void write_activity_file(const std::filesystem::path& file, const std::string& text);

}  // namespace vorl
