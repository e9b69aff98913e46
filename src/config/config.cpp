/*
 * Keeps the process arguments in a function-local store and implements Config. Config stamps each
 * run with its local start time, takes over the parsed argument map and derives from it the base,
 * state, log and per-run log paths. try_set_args must run before the path accessors and activity()
 * give useful results. activity(), media_base_dir() and the command runner are fetched or built on
 * demand, and the first two are cached in the Config. Helpers here turn argument values into text
 * and decide whether a value counts as given.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <ctime>

#include "activity/activity.h"
#include "config/definitions.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "runner/cmd_interface.h"
#include "stages/stages.h"
#include "support/console.h"
#include "support/file_lock.h"

namespace vorl {

namespace {

std::vector<std::string>& arguments_store() {
    // Constructed on the first call, so it exists whenever set_program_arguments or
    // program_arguments runs, whatever the order of static initialization.
    static std::vector<std::string> arguments;
    return arguments;
}

}  // namespace

void set_program_arguments(std::vector<std::string> arguments) {
    arguments_store() = std::move(arguments);
}

const std::vector<std::string>& program_arguments() {
    return arguments_store();
}

std::string program_command_line() {
    std::string out;
    // Words are joined without quoting, so {"vorl", "-a", "my act"} gives "vorl -a my act", and a
    // word holding a blank cannot be told apart afterwards.
    for (const std::string& word : program_arguments()) {
        if (!out.empty()) {
            out += ' ';
        }
        out += word;
    }
    return out;
}

// For example, the number 5 gives "5", true gives "true", and a list gives its compact JSON, such
// as ["a","b"].
std::string value_text(const Value& value) {
    if (value.is_null()) {
        return "";
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return dump_value(value);
}

// An indent of -1 selects the compact one-line form.
std::string dump_value(const Value& value) {
    // Arguments are bytes from the command line and need not be UTF-8.
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

bool has_value(const Value& value) {
    if (value.is_null()) {
        return false;
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();
    }
    if (value.is_array() || value.is_object()) {
        return !value.empty();
    }
    // Numbers reach here, so 0 and 0.0 count as given; only booleans, texts and containers can
    // count as absent.
    return true;
}

Config::Config() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets; the result is always 14
    // zero-padded digits, year to second, so names made this way sort by time.
    m_timestamp =
        fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

Config::~Config() = default;

void Config::set_args(const Value& args) {
    if (!try_set_args(args)) {
        throw UndefinedActivity();
    }
}

bool Config::try_set_args(const Value& args) {
    // Anything but an object is replaced by an empty map, and m_have_args is set even when the
    // activity then turns out missing, so activity_dict_file and claim_following rely on
    // m_partial_init to tell the two cases apart.
    m_args = args.is_object() ? args : Value::object();
    m_have_args = true;
    Value& activity = m_args["activity"];
    if (!has_value(activity)) {
        m_partial_init = true;
        return false;
    }
    if (!activity.is_string()) {
        // An input file may give a number; everything downstream wants text.
        activity = value_text(activity);
    }
    const std::string name = activity.get<std::string>();
    // The name becomes a directory component (base, media directory). A name
    // that would leave its parent directory is refused before anything is
    // created; other invalid names are reported with the init errors.
    if (name.find('/') != std::string::npos) {
        fail_with_error(
            fmt::format("Activity {} invalid. Names must only contain lowercase "
                        "letters, numbers, periods, and dashes",
                        name));
    }
    if (name == "." || name == "..") {
        fail_with_error(fmt::format("Activity {} invalid. A name cannot be '.' or '..'", name));
    }

    const std::filesystem::path base_dir = this->base_dir();

    // Only the filled-in defaults are created; a directory the user named
    // must exist already.
    bool failed = false;
    const std::pair<const char*, const char*> kinds[] = {{"state_dir", "State"},
                                                         {"log_dir", "Log"}};
    for (const auto& [key, kind] : kinds) {
        Value& given = m_args[key];
        std::filesystem::path directory;
        // Defaults lie under base_dir as state and log, and the filled-in path is written back
        // into the map, so later readers of state_dir and log_dir see it.
        if (!has_value(given)) {
            directory = base_dir / (std::string(key) == "state_dir" ? "state" : "log");
            given = directory.string();
            std::error_code error;
            if (!std::filesystem::is_directory(directory, error)) {
                std::filesystem::create_directories(directory, error);
                if (error) {
                    print_error(fmt::format("Unable to create {}", directory.string()));
                    print_error(fmt::format("{}: '{}'", error.message(), directory.string()));
                    failed = true;
                }
            }
        } else {
            given = value_text(given);
            directory = given.get<std::string>();
        }
        std::error_code error;
        // Runs for defaulted directories too, so a failed creation prints its two lines followed
        // by a does-not-exist line.
        if (!std::filesystem::is_directory(directory, error)) {
            print_error(fmt::format("{} directory {} does not exist.", kind, directory.string()));
            failed = true;
        }
    }
    // Both kinds are checked before exiting, so every directory problem is reported in one run.
    if (failed) {
        throw ExitRequest{1};
    }
    return true;
}

bool Config::dryrun() const {
    auto found = m_args.find("dryrun");
    // Only a boolean true counts; a text such as "true" leaves dry run off.
    return found != m_args.end() && found->is_boolean() && found->get<bool>();
}

logging::Logger& Config::logger() const {
    return logging::get_install_logger();
}

std::filesystem::path Config::logdir() const {
    // Without log_dir, the result is just the relative run name.
    return std::filesystem::path(value_text(m_args.value("log_dir", Value()))) / log_name();
}

std::filesystem::path Config::activity_dict_file() const {
    if (!m_have_args || m_partial_init) {
        return {};
    }
    return std::filesystem::path(value_text(m_args.value("state_dir", Value()))) /
           std::string(ACTIVITY_DICT);
}

Activity& Config::activity() {
    // Built once from the map as it is now; later changes to activity, state_dir or dryrun in the
    // map do not reach the existing object.
    if (!m_activity) {
        m_activity = std::make_unique<Activity>(
            activity_dict_file(), value_text(m_args.value("activity", Value())), dryrun(), *this);
    }
    return *m_activity;
}

void Config::claim_following() {
    if (!m_have_args || m_partial_init) {
        return;
    }
    std::string command;
    for (const std::string& word : program_arguments()) {
        command += command.empty() ? word : " " + word;
    }
    const std::filesystem::path lock =
        std::filesystem::path(value_text(m_args.value("state_dir", Value()))) /
        std::string(FOLLOW_LOCK_FILENAME);
    // An empty answer lets the function return normally; a holder leads to the error and exit
    // below.
    const std::optional<ClaimHolder> holder = claim_for_process(lock, command);
    if (!holder) {
        return;
    }
    const std::string activity = value_text(m_args.value("activity", Value()));
    const std::string other =
        holder->pid > 0 ? fmt::format("vorl process {}{}", holder->pid,
                                      holder->what.empty() ? "" : " (" + holder->what + ")")
                        : std::string("another vorl process");
    logger().error(fmt::format(
        "Activity {} is already being followed by {}. Only one run, resume or restart can follow "
        "an activity at a time: wait for it to end, or stop it with 'vorl -a {} abort'.",
        activity, other, activity));
    throw ExitRequest{1};
}

CmdInterface& Config::connection() {
    CmdInterface& runner = CmdMgr::get_cmd_interface();
    // The runner is shared, so each call rewrites its dry-run flag from this Config.
    runner.dryrun = dryrun();
    return runner;
}

std::filesystem::path Config::base_dir() const {
    auto given = m_args.find("base_dir");
    // An explicit non-null base_dir wins, even when its text is empty.
    if (given != m_args.end() && !given->is_null()) {
        return std::filesystem::path(value_text(*given));
    }
    const std::string name = value_text(m_args.value("activity", Value()));
    if (name.empty()) {
        return {};
    }
    return std::filesystem::path(VORL_BASE_DIR) / name;
}

const std::string& Config::media_base_dir() {
    if (m_media_base_dir) {
        return *m_media_base_dir;
    }
    std::string directory;
    // Any exception from the command, the JSON parse or a missing key or container entry is
    // caught, so the lookup falls back instead of failing.
    try {
        RunOutput output = connection().sudo("kubectl get deployment/dovra-orbo -n argo -o json");
        Value deployment = Value::parse(output.stdout_text);
        const Value& env =
            deployment.at("spec").at("template").at("spec").at("containers").at(0).at("env");
        for (const Value& entry : env) {
            // The first MEDIA_DIR_BASE entry wins; an empty value also leads to the default below.
            if (entry.at("name") == "MEDIA_DIR_BASE") {
                directory = value_text(entry.at("value"));
                break;
            }
        }
    } catch (const std::exception&) {
        logger().debug(
            "Unable to determine media base directory from ORBO deployment. "
            "Using default.");
    }
    if (directory.empty()) {
        directory = std::string(MEDIA_BASE_DIR);
    }
    // The fallback is cached too, so the deployment is queried at most once per Config.
    m_media_base_dir = directory;
    return *m_media_base_dir;
}

std::optional<double> Config::rbd_mount_free_space() {
    struct statvfs info {};
    // A zero block count would divide by zero below, so it is treated like a failed statvfs.
    if (::statvfs(media_base_dir().c_str(), &info) != 0 || info.f_blocks == 0) {
        return std::nullopt;
    }
    // f_bavail counts blocks free to unprivileged users, each f_frsize bytes; with 250 of 1000
    // blocks available, the result is 25.0.
    double available = static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize);
    double total = static_cast<double>(info.f_blocks) * static_cast<double>(info.f_frsize);
    return 100.0 * available / total;
}

}  // namespace vorl
