#include "support/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "support/write_all.h"

namespace vorl {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, std::string_view what, int error) {
    throw FileWriteError(
        fmt::format("cannot write {}: {}: {}", path.string(), what, std::strerror(error)));
}

// Removes the temporary file unless the rename has taken it.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (!m_path.empty()) {
            ::unlink(m_path.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Creates `<dir>/.<name>.tmp<pid>-<n>`; the name is taken exclusively.
    int create(const std::filesystem::path& target) {
        static std::atomic<unsigned> counter{0};
        std::filesystem::path dir = target.parent_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name =
                fmt::format(".{}.tmp{}-{}", target.filename().string(), ::getpid(), counter++);
            std::filesystem::path candidate =
                dir.empty() ? std::filesystem::path(name) : dir / name;
            int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                m_fd = fd;
                m_path = candidate;
                return 0;
            }
            if (errno != EEXIST) {
                return errno;
            }
        }
        return EEXIST;
    }

    int fd() const { return m_fd; }
    const std::filesystem::path& path() const { return m_path; }

    int close() {
        int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

    void release() { m_path.clear(); }

private:
    int m_fd = -1;
    std::filesystem::path m_path;
};

// The process id in `name` when it is a temporary file of `target_name`
// (`.<target_name>.tmp<pid>-<n>`), else 0.
pid_t temporary_file_owner(std::string_view name, std::string_view target_name) {
    const std::string prefix = fmt::format(".{}.tmp", target_name);
    if (!name.starts_with(prefix)) {
        return 0;
    }
    name.remove_prefix(prefix.size());
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size() || dash > 9 ||
        name.find_first_not_of("0123456789") != dash ||
        name.substr(dash + 1).find_first_not_of("0123456789") != std::string_view::npos) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
}

}  // namespace

std::size_t remove_stale_temporary_files(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
    if (listing == nullptr) {
        return 0;
    }
    const std::string target_name = path.filename().string();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t owner = temporary_file_owner(entry->d_name, target_name);
        if (owner <= 0 || owner == ::getpid()) {
            continue;
        }
        // A process of that id that still runs (or that we may not signal)
        // may be writing it: only a file whose writer is gone is stale.
        if (::kill(owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(listing);
    return removed;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<std::filesystem::perms> permissions) {
    if (path.filename().empty()) {
        throw FileWriteError(fmt::format("cannot write {}: not a file name", path.string()));
    }
    TemporaryFile tmp;
    if (int error = tmp.create(path)) {
        fail(path, "cannot create a temporary file beside it", error);
    }
    mode_t mode = 0;
    bool set_mode = false;
    if (permissions) {
        mode = static_cast<mode_t>(*permissions) & 07777;
        set_mode = true;
    } else {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            mode = st.st_mode & 07777;
            set_mode = true;
        }
    }
    if (set_mode && ::fchmod(tmp.fd(), mode) != 0) {
        fail(path, "cannot set its permissions", errno);
    }
    if (int error = write_all(tmp.fd(), content)) {
        fail(path, "write failed", error);
    }
    if (::fsync(tmp.fd()) != 0) {
        fail(path, "cannot flush it to disk", errno);
    }
    if (int error = tmp.close()) {
        fail(path, "write failed", error);
    }
    if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
        fail(path, "cannot move the new content into place", errno);
    }
    tmp.release();
    // Make the rename itself durable; a failure here no longer risks the
    // content, so it is not reported.
    std::filesystem::path dir = path.parent_path();
    int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    // A process killed between creating its temporary file and the rename
    // left that file behind; the first successful write after it clears up.
    remove_stale_temporary_files(path);
}

}  // namespace vorl
