#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/value.h"

namespace vorl {

struct StageInfo {
    std::string_view name;
    std::string_view description;
};

// The stage catalogue in order of execution; a stage's position is its index
// wherever stages are numbered.
inline constexpr std::array<StageInfo, 11> STAGE_DICT{{
    {"process-media",
     "Inventory and extract products in the media directory for use in subsequent stages"},
    {"pre-install-check", "Perform pre-install readiness checks"},
    {"deliver-product", "Upload product content onto the system"},
    {"update-fenric-config", "Merge working branches and perform automated FENRIC configuration"},
    {"update-kesh-config", "Update KESH configuration utilizing yorp bootprep"},
    {"prepare-images",
     "Build and configure management node and/or managed node images utilizing yorp bootprep"},
    {"management-nodes-rollout", "Rolling rebuild of management nodes"},
    {"deploy-product", "Deploy services to system"},
    {"post-install-service-check", "Perform post-install checks of deployed product services"},
    {"managed-nodes-rollout", "Rolling reboot of managed nodes"},
    {"post-install-check", "Perform post-install checks"},
}};

// Index of a stage in STAGE_DICT, or nothing for an unknown name.
std::optional<std::size_t> stage_index(std::string_view name);

// Stages that cannot be aborted. Empty: every stage can be aborted.
inline constexpr std::array<std::string_view, 0> NOABORT_STAGES{};

// File names, relative to the directory their user names.
inline constexpr std::string_view ACTIVITY_DICT = "activity_dict.yaml";
inline constexpr std::string_view STAGE_HIST_FILENAME = "stage_hist.yaml";
// In the state directory: held around every change of the activity file and
// the stage history, so that two processes on one activity lose nothing.
inline constexpr std::string_view STATE_LOCK_FILENAME = ".state.lock";
// In the state directory: held by the one process that follows the
// activity's run (run, resume, restart); names that process.
inline constexpr std::string_view FOLLOW_LOCK_FILENAME = ".follow.lock";
inline constexpr std::string_view RECIPE_VARS = "product_vars.yaml";
inline constexpr std::string_view MEDIA_VERSIONS = "media_versions.yaml";
inline constexpr std::string_view SESSION_VARS = "session_vars.yaml";
inline constexpr std::string_view BP_CONFIG_MANAGED = "compute-and-wopa-bootprep.yaml";
inline constexpr std::string_view BP_CONFIG_MANAGEMENT = "management-bootprep.yaml";

// Directories of the cluster's shared upgrade area.
inline constexpr std::string_view RBD_BASE_DIR = "/etc/dovra/upgrade/mirel";
inline constexpr std::string_view VORL_BASE_DIR = "/etc/dovra/upgrade/mirel/vorl";
inline constexpr std::string_view MEDIA_BASE_DIR = RBD_BASE_DIR;

// Logging constants.
inline constexpr std::string_view LOG_DEFAULT_NAME = "install";
inline constexpr std::string_view LOG_DEFAULT_FILENAME = "install.log";
inline constexpr int LOG_DEFAULT_FILE_LEVEL = 10;
inline constexpr int LOG_DEFAULT_CONSOLE_LEVEL = 20;

// Level names and numbers, highest first. `--level` offers all but DRYRUN.
inline constexpr std::array<std::pair<std::string_view, int>, 7> LOG_LEVELS{{
    {"CRITICAL", 50},
    {"ERROR", 40},
    {"WARNING", 30},
    {"DRYRUN", 21},
    {"INFO", 20},
    {"DEBUG", 10},
    {"TRACE", 9},
}};

// Number of a level name of LOG_LEVELS, or nothing for an unknown name.
std::optional<int> log_level_number(std::string_view name);

// Settings beyond the command line, each with a built-in default that an
// environment variable of the same name replaces.
std::string api_gateway_host();    // VORL_API_GATEWAY
std::string default_media_host();  // VORL_MEDIA_HOST
std::string admin_kubeconfig();    // VORL_ADMIN_KUBECONFIG

inline constexpr std::string_view DEFAULT_API_GATEWAY = "api-gateway.local";
inline constexpr std::string_view DEFAULT_MEDIA_HOST = "mgmt-m001";
inline constexpr std::string_view DEFAULT_ADMIN_KUBECONFIG = "/etc/kubernetes/admin.conf";

// Argument-map entries that workflow details leave out while they hold these
// values: the built-in defaults of the `run` options, and its handler.
Value arg_defaults();

}  // namespace vorl
