/*
 * Lists the entry names of a gzip-compressed tar archive through libarchive, which is loaded at
 * run time. archive_api resolves a fixed set of functions into an ArchiveApi table, once.
 * tar_gz_entry_names creates a reader with only the gzip filter and the tar format enabled, opens
 * the file, and reads headers until the end or until `limit` names are collected. Every libarchive
 * failure becomes an Error that carries libarchive's own message.
 */
#include "support/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <mutex>
#include <optional>

#include "support/dynamic_library.h"
#include "support/errors.h"

namespace vorl {

namespace {

// <archive.h> is used for its types and constants only; every call goes
// through this table.
struct ArchiveApi {
    decltype(&archive_read_new) read_new;
    decltype(&archive_read_free) read_free;
    decltype(&archive_read_support_filter_gzip) support_filter_gzip;
    decltype(&archive_read_support_format_tar) support_format_tar;
    decltype(&archive_read_open_filename) open_filename;
    decltype(&archive_read_next_header) next_header;
    decltype(&archive_error_string) error_string;
    decltype(&archive_entry_pathname) entry_pathname;
};

ArchiveApi load_archive_api() {
    // An Error thrown while opening or resolving is caught in archive_api and remembered.
    void* library = open_library(ARCHIVE_LIBRARY);
    ArchiveApi api{};
    resolve(library, ARCHIVE_LIBRARY, "archive_read_new", api.read_new);
    resolve(library, ARCHIVE_LIBRARY, "archive_read_free", api.read_free);
    resolve(library, ARCHIVE_LIBRARY, "archive_read_support_filter_gzip", api.support_filter_gzip);
    resolve(library, ARCHIVE_LIBRARY, "archive_read_support_format_tar", api.support_format_tar);
    resolve(library, ARCHIVE_LIBRARY, "archive_read_open_filename", api.open_filename);
    resolve(library, ARCHIVE_LIBRARY, "archive_read_next_header", api.next_header);
    resolve(library, ARCHIVE_LIBRARY, "archive_error_string", api.error_string);
    resolve(library, ARCHIVE_LIBRARY, "archive_entry_pathname", api.entry_pathname);
    return api;
}

// Loaded by the first call, once; when that fails, every call throws the
// same error.
const ArchiveApi& archive_api() {
    static std::once_flag once;
    static ArchiveApi api{};
    // The message is kept as text, so every later call throws a new Error with the same words
    // instead of trying to load again.
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        try {
            api = load_archive_api();
        } catch (const Error& error) {
            failure = error.what();
        }
    });
    if (failure) {
        throw Error(*failure);
    }
    return api;
}

}  // namespace

std::vector<std::string> tar_gz_entry_names(const std::filesystem::path& path, std::size_t limit) {
    const ArchiveApi& api = archive_api();
    // read_free is the deleter, so the reader is freed on every exit, including each throw below.
    std::unique_ptr<archive, decltype(api.read_free)> reader(api.read_new(), api.read_free);
    if (!reader) {
        throw Error("out of memory");
    }
    api.support_filter_gzip(reader.get());
    api.support_format_tar(reader.get());
    // This reads the message while the reader is still alive; a null message gets a fixed fallback
    // text.
    auto failure = [&] {
        const char* text = api.error_string(reader.get());
        return Error(text != nullptr ? text : "unreadable archive");
    };
    // The last argument is libarchive's read block size in bytes.
    if (api.open_filename(reader.get(), path.c_str(), 10240) != ARCHIVE_OK) {
        throw failure();
    }
    std::vector<std::string> names;
    archive_entry* entry = nullptr;
    // A limit of 0 returns an empty list without reading any header.
    while (names.size() < limit) {
        const int status = api.next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // A warning still yields the entry; only statuses worse than a warning throw.
        if (status < ARCHIVE_WARN) {
            throw failure();
        }
        const char* name = api.entry_pathname(entry);
        // A null pathname is stored as an empty name, so each name's index still matches its
        // entry's position in the archive.
        names.emplace_back(name != nullptr ? name : "");
    }
    return names;
}

}  // namespace vorl
