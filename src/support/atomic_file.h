#pragma once

// Writing a file so that readers and crashes only ever see the old or the
// new content: the content goes to a temporary file in the same directory,
// is flushed to disk, and is renamed over the target.

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/errors.h"

namespace vorl {

// A file could not be written. The old file, if any, is unchanged and no
// temporary file is left behind.
class FileWriteError : public Error {
public:
    using Error::Error;
};

// Replaces `path` with `content`, then removes the temporary files of
// `path` that killed processes left behind (remove_stale_temporary_files). The new file gets
// `permissions` when given; otherwise the permissions of the file it replaces, or for a new file
// the usual ones (0666 less the umask). A symbolic link at `path` is replaced by the file, not
// followed.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<std::filesystem::perms> permissions = {});

// Removes the temporary files `.<name>.tmp<pid>-<n>` beside `path` whose
// writer is gone; returns how many. Those of running processes (they may be
// writing) and of this process are kept; a process that started after the
// file was last written is not its writer (a reused process id).
std::size_t remove_stale_temporary_files(const std::filesystem::path& path);

// The same for the temporary files of every file in `dir`: for a directory
// of files that are each written once (session files), where no later write
// of the same file would clear up after a killed writer.
std::size_t remove_stale_temporary_files_in(const std::filesystem::path& dir);

// Keeps the present content of `file` as `<file>.<n>`, the lowest n from 0
// whose file does not exist yet, with the same permissions, written as
// above; returns its path. Made before a damaged state file is replaced, so
// that nothing it held is lost. Throws FileWriteError (also when `file`
// cannot be read).
std::filesystem::path keep_numbered_copy(const std::filesystem::path& file);

}  // namespace vorl
