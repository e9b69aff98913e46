// The execution of one command: start the program on two pipes, read both
// as they fill, hand each complete line on, then wait for the exit status.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "runner/cmd_interface.h"
#include "runner/output_lines.h"
#include "support/interrupt.h"
#include "support/shellsplit.h"
#include "support/threads.h"
#include "support/write_all.h"

extern char** environ;

namespace vorl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_BYTES = 256 * 1024;
constexpr double MAX_TIMEOUT_SECONDS = 1e9;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe() {
    int fds[2];
    // Both ends close on exec; the child gets its write end through dup2,
    // which clears the flag on the copy only.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw CommandStartError(fmt::format("Cannot create a pipe: {}", std::strerror(errno)));
    }
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    // Only our end is non-blocking; the program's writes must block as usual.
    fcntl(pipe.read.get(), F_SETFL, fcntl(pipe.read.get(), F_GETFL) | O_NONBLOCK);
    // A larger pipe means fewer wake-ups for chatty programs; harmless if refused.
    fcntl(pipe.read.get(), F_SETPIPE_SZ, 1 << 20);
    return pipe;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 0;
        }
    }
    return status;
}

// A started program that must be reaped exactly once. If the call ends before
// the program does (time limit, an error, an exit request from the interrupt
// menu), the program is left running and reaped in the background, so no
// zombie remains.
class Child {
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (m_pid > 0) {
            abandon();
        }
    }

    // Waits for the exit status without a limit, passing interrupt safe
    // points while it waits.
    int wait() {
        // Through syscall(): this glibc's <sys/pidfd.h> cannot be used from C++.
        UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0)));
        if (pidfd.get() >= 0) {
            for (;;) {
                struct pollfd fds[2] = {{pidfd.get(), POLLIN, 0},
                                        {interrupt::wake_fd(), POLLIN, 0}};
                int n = poll(fds, 2, -1);
                if (n < 0 && errno != EINTR) {
                    break;
                }
                if (n > 0 && (fds[1].revents & POLLIN)) {
                    interrupt::on_wake();
                }
                if (n > 0 && fds[0].revents != 0) {
                    break;
                }
            }
        }
        int status = wait_status(m_pid);
        m_pid = -1;
        return status;
    }

private:
    void abandon() noexcept {
        int status;
        if (waitpid(m_pid, &status, WNOHANG) != 0) {
            return;
        }
        try {
            start_thread([pid = m_pid] { wait_status(pid); }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the zombie stays until vorl exits.
        }
    }

    pid_t m_pid;
};

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

pid_t start_program(const std::vector<std::string>& args, const RunOptions& options, int out_fd,
                    int err_fd) {
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO);
    std::string cwd;
    if (options.cwd) {
        cwd = options.cwd->string();
        posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
    }
    // The program starts with an empty signal mask and default handling of
    // the signals vorl may ignore or catch.
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&setup.attr, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    char** env = environ;
    if (options.env) {
        env_entries.reserve(options.env->size());
        for (const auto& [name, value] : *options.env) {
            env_entries.push_back(name + "=" + value);
        }
        for (std::string& entry : env_entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
    if (rc != 0) {
        std::error_code ec;
        if (options.cwd && !std::filesystem::is_directory(*options.cwd, ec)) {
            throw CommandStartError(
                fmt::format("Cannot start {}: working directory {} does not exist", args[0], cwd));
        }
        throw CommandStartError(fmt::format("Cannot start {}: {}", args[0], std::strerror(rc)));
    }
    return pid;
}

void write_copy(int fd, std::string_view data) {
    if (int error = write_all(fd, data)) {
        throw Error(
            fmt::format("Cannot write the copy of the command's output: {}", std::strerror(error)));
    }
}

void echo(std::FILE* stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// One output pipe of the program while it is being read.
struct Stream {
    Stream(UniqueFd fd, std::FILE* echo_to, const RunOptions& options)
        : fd(std::move(fd)), lines([this, echo_to, &options](std::string_view line) {
              if (options.output >= 0) {
                  write_copy(options.output, line);
              }
              std::string_view trimmed = runner::trim_trailing_space(line);
              collected.add_line(trimmed);
              if (options.tee) {
                  echo(echo_to, trimmed);
              }
          }) {}

    // The line handler points back at this object.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Reads what is there; closes the pipe at its end.
    void read_some(std::vector<char>& buffer) {
        // One read per wake-up, so a busy pipe cannot starve the other.
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n > 0) {
                // Once collection has ended the bytes are only drained.
                lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                return;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                return;
            }
            // End of the pipe (or a read error, which ends it just the same).
            lines.finish();
            fd.reset();
            return;
        }
    }

    bool open() const { return fd.get() >= 0; }

    UniqueFd fd;
    runner::TextCollector collected;
    runner::PipeLines lines;
};

int exit_code(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return status;
}

}  // namespace

RunOutput CmdInterface::execute(const std::string& cmd, const RunOptions& options) {
    std::vector<std::string> args = shell_split(cmd);
    if (args.empty()) {
        throw CommandStartError(fmt::format("Nothing to run in the command \"{}\"", cmd));
    }

    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Child child(start_program(args, options, out.write.get(), err.write.get()));
    out.write.reset();
    err.write.reset();

    std::optional<Clock::time_point> deadline;
    // A limit of centuries is no limit (and would overflow the clock).
    if (options.timeout && *options.timeout < MAX_TIMEOUT_SECONDS) {
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*options.timeout));
    }
    Stream streams[2] = {Stream(std::move(out.read), stdout, options),
                         Stream(std::move(err.read), stderr, options)};
    std::vector<char> buffer(READ_BYTES);
    bool timed_out = false;
    while (streams[0].open() || streams[1].open()) {
        int wait_ms = -1;
        if (deadline) {
            auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                timed_out = true;
                break;
            }
            // Round up so the loop does not spin through the last millisecond.
            wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        struct pollfd fds[3] = {{streams[0].fd.get(), POLLIN, 0},
                                {streams[1].fd.get(), POLLIN, 0},
                                {interrupt::wake_fd(), POLLIN, 0}};
        int n = poll(fds, 3, wait_ms);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Error(
                fmt::format("Cannot wait for the output of {}: {}", args[0], std::strerror(errno)));
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].open() && fds[i].revents != 0) {
                streams[i].read_some(buffer);
            }
        }
        if (fds[2].revents & POLLIN) {
            // The interrupt menu runs here. If it ends the program, the pipes
            // close and the program is left to be reaped in the background.
            interrupt::on_wake();
        }
    }

    if (timed_out) {
        throw RunTimeoutError(
            fmt::format("{} execution time exceeded {} seconds", args[0], *options.timeout), cmd,
            args, streams[0].collected.take(), streams[1].collected.take());
    }

    int returncode = exit_code(child.wait());
    RunOutput result{cmd, std::move(args), returncode, streams[0].collected.take(),
                     streams[1].collected.take()};
    if (returncode != 0) {
        throw RunException(
            fmt::format("{} returned non-zero exit status: {}", result.args[0], returncode),
            result.cmd, result.args, returncode, std::move(result.stdout_text),
            std::move(result.stderr_text));
    }
    return result;
}

}  // namespace vorl
