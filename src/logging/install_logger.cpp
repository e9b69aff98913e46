#include "logging/install_logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "logging/run_log_dir.h"
#include "support/status_line.h"
#include "support/write_all.h"

namespace vorl::logging {

namespace fs = std::filesystem;

namespace {

// Everything the outputs need, behind one lock. Holding the lock while
// formatting and writing keeps records of different threads whole and in
// the order they were written.
struct Facility {
    std::mutex mutex;

    // The install logger's own threshold. Until the file output is set up it
    // is the facility's default, warning.
    int threshold = WARNING;
    std::map<int, std::string> names;
    std::set<std::string, std::less<>> module_names;
    std::set<std::string, std::less<>> logger_methods;

    int file_fd = -1;
    fs::path file_path;
    bool file_verbose = false;

    bool console = false;
    int console_level = LOG_DEFAULT_CONSOLE_LEVEL;
    bool console_verbose = false;
    int console_fd = STDERR_FILENO;
};

void set_defaults(Facility& f) {
    if (f.file_fd >= 0) {
        ::close(f.file_fd);
    }
    f.threshold = WARNING;
    f.names = {{0, "NOTSET"},        {DEBUG, "DEBUG"}, {INFO, "INFO"},
               {WARNING, "WARNING"}, {ERROR, "ERROR"}, {CRITICAL, "CRITICAL"}};
    f.module_names = {"NOTSET",   "DEBUG",     "INFO",     "WARN",  "WARNING", "ERROR",
                      "CRITICAL", "FATAL",     "debug",    "info",  "warning", "warn",
                      "error",    "exception", "critical", "fatal", "log"};
    f.logger_methods = {"debug",    "info",  "warning", "warn", "error",         "exception",
                        "critical", "fatal", "log",     "name", "is_enabled_for"};
    f.file_fd = -1;
    f.file_path.clear();
    f.file_verbose = false;
    f.console = false;
    f.console_level = LOG_DEFAULT_CONSOLE_LEVEL;
    f.console_verbose = false;
    f.console_fd = STDERR_FILENO;
}

// Never destroyed: records logged from static destructors or from threads
// still running at exit must find the facility intact.
Facility& facility() {
    static Facility* instance = [] {
        auto* f = new Facility();
        set_defaults(*f);
        return f;
    }();
    return *instance;
}

std::string name_of(const Facility& f, int level) {
    auto found = f.names.find(level);
    if (found != f.names.end()) {
        return found->second;
    }
    if (level == TRACE) {
        return "TRACE";
    }
    if (level == DRYRUN) {
        return "DRYRUN";
    }
    return fmt::format("Level {}", level);
}

// Writes a whole record. A record that cannot be written is lost rather than
// failing the caller: logging must never be the reason a step fails.
// Standard error may be a terminal that another program switched to
// non-blocking mode; the write waits until it takes more rather than cut the
// line, but not for ever.
void write_record(int fd, std::string_view data) {
    [[maybe_unused]] int error = write_all(fd, data, std::chrono::milliseconds(5000));
}

std::string location_text(const SourceLocation& where) {
    std::string module = fs::path(where.file_name()).stem().string();
    return fmt::format("{}.{}:{}", module, function_base_name(where.function_name()), where.line());
}

void emit(int level, std::string_view message, const SourceLocation& where) {
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    if (level < f.threshold) {
        return;
    }
    if (f.file_fd < 0 && !f.console) {
        if (level >= WARNING) {
            write_record(f.console_fd, fmt::format("{}\n", message));
        }
        return;
    }
    const std::string name = name_of(f, level);
    std::string location;
    if ((f.file_fd >= 0 && f.file_verbose) || (f.console && f.console_verbose)) {
        location = location_text(where);
    }
    if (f.file_fd >= 0) {
        std::string line =
            f.file_verbose
                ? fmt::format("{} {} {} {}\n", format_timestamp(std::chrono::system_clock::now()),
                              name, location, message)
                : fmt::format("{} {} {}\n", format_timestamp(std::chrono::system_clock::now()),
                              name, message);
        write_record(f.file_fd, line);
    }
    if (f.console && level >= f.console_level) {
        std::string line = f.console_verbose ? fmt::format("{} {} {}\n", name, location, message)
                                             : fmt::format("{} {}\n", name, message);
        // Progress (begin and end lines, pod output) passes above the status
        // line; anything that needs the reader's eye clears it until the
        // next update.
        status_line::write_around(f.console_fd, line, level < WARNING);
    }
}

std::string to_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Points <log_dir>/install.log at `target`. The link is made under a temporary
// name and renamed over the old one, so a second run starting in the same
// second cannot make the first fail between removal and creation. Something
// at that name that is not a link is left alone, and the failure reported.
void repoint_link(const fs::path& link, const fs::path& target) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(link, ec);
    if (fs::exists(status) && !fs::is_symlink(status)) {
        // Never replace what the user keeps there; say what is in the way.
        throw fs::filesystem_error(
            fmt::format("cannot point {} at the new log file: it exists and is not a "
                        "symbolic link (move it away)",
                        link.string()),
            target, link, std::make_error_code(std::errc::file_exists));
    }
    fs::path temporary = link;
    temporary += fmt::format(".{}.tmp", ::getpid());
    fs::remove(temporary, ec);
    fs::create_symlink(target, temporary);
    fs::rename(temporary, link, ec);
    if (ec) {
        fs::remove(temporary);
        throw fs::filesystem_error("cannot create symbolic link", target, link, ec);
    }
}

}  // namespace

