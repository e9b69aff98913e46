/*
 * Looks up stages and log levels by name in the tables of the definitions header, reads three
 * settings that an environment variable may override, and builds the default entries of the
 * argument map.
 */
#include "config/definitions.h"

#include <cstdlib>

namespace vorl {

namespace {

std::string setting(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    // A variable set to an empty text counts as unset, so the built-in default applies.
    if (value != nullptr && *value != '\0') {
        return value;
    }
    return std::string(fallback);
}

}  // namespace

std::optional<std::size_t> stage_index(std::string_view name) {
    // A linear search; the index found is the stage's position in execution order.
    for (std::size_t i = 0; i < STAGE_DICT.size(); ++i) {
        if (STAGE_DICT[i].name == name) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<int> log_level_number(std::string_view name) {
    for (const auto& [level_name, number] : LOG_LEVELS) {
        if (level_name == name) {
            return number;
        }
    }
    return std::nullopt;
}

std::string api_gateway_host() {
    return setting("VORL_API_GATEWAY", DEFAULT_API_GATEWAY);
}

std::string default_media_host() {
    return setting("VORL_MEDIA_HOST", DEFAULT_MEDIA_HOST);
}

std::string admin_kubeconfig() {
    return setting("VORL_ADMIN_KUBECONFIG", DEFAULT_ADMIN_KUBECONFIG);
}

Value arg_defaults() {
    Value defaults = Value::object();
    defaults["concurrent_management_rollout_percentage"] = 20;
    defaults["func"] = "process_install";
    defaults["level"] = "INFO";
    defaults["limit_managed_rollout"] = Value::array({"Compute"});
    defaults["limit_management_rollout"] = Value::array();
    defaults["managed_rollout_strategy"] = "stage";
    // Read at each call, so the value of VORL_MEDIA_HOST at that moment decides the default.
    defaults["media_host"] = default_media_host();
    return defaults;
}

}  // namespace vorl
