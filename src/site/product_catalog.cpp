#include "site/product_catalog.h"

#include <fmt/format.h>

#include "config/config.h"
#include "config/definitions.h"
#include "logging/install_logger.h"
#include "runner/cmd_interface.h"
#include "support/semver.h"
#include "support/threads.h"
#include "yaml/json.h"
#include "yaml/yaml.h"

namespace vorl {

namespace {

logging::Logger& logger() {
    static logging::Logger& instance = logging::get_install_logger("product_catalog");
    return instance;
}

// The catalogue written by the products' installers is not ours: say what is
// wrong with it in terms of the config map.
class CatalogError : public Error {
public:
    using Error::Error;
};

}  // namespace

Value& get_product_catalog(Config& config) {
    logger().debug("determining config-management url for products");
    Value& catalog = config.all_product_data;
    if (!catalog.is_object() || catalog.empty()) {
        std::string command =
            fmt::format("kubectl --kubeconfig={} get cm -n services dovra-product-catalog -o json",
                        admin_kubeconfig());
        // The catalogue is only read, so a dry run reads it too.
        RunOutput output = config.connection().sudo(command, {.dryrun = false});
        Value map = json::parse(output.stdout_text);
        auto data = map.is_object() ? map.find("data") : map.end();
        if (!map.is_object() || data == map.end()) {
            throw CatalogError(
                "The product catalogue config map services/dovra-product-catalog has no data");
        }
        if (!data->is_object()) {
            throw CatalogError(
                "The data of the product catalogue config map services/dovra-product-catalog is "
                "not a map of products");
        }
        catalog = std::move(*data);
    }
    std::vector<std::pair<const std::string*, Value*>> texts;
    for (auto it = catalog.begin(); it != catalog.end(); ++it) {
        if (it->is_string()) {
            texts.emplace_back(&it.key(), &it.value());
        }
    }
    // The entries are independent documents; a large catalogue is parsed on
    // several threads. Of several bad entries, the first is reported.
    auto parse = [&texts](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            yaml::LoadOptions options;
            options.file_name = fmt::format("product catalogue entry {}", *texts[i].first);
            *texts[i].second = yaml::load(texts[i].second->get_ref<const std::string&>(), options);
        }
    };
    constexpr std::size_t ENTRIES_PER_THREAD = 64;
    std::size_t parts = std::min<std::size_t>(worker_threads(), texts.size() / ENTRIES_PER_THREAD);
    run_in_slices(texts.size(), std::max<std::size_t>(parts, 1), parse);
    return catalog;
}

std::string highestVersion(const std::vector<std::string>& versions) {
    std::vector<std::size_t> invalid;
    std::optional<std::size_t> highest = semver::highest(versions, &invalid);
    for (std::size_t index : invalid) {
        logger().debug(fmt::format("Found invalid version: {}", versions[index]));
    }
    return highest ? versions[*highest] : std::string();
}

}  // namespace vorl