bool Logger::is_enabled_for(int level) const {
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    return level >= f.threshold;
}

void Logger::log(int level, std::string_view message, SourceLocation where) const {
    emit(level, message, where);
}

Logger& get_install_logger(std::string_view module) {
    static std::mutex mutex;
    // Never destroyed, like the facility: references handed out stay valid.
    static auto* loggers = new std::map<std::string, std::unique_ptr<Logger>, std::less<>>();
    std::string name(LOG_DEFAULT_NAME);
    if (!module.empty()) {
        name = fmt::format("{}.{}", LOG_DEFAULT_NAME, module);
    }
    std::lock_guard lock(mutex);
    auto found = loggers->find(name);
    if (found == loggers->end()) {
        found = loggers->emplace(name, std::make_unique<Logger>(name)).first;
    }
    return *found->second;
}

std::string make_run_log_dir(const fs::path& log_dir, std::string_view timestamp) {
    std::error_code failed;
    fs::create_directories(log_dir, failed);
    if (failed) {
        throw fs::filesystem_error(
            fmt::format("cannot create the log directory {}", log_dir.string()), log_dir, failed);
    }
    // A bounded search: past this many commands in one second something else
    // is wrong, and the last name is shared rather than failing the command.
    constexpr int MOST = 1000;
    std::string name(timestamp);
    for (int n = 2; n <= MOST; ++n) {
        // create_directory answers false, without an error, for a directory
        // that exists: that one belongs to another command.
        if (fs::create_directory(log_dir / name, failed)) {
            return name;
        }
        if (failed) {
            throw fs::filesystem_error(
                fmt::format("cannot create the log directory {}", (log_dir / name).string()),
                log_dir / name, failed);
        }
        name = fmt::format("{}-{}", timestamp, n);
    }
    return name;
}

Logger& install_logger_file_init(const fs::path& log_dir, std::string_view timestamp,
                                 bool verbose) {
    {
        Facility& f = facility();
        std::lock_guard lock(f.mutex);
        f.threshold = LOG_DEFAULT_FILE_LEVEL;
    }
    const fs::path run_dir = log_dir / std::string(timestamp);
    std::error_code created;
    fs::create_directories(run_dir, created);
    if (created) {
        throw fs::filesystem_error(
            fmt::format("cannot create the log directory {}", run_dir.string()), run_dir, created);
    }
    // Absolute, so that the link resolves whatever directory the log
    // directory was named relative to.
    const fs::path file = fs::absolute(run_dir / std::string(LOG_DEFAULT_FILENAME));
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw fs::filesystem_error("cannot open log file", file,
                                   std::error_code(errno, std::generic_category()));
    }
    try {
        repoint_link(log_dir / std::string(LOG_DEFAULT_FILENAME), file);
    } catch (...) {
        ::close(fd);
        throw;
    }

    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    if (f.file_fd >= 0) {
        ::close(f.file_fd);
    }
    f.file_fd = fd;
    f.file_path = file;
    f.file_verbose = verbose;
    return get_install_logger();
}

