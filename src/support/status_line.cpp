#include "support/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "support/write_all.h"

namespace vorl::status_line {

namespace {

// Back to the first column, then erase to the end of the line.
constexpr std::string_view ERASE = "\r\x1b[K";

// A terminal that another program left in non-blocking mode is waited for
// this long before a write counts as lost, as the logger does.
constexpr std::chrono::milliseconds PATIENCE{5000};

struct State {
    std::mutex mutex;
    int fd = -1;
    std::string text;
    bool wanted = false;  // the text is to be on screen (show() since the last hide())
    bool drawn = false;   // the text is on screen now
    int suspended = 0;
};

// Never destroyed: threads still logging at exit must find it intact.
State& state() {
    static State* instance = new State();
    return *instance;
}

int terminal_columns(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

// The bytes that put the text on screen; the caller holds the lock.
std::string drawing(const State& s) {
    std::string out(ERASE);
    out += fit_to_width(s.text, terminal_columns(s.fd));
    return out;
}

void erase_locked(State& s) {
    if (s.drawn) {
        [[maybe_unused]] int error = write_all(s.fd, ERASE, PATIENCE);
        s.drawn = false;
    }
}

}  // namespace

std::string fit_to_width(std::string_view text, int columns) {
    const std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
    std::string out;
    out.reserve(std::min(room, text.size()));
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size() && width < room; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A multi-byte character takes one column; its continuation
            // bytes none. Whole characters only.
            std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            if (i + length > text.size()) {
                break;
            }
            out.append(text.substr(i, length));
            i += length - 1;
        } else {
            out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
        }
        ++width;
    }
    return out;
}

void enable(int fd) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.fd = fd;
}

void disable() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.fd < 0) {
        return;
    }
    erase_locked(s);
    s.wanted = false;
    s.fd = -1;
}

bool enabled() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.fd >= 0;
}

void show(std::string text) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.fd < 0) {
        return;
    }
    s.text = std::move(text);
    s.wanted = true;
    if (s.suspended > 0) {
        return;
    }
    [[maybe_unused]] int error = write_all(s.fd, drawing(s), PATIENCE);
    s.drawn = true;
}

void hide() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.fd < 0) {
        return;
    }
    erase_locked(s);
    s.wanted = false;
}

int write_around(int fd, std::string_view data, bool keep) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.fd < 0 || (!s.drawn && !(keep && s.wanted && s.suspended == 0))) {
        return write_all(fd, data, PATIENCE);
    }
    if (!keep) {
        s.wanted = false;
    }
    const bool redraw = keep && s.wanted && s.suspended == 0;
    if (fd != s.fd) {
        erase_locked(s);
        const int error = write_all(fd, data, PATIENCE);
        if (redraw) {
            [[maybe_unused]] int drawn = write_all(s.fd, drawing(s), PATIENCE);
            s.drawn = true;
        }
        return error;
    }
    std::string out;
    if (s.drawn) {
        out = ERASE;
    }
    out += data;
    if (redraw) {
        out += drawing(s);
    }
    const int error = write_all(fd, out, PATIENCE);
    s.drawn = redraw;
    return error;
}

void clear_for_output() {
    // Erasing before other output is hiding: the line comes back with the
    // next show().
    hide();
}

Suspended::Suspended() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.suspended;
    if (s.fd >= 0) {
        erase_locked(s);
    }
}

Suspended::~Suspended() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    --s.suspended;
    // Drawn again by the next show(), not here: the dialogue's last words
    // stay the last line until then.
    s.wanted = false;
}

}  // namespace vorl::status_line
