/*
 * Loops write() until every byte is out, retrying after EINTR and, when patience is above zero,
 * waiting for POLLOUT after EAGAIN.
 */
#include "support/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vorl {

int write_all(int fd, std::string_view data, std::chrono::milliseconds patience) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if ((error == EAGAIN || error == EWOULDBLOCK) && patience.count() > 0) {
                pollfd ready{fd, POLLOUT, 0};
                if (::poll(&ready, 1, static_cast<int>(patience.count())) > 0) {
                    continue;
                }
            }
            // Also reached when poll times out or fails; the errno returned is then still that of
            // the write.
            return error;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace vorl
