#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Pieces of the `run` option checks that stand on their own: the bootprep
// copy and the free-space warning.
namespace vorl::cli {

// Copies the directory `source` to `destination` recursively: symbolic links
// are followed, files keep their permission bits and times, directories
// theirs, and every entry named `exclude`, at any depth, is left out. A
// directory reached again through a link (a cycle) is not entered twice.
// Throws std::filesystem::filesystem_error.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
               std::string_view exclude);

// The warning for `percent` free space on `base` (nothing from 10 on): three
// lines, the percentage in its shortest exact decimal form.
std::optional<std::string> free_space_warning(double percent, std::string_view base,
                                              std::string_view invocation);

}  // namespace vorl::cli
