/*
 * Estimates each stage's duration from stage history files, this activity's own and those of
 * sibling activity directories. stage_histories gathers the paths; estimate_stages reads each
 * file's status map, keeps durations of stages that both ran and succeeded, orders them by the
 * file's write time, newest first, and takes the median of the newest ESTIMATE_RUNS per stage.
 * Durations are text of the form "H:MM:SS", optionally preceded by "N day(s), ", or whole seconds.
 */
#include "stages/stage_estimates.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "config/definitions.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "support/read_file.h"
#include "yaml/yaml.h"

namespace vorl {

namespace fs = std::filesystem;

namespace {

logging::Logger& log() {
    return logging::get_install_logger("stages");
}

// A stage history is a few hundred bytes; a file far larger is something
// else, and reading it on every stage would cost the run.
constexpr std::uintmax_t MAX_HISTORY_BYTES = 1024 * 1024;

// The whole text must be a non-negative decimal number: empty text, a "+" sign, trailing
// characters or a value too large for long give nullopt, and a leading "-" is rejected through
// value < 0.
std::optional<long> whole(std::string_view text) {
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

// The time is the history file's modification time, shared by every stage read from that file.
struct Run {
    fs::file_time_type written;
    std::chrono::seconds duration;
};

}  // namespace

// E.g. "2 days, 3:04:05": days 2, then first 1 and second 4 give two-digit fields, so (2·24 + 3)
// hours, 4 minutes and 5 seconds make 183845 seconds. Hours have no upper bound, so "25:00:00" is
// accepted.
std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
    long days = 0;
    if (std::size_t comma = text.find(", "); comma != std::string_view::npos) {
        std::string_view count = text.substr(0, comma);
        std::size_t blank = count.find(' ');
        if (blank == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view word = count.substr(blank + 1);
        std::optional<long> n = whole(count.substr(0, blank));
        if (!n || (word != "day" && word != "days")) {
            return std::nullopt;
        }
        days = *n;
        text = text.substr(comma + 2);
    }
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    // Requires exactly two characters between the colons and after the second one, so "3:4:05" and
    // "3:04:5" are rejected.
    if (second == std::string_view::npos || text.size() - second != 3 || second - first != 3) {
        return std::nullopt;
    }
    std::optional<long> hours = whole(text.substr(0, first));
    std::optional<long> minutes = whole(text.substr(first + 1, 2));
    std::optional<long> seconds = whole(text.substr(second + 1));
    if (!hours || !minutes || !seconds || *minutes > 59 || *seconds > 59 || first == 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(((days * 24 + *hours) * 60 + *minutes) * 60 + *seconds);
}

std::optional<std::chrono::seconds> median_duration(std::vector<std::chrono::seconds> durations) {
    if (durations.empty()) {
        return std::nullopt;
    }
    std::sort(durations.begin(), durations.end());
    const std::size_t middle = durations.size() / 2;
    if (durations.size() % 2 == 1) {
        return durations[middle];
    }
    // An even count averages the two middle values with integer division: 10, 20, 25 and 40
    // seconds give (20 + 25) / 2 = 22 seconds.
    return (durations[middle - 1] + durations[middle]) / 2;
}

// The own history comes first when it exists; siblings are the directories beside base_dir holding
// a regular file state/STAGE_HIST_FILENAME, in directory iteration order. A directory listing
// error returns what was found so far.
std::vector<fs::path> stage_histories(const fs::path& base_dir, const fs::path& own) {
    std::vector<fs::path> found;
    std::error_code error;
    if (fs::exists(own, error)) {
        found.push_back(own);
    }
    if (base_dir.empty()) {
        return found;
    }
    // "-b /x/a/" and "-b a" keep their activities beside them too.
    fs::path base = base_dir.lexically_normal();
    // E.g. "/x/a/" normalises to a path with no filename, so it is cut to "/x/a" and siblings are
    // looked for in "/x"; "a" has an empty parent, so "." is used.
    if (!base.has_filename()) {
        base = base.parent_path();
    }
    fs::path parent = base.parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    fs::directory_iterator entries(parent, error);
    if (error) {
        return found;
    }
    for (const fs::directory_entry& entry : entries) {
        if (!entry.is_directory(error)) {
            continue;
        }
        fs::path history = entry.path() / "state" / std::string(STAGE_HIST_FILENAME);
        if (!fs::is_regular_file(history, error)) {
            continue;
        }
        if (!found.empty() && fs::equivalent(history, found.front(), error)) {
            continue;  // this activity's own, named the other way
        }
        found.push_back(std::move(history));
    }
    return found;
}

StageEstimates estimate_stages(const std::vector<fs::path>& histories) {
    std::map<std::string, std::vector<Run>, std::less<>> runs;
    for (const fs::path& path : histories) {
        std::error_code error;
        const fs::file_time_type written = fs::last_write_time(path, error);
        const std::uintmax_t size = fs::file_size(path, error);
        // Files whose time or size cannot be read, or larger than 1 MiB, are passed over silently;
        // read and parse failures are logged at debug level and also passed over.
        if (error || size > MAX_HISTORY_BYTES) {
            continue;
        }
        std::string reason;
        std::optional<std::string> text = read_file(path, &reason);
        Value file;
        try {
            if (!text) {
                throw Error(reason);
            }
            file = yaml::load(*text);
        } catch (const std::exception& failure) {
            log().debug(
                fmt::format("Stage estimates pass over {}: {}", path.string(), failure.what()));
            continue;
        }
        const Value* status =
            file.is_object() && file.contains("status") ? &file["status"] : nullptr;
        if (status == nullptr || !status->is_object()) {
            continue;
        }
        for (const auto& [stage, entry] : status->items()) {
            // Both flags must be the boolean true; a stage that ran but failed, or whose flags are
            // missing, adds nothing.
            if (!entry.is_object() || entry.value("ran", Value()) != true ||
                entry.value("succeeded", Value()) != true) {
                continue;
            }
            const Value duration = entry.value("duration", Value());
            std::optional<std::chrono::seconds> seconds;
            // A duration in any other form, such as a negative integer, a float or unparseable
            // text, drops that run.
            if (duration.is_string()) {
                seconds = parse_duration(duration.get<std::string>());
            } else if (duration.is_number_integer() && duration.get<long>() >= 0) {
                seconds = std::chrono::seconds(duration.get<long>());
            }
            if (seconds) {
                runs[stage].push_back(Run{written, *seconds});
            }
        }
    }
    StageEstimates estimates;
    for (auto& [stage, stage_runs] : runs) {
        // Newest files first; the stable sort keeps reading order among files with equal write
        // times, so the cut to ESTIMATE_RUNS below keeps the most recent runs.
        std::stable_sort(stage_runs.begin(), stage_runs.end(),
                         [](const Run& a, const Run& b) { return a.written > b.written; });
        std::vector<std::chrono::seconds> latest;
        for (std::size_t i = 0; i < stage_runs.size() && i < ESTIMATE_RUNS; ++i) {
            latest.push_back(stage_runs[i].duration);
        }
        if (std::optional<std::chrono::seconds> median = median_duration(std::move(latest))) {
            estimates.emplace(stage, *median);
        }
    }
    return estimates;
}

}  // namespace vorl
