// The site-variable inputs of a run, kept in the state directory so that a
// later `resume` or `restart` renders session_vars.yaml from the same files
// the administrator chose for the run, not from the recipe repository.

#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "activity/activity.h"
#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "support/atomic_file.h"
#include "yaml/yaml.h"

namespace vorl {

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("activity");
}

// The site-variable inputs a `run` used (absolute paths), in the state
// directory.
constexpr std::string_view SITE_INPUTS = "site_inputs.yaml";

struct SiteInput {
    const char* key;
    const char* option;
    bool is_path;
};

// In the order they are reported.
constexpr std::array<SiteInput, 6> SITE_INPUT_KEYS{{
    {"recipe_vars", "--recipe-vars", true},
    {"site_vars", "--site-vars", true},
    {"bootprep_config_dir", "--bootprep-config-dir", true},
    {"bootprep_config_managed", "--bootprep-config-managed", true},
    {"bootprep_config_management", "--bootprep-config-management", true},
    {"mask_recipe_prods", "--mask-recipe-prods", false},
}};

// What `recipe_vars` and the bootprep files of a run may have been filled in
// from: a bootprep configuration directory given anew replaces them all.
bool follows_bootprep_dir(std::string_view key) {
    return key == "recipe_vars" || key == "bootprep_config_managed" ||
           key == "bootprep_config_management";
}

std::string shown(const Value& value) {
    if (value.is_array()) {
        std::string words;
        for (const Value& word : value) {
            words += words.empty() ? value_text(word) : " " + value_text(word);
        }
        return words;
    }
    return value_text(value);
}

std::filesystem::path site_inputs_file(const Value& args) {
    return std::filesystem::path(value_text(args.value("state_dir", Value()))) /
           std::string(SITE_INPUTS);
}

}  // namespace

void Activity::record_site_inputs() {
    if (m_dryrun) {
        return;
    }
    const Value& args = m_config.args();
    Value record = Value::object();
    for (const SiteInput& input : SITE_INPUT_KEYS) {
        const Value given = args.value(input.key, Value());
        if (!has_value(given)) {
            record[input.key] = nullptr;
        } else if (input.is_path) {
            record[input.key] = std::filesystem::absolute(value_text(given)).string();
        } else {
            record[input.key] = given;
        }
    }
    write_file_atomically(site_inputs_file(args), yaml::dump(record));
}

void Activity::apply_site_inputs() {
    Value& args = m_config.args();
    const std::filesystem::path file = site_inputs_file(args);
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return;  // state of an older version, or no run yet: as given
    }
    Value record;
    try {
        record = yaml::load_file(file);
    } catch (const yaml::ParseError& parse_error) {
        record = parse_error.what();
    }
    if (!record.is_object()) {
        logger().error("Problems were encountered:");
        logger().error(fmt::format(
            "\t1: The site-variable inputs of the run in {} cannot be read ({}); correct or "
            "remove the file, or give the inputs again",
            file.string(), record.is_string() ? record.get<std::string>() : "not a mapping"));
        throw ExitRequest{1};
    }

    const bool new_bootprep_dir = has_value(args.value("bootprep_config_dir", Value()));
    std::vector<std::string> problems;
    for (const SiteInput& input : SITE_INPUT_KEYS) {
        const Value given = args.value(input.key, Value());
        if (has_value(given)) {
            logger().info(
                fmt::format("Using {} {} as given to this command", input.option, shown(given)));
            continue;
        }
        if (new_bootprep_dir && follows_bootprep_dir(input.key)) {
            continue;
        }
        const Value recorded = record.value(input.key, Value());
        if (!has_value(recorded)) {
            continue;
        }
        if (input.is_path && !std::filesystem::exists(value_text(recorded), error)) {
            problems.push_back(
                fmt::format("{} {} of the run (recorded in {}) no longer exists; give it "
                            "again with {}",
                            input.option, value_text(recorded), file.string(), input.option));
            continue;
        }
        args[input.key] = recorded;
        logger().info(fmt::format("Using {} {} as recorded by the run in {}", input.option,
                                  shown(recorded), file.string()));
    }
    if (!problems.empty()) {
        logger().error("Problems were encountered:");
        for (std::size_t i = 0; i < problems.size(); ++i) {
            logger().error(fmt::format("\t{}: {}", i + 1, problems[i]));
        }
        throw ExitRequest{1};
    }
}

}  // namespace vorl