Logger& install_logger_stream_init(int log_console_level, bool verbose) {
    {
        Facility& f = facility();
        std::lock_guard lock(f.mutex);
        f.console = true;
        f.console_level = log_console_level;
        f.console_verbose = verbose;
    }
    return get_install_logger();
}

void addLoggingLevel(std::string_view levelName, int levelNum, std::string_view methodName) {
    const std::string method = methodName.empty() ? to_lower(levelName) : std::string(methodName);
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    if (f.module_names.contains(levelName)) {
        throw LoggingLevelError(fmt::format("{} already defined in logging module", levelName));
    }
    if (f.module_names.contains(method)) {
        throw LoggingLevelError(fmt::format("{} already defined in logging module", method));
    }
    if (f.logger_methods.contains(method)) {
        throw LoggingLevelError(fmt::format("{} already defined in logger class", method));
    }
    f.names[levelNum] = std::string(levelName);
    f.module_names.emplace(levelName);
    f.module_names.insert(method);
    f.logger_methods.insert(method);
}

void shorten_log_status() {
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    f.names[DEBUG] = "DBG ";
    f.names[INFO] = "INFO";
    f.names[WARNING] = "WARN";
    f.names[ERROR] = "ERR ";
    f.names[CRITICAL] = "CRIT";
}

std::string level_name(int level) {
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    return name_of(f, level);
}

fs::path get_log_filename(const fs::path& log_dir, std::string_view timestamp,
                          std::string_view name) {
    fs::path path = log_dir / std::string(timestamp) / fmt::format("{}.log", name);
    if (fs::exists(path)) {
        throw LoggingError(fmt::format("{} already exists.", path.string()));
    }
    return path;
}

fs::path log_file_path() {
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    return f.file_path;
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto micros = duration_cast<microseconds>(when - seconds).count();
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::string text =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                    utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (micros != 0) {
        text += fmt::format(".{:06}", micros);
    }
    text += 'Z';
    return text;
}

std::string function_base_name(std::string_view pretty) {
    // Template arguments are spelt out after the signature.
    if (auto with = pretty.find(" [with "); with != std::string_view::npos) {
        pretty = pretty.substr(0, with);
    }
    // A lambda's name is "<enclosing signature>::<lambda(...)>".
    if (auto lambda = pretty.find("::<lambda"); lambda != std::string_view::npos) {
        pretty = pretty.substr(0, lambda);
    }
    // Cut the parameter list and anything after it (const, &, noexcept).
    if (auto close = pretty.rfind(')'); close != std::string_view::npos) {
        int depth = 0;
        for (std::size_t i = close + 1; i-- > 0;) {
            if (pretty[i] == ')') {
                ++depth;
            } else if (pretty[i] == '(' && --depth == 0) {
                pretty = pretty.substr(0, i);
                break;
            }
        }
    }
    // Operators carry characters that look like template brackets.
    if (auto op = pretty.rfind("operator");
        op != std::string_view::npos &&
        (op == 0 || pretty[op - 1] == ':' || pretty[op - 1] == ' ')) {
        return std::string(pretty.substr(op));
    }
    // Template arguments of the function itself, as in "f<int>".
    if (!pretty.empty() && pretty.back() == '>') {
        int depth = 0;
        for (std::size_t i = pretty.size(); i-- > 0;) {
            if (pretty[i] == '>') {
                ++depth;
            } else if (pretty[i] == '<' && --depth == 0) {
                pretty = pretty.substr(0, i);
                break;
            }
        }
    }
    // What is left is "[return type ]qualifiers::name".
    if (auto cut = pretty.find_last_of(": "); cut != std::string_view::npos) {
        pretty = pretty.substr(cut + 1);
    }
    return std::string(pretty);
}

void reset_for_tests() {
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    set_defaults(f);
}

void set_console_fd_for_tests(int fd) {
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    f.console_fd = fd;
}

}  // namespace vorl::logging
