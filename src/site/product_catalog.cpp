#include "site/product_catalog.h"

#include <fmt/format.h>

#include "config/config.h"
#include "config/definitions.h"
#include "logging/install_logger.h"
#include "runner/cmd_interface.h"
#include "support/json.h"
#include "support/semver.h"
#include "support/yaml.h"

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
    for (auto& [product, entry] : catalog.items()) {
        if (entry.is_string()) {
            yaml::LoadOptions options;
            options.file_name = fmt::format("product catalogue entry {}", product);
            entry = yaml::load(entry.get_ref<const std::string&>(), options);
        }
    }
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
