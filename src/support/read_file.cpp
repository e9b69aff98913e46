#include "support/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorl {

namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

// Straight read(2) calls into a string sized from fstat: the activity file
// can run to many megabytes, and a stream copy through a growing buffer
// cost several times the read itself. The size is only a first guess (a
// file may grow, and /proc files report 0), so reading goes on to the end.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string* reason) {
    auto failed = [reason](int error) -> std::optional<std::string> {
        if (reason != nullptr) {
            *reason = std::strerror(error);
        }
        return std::nullopt;
    };
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return failed(errno);
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        return failed(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return failed(EISDIR);
    }
    std::string text;
    std::size_t used = 0;
    text.resize(S_ISREG(info.st_mode) && info.st_size > 0
                    ? static_cast<std::size_t>(info.st_size) + 1
                    : std::size_t{8192});
    while (true) {
        if (used == text.size()) {
            text.resize(text.size() * 2);
        }
        const ssize_t got = ::read(file.fd, text.data() + used, text.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed(errno);
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    text.resize(used);
    return text;
}

}  // namespace vorl
