#include "support/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/read_file.h"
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
// (`.<target_name>.tmp<pid>-<n>`), or of any file when `target_name` is
// empty; else 0.
pid_t temporary_file_owner(std::string_view name, std::string_view target_name) {
    if (!name.starts_with('.')) {
        return 0;
    }
    std::size_t tmp = std::string_view::npos;
    if (target_name.empty()) {
        tmp = name.rfind(".tmp");
        if (tmp == std::string_view::npos || tmp < 2) {
            return 0;
        }
    } else {
        const std::string prefix = fmt::format(".{}.tmp", target_name);
        if (!name.starts_with(prefix)) {
            return 0;
        }
        tmp = prefix.size() - 4;
    }
    name.remove_prefix(tmp + 4);
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size() || dash > 9 ||
        name.find_first_not_of("0123456789") != dash ||
        name.substr(dash + 1).find_first_not_of("0123456789") != std::string_view::npos) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
}

// When the process `pid` started, in seconds since 1970 (rounded down), or
// nothing when /proc does not tell.
std::optional<long long> process_start_time(pid_t pid) {
    std::optional<std::string> stat = read_file(fmt::format("/proc/{}/stat", pid));
    std::optional<std::string> system = read_file("/proc/stat");
    if (!stat || !system) {
        return std::nullopt;
    }
    // The command name in parentheses may hold blanks: count fields after it.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::size_t at = close + 2;
    for (int field = 3; field < 22 && at != std::string::npos; ++field) {
        at = stat->find(' ', at);
        at = at == std::string::npos ? at : at + 1;
    }
    const std::size_t btime = system->find("\nbtime ");
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (at == std::string::npos || btime == std::string::npos || ticks <= 0) {
        return std::nullopt;
    }
    const unsigned long long started = std::strtoull(stat->c_str() + at, nullptr, 10);
    const long long boot = std::strtoll(system->c_str() + btime + 7, nullptr, 10);
    return boot + static_cast<long long>(started / static_cast<unsigned long long>(ticks));
}

// A temporary file is stale when its writer is gone: no process has its
// process id, or the process that has it now started after the file was
// last written (the id was reused), so it cannot be the writer.
bool writer_is_gone(int dir_fd, const char* name, pid_t owner) {
    if (::kill(owner, 0) != 0) {
        return errno == ESRCH;
    }
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    const std::optional<long long> started = process_start_time(owner);
    // A second of margin for the boot time's rounding.
    return started && *started > static_cast<long long>(st.st_mtim.tv_sec) + 1;
}

std::size_t remove_stale(const std::filesystem::path& dir, std::string_view target_name) {
    DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
    if (listing == nullptr) {
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t owner = temporary_file_owner(entry->d_name, target_name);
        if (owner <= 0 || owner == ::getpid()) {
            continue;
        }
        // A writer that still runs (or that we may not signal) may be
        // writing it: only a file whose writer is gone is stale.
        if (!writer_is_gone(::dirfd(listing), entry->d_name, owner)) {
            continue;
        }
        if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(listing);
    return removed;
}

}  // namespace

std::size_t remove_stale_temporary_files(const std::filesystem::path& path) {
    return remove_stale(path.parent_path(), path.filename().string());
}

std::size_t remove_stale_temporary_files_in(const std::filesystem::path& dir) {
    return remove_stale(dir, {});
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

std::filesystem::path keep_numbered_copy(const std::filesystem::path& file) {
    std::filesystem::path copy;
    for (int n = 0; n < 1000; ++n) {
        copy = file;
        copy += fmt::format(".{}", n);
        std::error_code error;
        if (!std::filesystem::exists(copy, error) && !error) {
            break;
        }
    }
    std::string reason;
    std::optional<std::string> content = read_file(file, &reason);
    if (!content) {
        throw FileWriteError(fmt::format("cannot keep a copy of {}: {}", file.string(), reason));
    }
    std::error_code error;
    const std::filesystem::perms permissions = std::filesystem::status(file, error).permissions();
    write_file_atomically(copy, *content,
                          error ? std::optional<std::filesystem::perms>() : permissions);
    return copy;
}

}  // namespace vorl
