/*
 * Finds the activity's media directory and keeps it in the run arguments. media_dir resolves the
 * directory once and caches it; set_media_dir replaces both the cache and the `media_dir`
 * argument. resolve_media_dir tries the `--media-dir` argument (as given, made absolute, then
 * under the media base directory), or, without an argument, the path the last history entry's args
 * recorded. It then falls back to the activity name under the base directory, and after logging
 * ends the run with ExitRequest{1} if nothing is found. check_media_dir enforces the
 * base-directory prefix for process-media installs and writes the resolved path back into the
 * arguments.
 */
#include <fmt/format.h>

#include <algorithm>

#include "activity/activity.h"
#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"
#include "support/console.h"

namespace vorl {

std::filesystem::path Activity::media_dir() {
    // The path is resolved only on the first call. Later changes to the arguments or the history
    // are not seen unless set_media_dir replaces it.
    if (!m_media_dir) {
        m_media_dir = resolve_media_dir();
    }
    return *m_media_dir;
}

void Activity::set_media_dir(const std::filesystem::path& directory) {
    m_media_dir = directory;
    // The arguments are updated too, so readers of `args()["media_dir"]` see the same path as
    // media_dir().
    m_config.args()["media_dir"] = directory.string();
}

std::filesystem::path Activity::resolve_media_dir() {
    namespace fs = std::filesystem;
    const Value argument = m_config.args().value("media_dir", Value());
    const std::string given = has_value(argument) ? value_text(argument) : std::string();
    std::optional<fs::path> found;

    if (!given.empty()) {
        const fs::path path(given);
        // A path that exists as given, relative to the current directory, is taken first.
        if (fs::exists(path)) {
            found = path;
        } else {
            // An absolute argument stands for itself in the second candidate.
            for (const fs::path& candidate :
                 {fs::absolute(path), fs::path(m_config.media_base_dir()) / path}) {
                if (fs::exists(candidate)) {
                    found = candidate;
                    break;
                }
            }
        }
    } else if (const auto* last = m_history.last()) {
        // The media directory the last entry's invocation used; it may be on
        // a mount that is not there right now, so it is not checked.
        auto args = last->second.find("args");
        if (args != last->second.end() && args->is_object()) {
            const Value recorded = args->value("media_dir", Value());
            if (has_value(recorded)) {
                found = fs::path(value_text(recorded));
            }
        }
    }

    // This is also reached when an argument was given but matched nothing, so `<base>/<activity
    // name>` is tried before failing. It is reached as well when the last entry recorded no
    // media_dir.
    if (!found) {
        const fs::path by_name = fs::path(m_config.media_base_dir()) / m_name;
        if (fs::exists(by_name)) {
            found = by_name;
        }
    }

    if (!found) {
        logging::Logger& log = logging::get_install_logger("activity");
        if (!given.empty()) {
            log.error(fmt::format(
                "Could not determine media dir from argument '--media-dir {}'.  Does the "
                "directory exist?",
                given));
        } else {
            log.error(formatted(fmt::format(
                "Could not determine the media_dir.  Ensure the directory exists under {} and use "
                "the '--media-dir <directory>' option.",
                m_config.media_base_dir())));
        }
        // The message has already been logged, so the run ends with exit status 1 instead of an
        // Error.
        throw ExitRequest{1};
    }
    return *found;
}

void check_media_dir(Config& config, const std::vector<std::string>& stages) {
    // Resolving here may end the run through ExitRequest when no directory is found.
    const std::string directory = config.activity().media_dir().string();
    const std::string& base = config.media_base_dir();
    const bool runs_process_media =
        std::find(stages.begin(), stages.end(), "process-media") != stages.end();
    // A plain text prefix comparison, so a sibling such as <base>-old passes too.
    if (!directory.starts_with(base) &&
        value_text(config.args().value("func", Value())) == "process_install" &&
        runs_process_media) {
        fail_with_error(fmt::format("Media directory must exist and reside in {}", base));
    }
    // The resolved path replaces what was given. For example, `--media-dir media1` found only
    // under the base directory becomes `<base>/media1`.
    config.args()["media_dir"] = directory;
}

}  // namespace vorl
