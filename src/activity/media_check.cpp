/*
 * Checks the `.tar.gz` archives in the activity's media directory against the products that the
 * process-media stage recorded, and only logs what it finds. check_media lists the archives, reads
 * the first few entry names of each to find the top directory it unpacks to, and compares that
 * path with the `parent_directory` texts that product_locations pulls from the stage record.
 * Archives that cannot be read, or whose names all start with '.', are passed over with debug
 * messages. An extracted product that no recorded product names gets a warning, and an archive
 * with no top directory on disk gets a debug hint.
 */
#include <fmt/format.h>

#include <algorithm>

#include "activity/activity.h"
#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"
#include "support/tar_gz.h"

namespace vorl {

namespace {

logging::Logger& log() {
    return logging::get_install_logger("activity");
}

// Enough entries to get past the "./" entries some archivers write first.
constexpr std::size_t ENTRY_NAMES_READ = 11;

// parent_directory of every product process-media extracted.
std::vector<std::string> product_locations(const Value& record) {
    std::vector<std::string> locations;
    const Value* level = &record;
    // Walks operation_outputs, then stage_params, then process-media, then products. A missing key
    // or a level that is not a mapping ends the walk with no locations at all.
    for (const char* key : {"operation_outputs", "stage_params", "process-media", "products"}) {
        if (!level->is_object()) {
            return locations;
        }
        auto found = level->find(key);
        if (found == level->end()) {
            return locations;
        }
        level = &*found;
    }
    if (!level->is_object()) {
        return locations;
    }
    // Products without `parent_directory` are skipped. The text form is kept because check_media
    // compares it with `top.string()` as plain text.
    for (const auto& [key, product] : level->items()) {
        if (product.is_object() && product.contains("parent_directory")) {
            locations.push_back(value_text(product["parent_directory"]));
        }
    }
    return locations;
}

}  // namespace

void Activity::check_media(const Value& record, const std::string& stage) {
    namespace fs = std::filesystem;
    const fs::path directory = media_dir();
    std::vector<fs::path> archives;
    std::error_code error;
    // Errors while listing end the loop quietly, so a missing or unreadable directory leaves
    // `archives` empty or partial instead of throwing.
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().ends_with(".tar.gz")) {
            archives.push_back(it->path());
        }
    }
    const std::vector<std::string> locations = product_locations(record);

    for (const fs::path& archive_path : archives) {
        std::vector<std::string> names;
        try {
            names = tar_gz_entry_names(archive_path, ENTRY_NAMES_READ);
        } catch (const Error& failure) {
            log().debug(fmt::format("Problems extracting {}:", archive_path.string()));
            log().debug(fmt::format("\t{}", failure.what()));
            log().debug("Ignoring it!");
            continue;
        }
        // Skips names such as "./". For example, names {"./", "pkg-1.0/", "pkg-1.0/manifest"} give
        // "pkg-1.0/", so `top` is `<media>/pkg-1.0`. If every name read starts with '.', such as
        // {"./", "./pkg/a"}, the archive is reported as having no directory.
        auto first = std::find_if(names.begin(), names.end(),
                                  [](const std::string& name) { return !name.starts_with('.'); });
        if (first == names.end()) {
            log().debug(fmt::format("Couldn't find a directory for the {} tar file",
                                    archive_path.string()));
            continue;
        }
        const fs::path top = directory / first->substr(0, first->find('/'));
        // In the process-media stage, unreadable archives are still logged, but no comparison with
        // the products is made.
        if (stage == "process-media") {
            continue;
        }
        // An existing top directory is checked for a product manifest; one without a manifest is
        // passed over without any message.
        if (fs::exists(top, error)) {
            if (fs::exists(top / "vorl-product-manifest.yaml", error) &&
                std::find(locations.begin(), locations.end(), top.string()) == locations.end()) {
                log().warning(formatted(fmt::format(
                    "Tar file {} found in media directory but is not present in the list of "
                    "products VORL is working with, you will need re-run starting from the "
                    "process-media stage to include this product.",
                    archive_path.string())));
            }
        } else {
            log().debug(formatted(fmt::format(
                "{} was found in the media directory, but it hasn't been extracted.  Does "
                "process-media need to be re-ran?",
                archive_path.string())));
        }
    }
}

}  // namespace vorl
