#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "activity/activity.h"
#include "cli/handlers.h"
#include "cli/run_options.h"
#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"
#include "stages/stages.h"
#include "support/atomic_file.h"
#include "yaml/yaml.h"

namespace vorl::cli {

namespace fs = std::filesystem;

namespace {

// Python's names for the kinds an input file can give where a list belongs.
std::string kind_name(const Value& value) {
    if (value.is_string()) {
        return "str";
    }
    if (value.is_boolean()) {
        return "bool";
    }
    if (value.is_number_integer()) {
        return "int";
    }
    if (value.is_number_float()) {
        return "float";
    }
    if (value.is_object()) {
        return "dict";
    }
    return "NoneType";
}

// `concurrency` read as an integer the way int() reads a text: blanks around
// it and a sign are allowed, nothing else.
std::optional<long long> read_integer(const Value& value) {
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    std::string text = value.get<std::string>();
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
    std::size_t digits = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (digits == text.size() || !std::all_of(text.begin() + static_cast<long>(digits), text.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void copy_times(const fs::path& destination, const struct stat& info) {
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::utimensat(AT_FDCWD, destination.c_str(), times, 0);
}

void copy_tree_inner(const fs::path& source, const fs::path& destination, std::string_view exclude,
                     std::set<std::pair<dev_t, ino_t>>& entered) {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        throw fs::filesystem_error("cannot read", source,
                                   std::error_code(errno, std::generic_category()));
    }
    if (!entered.insert({info.st_dev, info.st_ino}).second) {
        return;  // a link back to a directory already being copied
    }
    fs::create_directories(destination);
    for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        if (name == exclude) {
            continue;
        }
        const fs::path target = destination / name;
        if (fs::is_directory(entry.path())) {  // follows links
            copy_tree_inner(entry.path(), target, exclude, entered);
        } else {
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
            struct stat file_info {};
            if (::stat(entry.path().c_str(), &file_info) == 0) {
                ::chmod(target.c_str(), file_info.st_mode & 07777);
                copy_times(target, file_info);
            }
        }
    }
    entered.erase({info.st_dev, info.st_ino});
    ::chmod(destination.c_str(), info.st_mode & 07777);
    copy_times(destination, info);
}

// The checks of one validation, collecting problems to report together.
class RunOptionCheck {
public:
    explicit RunOptionCheck(Config& config) : m_config(config), m_args(config.args()) {}

    void run();

private:
    Value get(const char* key) const { return m_args.value(key, Value()); }
    bool given(const char* key) const { return has_value(get(key)); }
    void warn_or_error(const std::string& message, bool non_bp_suppress = false);
    void check_bootprep_arg(const std::string& key);
    void bootprep_inputs();

    Config& m_config;
    Value& m_args;
    std::vector<std::string> m_problems;
    bool m_in_bootprep_stage = false;
    bool m_got_bootprep_error = false;
};

logging::Logger& log() {
    return logging::get_install_logger();
}

void RunOptionCheck::warn_or_error(const std::string& message, bool non_bp_suppress) {
    if (m_in_bootprep_stage) {
        m_problems.push_back(message);
    } else if (!non_bp_suppress) {
        log().warning(message);
    }
}

void RunOptionCheck::bootprep_inputs() {
    const Value managed_given = get("bootprep_config_managed");
    const Value management_given = get("bootprep_config_management");

    if (given("bootprep_config_dir")) {
        const std::string dir = value_text(get("bootprep_config_dir"));
        if (!given("recipe_vars")) {
            const fs::path recipe = fs::path(dir) / "product_vars.yaml";
            if (fs::exists(recipe)) {
                m_args["recipe_vars"] = recipe.string();
            } else {
                warn_or_error(fmt::format("product_vars.yaml could not be found in {}", dir));
            }
        }
        auto find_input = [&](const Value& given_value, const char* key, const char* option,
                              const char* default_name) {
            if (has_value(given_value)) {
                const std::string path = value_text(given_value);
                if (fs::exists(path)) {
                    return true;
                }
                warn_or_error(
                    fmt::format("{} {} was specified, but could not be found", option, path));
                return false;
            }
            const fs::path fallback = fs::path(dir) / "bootprep" / default_name;
            if (fs::exists(fallback)) {
                m_args[key] = fallback.string();
                return true;
            }
            return false;
        };
        const bool managed =
            find_input(managed_given, "bootprep_config_managed", "--bootprep-config-managed",
                       "compute-and-wopa-bootprep.yaml");
        const bool management =
            find_input(management_given, "bootprep_config_management",
                       "--bootprep-config-management", "management-bootprep.yaml");
        if (!managed && !management) {
            warn_or_error(formatted(fmt::format(
                "--bootprep-config-dir was specified, but neither compute-and-wopa-bootprep.yaml "
                "nor management-bootprep.yaml could be found.  Add at least one of them to the "
                "following directory: {}/bootprep, or specify them with the "
                "`--bootprep-config-managed` and/or `--bootprep-config-management` argument(s).",
                dir)));
        } else if (!managed) {
            log().warning(formatted(fmt::format(
                "The managed images will not be built because the input file could not be "
                "found.  If this was not intended, add compute-and-wopa-bootprep.yaml to the "
                "{}/bootprep directory, or specify it with the `--bootprep-config-managed` "
                "argument.",
                dir)));
        } else if (!management) {
            log().warning(formatted(fmt::format(
                "The management images will not be built because the input file could not be "
                "found.  If this was not intended, add management-bootprep.yaml to the "
                "{}/bootprep directory, or specify it with the `--bootprep-config-management` "
                "argument.",
                dir)));
        }
    } else if ((has_value(managed_given) || has_value(management_given)) && m_in_bootprep_stage) {
        if (!has_value(managed_given)) {
            log().warning(
                "--bootprep-config-management was specified without --bootprep-config-managed.  "
                "The managed images will not be built.");
        }
        if (!has_value(management_given)) {
            log().warning(
                "--bootprep-config-managed was specified without --bootprep-config-management.  "
                "The management images will not be built.");
        }
    } else if (!has_value(managed_given) && !has_value(management_given) && m_in_bootprep_stage) {
        m_problems.push_back(
            "A bootprep stage was specified, but neither --bootprep-config-management\n"
            "nor --bootprep-config-managed were specified.");
    }
}

void RunOptionCheck::check_bootprep_arg(const std::string& key) {
    if (m_got_bootprep_error) {
        return;
    }
    std::string option = "--" + key;
    std::replace(option.begin(), option.end(), '_', '-');
    const Value value = get(key.c_str());
    if (!has_value(value)) {
        return;
    }
    const std::string path = value_text(value);
    if (!fs::exists(path)) {
        m_got_bootprep_error = true;
        m_problems.push_back(
            fmt::format("{} {} was specified, but the file could not be found", option, path));
        return;
    }
    constexpr std::string_view JOIN = "\n            ";
    const Value media = get("media_dir");
    if (!has_value(media)) {
        warn_or_error(fmt::format("A media directory was not {}found and was not specified while "
                                  "{}running a bootprep stage.  It must be a subdirectory under "
                                  "{}{}.  Was process-media ran?",
                                  JOIN, JOIN, JOIN, m_config.media_base_dir()),
                      true);
        m_got_bootprep_error = true;
        return;
    }
    const fs::path media_dir = value_text(media);
    if (!fs::exists(media_dir)) {
        warn_or_error(fmt::format("`{} {}` was specified, but {}`-m/--media-dir` does not exist.  "
                                  "The {}media directory is necessary during the bootprep "
                                  "stages. ",
                                  key, path, JOIN, JOIN),
                      true);
        m_got_bootprep_error = true;
        return;
    }

    const std::string copy_dir = ".bootprep-" + value_text(get("activity"));
    const std::string name = fs::path(path).filename().string();
    const fs::path destination = name.empty() ? media_dir / copy_dir : media_dir / copy_dir / name;
    fs::create_directories(destination.parent_path());
    fs::remove_all(destination);
    if (fs::is_directory(path)) {
        copy_tree(path, destination, copy_dir);
    } else {
        fs::copy_file(path, destination, fs::copy_options::overwrite_existing);
        fs::permissions(destination, fs::status(path).permissions());
    }
    m_args["relative_" + key] = name.empty() ? copy_dir : copy_dir + "/" + name;
}

void RunOptionCheck::run() {
    std::vector<std::string> selected = m_config.stages->stages();

    check_media_dir(m_config, selected);

    const Value concurrency = get("concurrency");
    if (!concurrency.is_null()) {
        std::optional<long long> number = read_integer(concurrency);
        if (!number) {
            m_problems.push_back("`--concurrency` requires a positive integer argument.");
        } else if (*number < 1) {
            m_problems.push_back("`--concurrency` requires at least one thread.");
        }
    }

    m_in_bootprep_stage = std::any_of(selected.begin(), selected.end(), [](const std::string& s) {
        return s == "update-fenric-config" || s == "update-kesh-config";
    });
    if (m_in_bootprep_stage && !given("bootprep_config_dir") && !given("recipe_vars") &&
        !given("site_vars")) {
        m_problems.push_back(
            "bootprep or fenric stages were called, but none of --site-vars/-sv, "
            "--bootprep-config-dir/-bpcd, nor --recipe-vars/-rv were specified. At least one of "
            "them needs to be specified");
    }

    bootprep_inputs();

    const Value masked = get("mask_recipe_prods");
    if (!masked.is_null() && !masked.is_array()) {
        m_problems.push_back(fmt::format(
            "-mrp/--mask-recipe-prods requires a list, but the argument was passed as {}",
            kind_name(masked)));
    }

    for (const char* key :
         {"bootprep_config_dir", "bootprep_config_managed", "bootprep_config_management"}) {
        try {
            check_bootprep_arg(key);
        } catch (const fs::filesystem_error& error) {
            m_got_bootprep_error = true;
            m_problems.push_back(fmt::format("Unable to copy {} into the media directory: {}",
                                             value_text(get(key)), error.what()));
        }
    }

    if (!m_problems.empty()) {
        log().error("Problems were encountered:");
        for (std::size_t i = 0; i < m_problems.size(); ++i) {
            log().error(fmt::format("\t{}: {}", i + 1, m_problems[i]));
        }
        throw ExitRequest{1};
    }

    Value list = Value::array();
    for (const std::string& stage : selected) {
        list.push_back(stage);
    }
    write_file_atomically(fs::path(value_text(get("state_dir"))) / "curr_stages.yaml",
                          yaml::dump(list));

    if (std::optional<double> free = m_config.rbd_mount_free_space()) {
        const std::vector<std::string>& argv = program_arguments();
        if (std::optional<std::string> warning =
                free_space_warning(*free, m_config.media_base_dir(),
                                   argv.empty() ? std::string("vorl") : argv.front())) {
            log().warning(*warning);
        }
    }
}

}  // namespace

void copy_tree(const fs::path& source, const fs::path& destination, std::string_view exclude) {
    std::set<std::pair<dev_t, ino_t>> entered;
    copy_tree_inner(source, destination, exclude, entered);
}

std::optional<std::string> free_space_warning(double percent, std::string_view base,
                                              std::string_view invocation) {
    if (!(percent < 10.0)) {
        return std::nullopt;
    }
    // Shortest text that reads back as the same number, with a ".0" on a
    // whole number, as the user's other tools print it.
    std::string number = fmt::format("{}", percent);
    if (number.find_first_of(".en") == std::string::npos) {
        number += ".0";
    }
    return fmt::format(
        "Free space on {} is\n        only {}.  If disk space is too low, {} will\n        not be "
        "able to write logs or other neccessary files",
        base, number, invocation);
}

void validate_run_options(Config& config) {
    RunOptionCheck(config).run();
}

}  // namespace vorl::cli
