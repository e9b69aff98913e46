#pragma once

// Advisory locks (flock) on lock files, for state that several processes of
// the program may change at once.
//
// A lock file is made when first needed and never removed: removing it would
// let two processes lock two different files of the same name. The kernel
// drops a lock when its holder ends, however it ends.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors.h"

namespace vorl {

// A lock file could not be made or locked.
class FileLockError : public Error {
public:
    using Error::Error;
};

// Holds the exclusive lock on `path` for its lifetime; waits for it when
// another process holds it. Within one process the lock is re-entrant: a
// holder may take it again (a change that calls another change), and it is
// shared by the process's threads one at a time.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::string m_key;
};

// A claim held for the rest of the process: a lock taken without waiting,
// whose file tells other processes who holds it (the first line is the
// holder's process id, the second what it is doing). The claim ends with the
// process; child processes do not inherit it.
struct ClaimHolder {
    pid_t pid = 0;  // 0 when the file names none (yet)
    std::string what;
};

// Takes the claim on `path`, writing our process id and `what` into the file.
// Returns nothing once it is ours (also when this process holds it already),
// else who holds it.
std::optional<ClaimHolder> claim_for_process(const std::filesystem::path& path,
                                             std::string_view what);

// One version of a file that is replaced by rename: a process that knows
// the stamp of what it read last can tell whether another process has
// written the file since.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The file's stamp; nothing when it does not exist (or cannot be seen).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace vorl
