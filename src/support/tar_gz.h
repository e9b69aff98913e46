#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace vorl {

// The names of the first `limit` entries of a gzip-compressed tar archive (fewer
// when it has fewer); only the headers are read, never the contents. Throws
// Error with libarchive's text when the file is not such an archive or ends
// early, or when libarchive cannot be loaded.
//
// libarchive is opened on the first call (see support/dynamic_library.h): it
// brings an XML parser and Unicode tables along, which would otherwise be
// mapped at every start of vorl.
std::vector<std::string> tar_gz_entry_names(const std::filesystem::path& path, std::size_t limit);

// The name libarchive is loaded by: its run-time name, which the -dev package
// does not need to be installed for.
inline constexpr const char* ARCHIVE_LIBRARY = "libarchive.so.13";

}  // namespace vorl
