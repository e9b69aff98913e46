#include "support/file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace vorl {

namespace {

int open_lock_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw FileLockError(
            fmt::format("cannot open the lock file {}: {}", path.string(), std::strerror(errno)));
    }
    return fd;
}

// The locks this process holds: one descriptor per lock file, a count of
// holders, and a recursive mutex so that threads take turns while the
// holder that owns the mutex may nest.
struct HeldLock {
    std::recursive_mutex turn;
    int fd = -1;
    int depth = 0;
};

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A child made by fork() starts with a registry of its own: the parent's
// entries (a mutex owned by a thread the child does not have, a descriptor
// it shares) mean nothing there. The parent's registry is left alone (its
// mutexes may be held), only the child's copies of its descriptors closed.
HeldLock& held_lock(const std::string& key) {
    static pid_t owner = 0;
    static std::map<std::string, HeldLock>* held = nullptr;
    std::lock_guard<std::mutex> guard(registry_mutex());
    if (held == nullptr || owner != ::getpid()) {
        if (held != nullptr) {
            // Our copies of the parent's descriptors would keep its locks
            // held after the parent lets go.
            for (auto& [path, lock] : *held) {
                if (lock.fd >= 0) {
                    ::close(lock.fd);
                }
            }
        }
        held = new std::map<std::string, HeldLock>();
        owner = ::getpid();
    }
    return (*held)[key];  // map nodes stay where they are
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path)
    : m_key(std::filesystem::absolute(path).lexically_normal().string()) {
    HeldLock& lock = held_lock(m_key);
    lock.turn.lock();
    if (lock.depth++ > 0) {
        return;
    }
    try {
        lock.fd = open_lock_file(path);
        while (::flock(lock.fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                throw FileLockError(
                    fmt::format("cannot lock {}: {}", path.string(), std::strerror(errno)));
            }
        }
    } catch (...) {
        if (lock.fd >= 0) {
            ::close(lock.fd);
            lock.fd = -1;
        }
        --lock.depth;
        lock.turn.unlock();
        throw;
    }
}

FileLock::~FileLock() {
    HeldLock& lock = held_lock(m_key);
    if (--lock.depth == 0) {
        ::close(lock.fd);  // closing the last descriptor drops the lock
        lock.fd = -1;
    }
    lock.turn.unlock();
}

std::optional<ClaimHolder> claim_for_process(const std::filesystem::path& path,
                                             std::string_view what) {
    static std::mutex mutex;
    static std::map<std::string, int> claims;  // kept open for the process's life
    std::lock_guard<std::mutex> guard(mutex);
    const std::string key = std::filesystem::absolute(path).lexically_normal().string();
    if (claims.count(key) != 0) {
        return std::nullopt;
    }
    const int fd = open_lock_file(path);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const std::string text = fmt::format("{}\n{}\n", ::getpid(), what);
        // Who holds the claim is information for others; failing to write
        // it does not weaken the claim.
        if (::ftruncate(fd, 0) == 0) {
            [[maybe_unused]] ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
        }
        claims[key] = fd;
        return std::nullopt;
    }
    const int error = errno;
    if (error != EWOULDBLOCK) {
        ::close(fd);
        throw FileLockError(fmt::format("cannot lock {}: {}", path.string(), std::strerror(error)));
    }
    // The holder writes its name just after taking the lock: give it a
    // moment when the file is still empty.
    ClaimHolder holder;
    for (int attempt = 0; attempt < 20; ++attempt) {
        char buffer[4096];
        const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
        const std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::size_t end = text.find('\n');
        if (end != std::string::npos && end > 0) {
            try {
                holder.pid = static_cast<pid_t>(std::stol(text.substr(0, end)));
            } catch (const std::exception&) {
                holder.pid = 0;
            }
            std::string rest = text.substr(end + 1);
            while (!rest.empty() && rest.back() == '\n') {
                rest.pop_back();
            }
            holder.what = rest;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return holder;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    FileStamp stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified_ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return stamp;
}

}  // namespace vorl
