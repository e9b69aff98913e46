#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "activity/activity.h"
#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"

namespace vorl {

namespace {

logging::Logger& log() {
    return logging::get_install_logger("activity");
}

// Enough entries to get past the "./" entries some archivers write first.
constexpr int ENTRY_NAMES_READ = 11;

// The names of the first entries of a gzip-compressed tar archive; only the
// headers are read, never the contents. Throws Error with libarchive's text
// when the file is not such an archive or ends early.
std::vector<std::string> first_entry_names(const std::filesystem::path& path) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                  &archive_read_free);
    if (!reader) {
        throw Error("out of memory");
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    auto failure = [&reader] {
        const char* text = archive_error_string(reader.get());
        return Error(text != nullptr ? text : "unreadable archive");
    };
    if (archive_read_open_filename(reader.get(), path.c_str(), 10240) != ARCHIVE_OK) {
        throw failure();
    }
    std::vector<std::string> names;
    archive_entry* entry = nullptr;
    while (names.size() < ENTRY_NAMES_READ) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            throw failure();
        }
        const char* name = archive_entry_pathname(entry);
        names.emplace_back(name != nullptr ? name : "");
    }
    return names;
}

// parent_directory of every product process-media extracted.
std::vector<std::string> product_locations(const Value& record) {
    std::vector<std::string> locations;
    const Value* level = &record;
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
            names = first_entry_names(archive_path);
        } catch (const Error& failure) {
            log().debug(fmt::format("Problems extracting {}:", archive_path.string()));
            log().debug(fmt::format("\t{}", failure.what()));
            log().debug("Ignoring it!");
            continue;
        }
        auto first = std::find_if(names.begin(), names.end(),
                                  [](const std::string& name) { return !name.starts_with('.'); });
        if (first == names.end()) {
            log().debug(fmt::format("Couldn't find a directory for the {} tar file",
                                    archive_path.string()));
            continue;
        }
        const fs::path top = directory / first->substr(0, first->find('/'));
        if (stage == "process-media") {
            continue;
        }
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
