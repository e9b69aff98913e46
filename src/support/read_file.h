#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorl {

// The whole content of a file as bytes, or nothing when it cannot be opened
// or read. Callers word the error for their own file; `reason`, when given,
// receives the system's reason for a failure ("Permission denied", "Is a
// directory").
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::string* reason = nullptr);

}  // namespace vorl
