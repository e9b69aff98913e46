#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How long a stage usually takes on this cluster, learnt from the stage
// histories (stage_hist.yaml) of this activity and of the other activities
// kept beside it: the median of the last five successful runs of the stage.
// Each history holds the last run of each stage, so each activity gives at
// most one run per stage; a history's modification time says how recent its
// runs are. Failed, paused and skipped runs are left out.
namespace vorl {

using StageEstimates = std::map<std::string, std::chrono::seconds, std::less<>>;

// At most this many of the latest successful runs make an estimate.
inline constexpr std::size_t ESTIMATE_RUNS = 5;

// The stage histories to learn from: `own` (this activity's, when it exists)
// and `<parent of base_dir>/<entry>/state/stage_hist.yaml` for every other
// directory beside the base directory, in no particular order.
std::vector<std::filesystem::path> stage_histories(const std::filesystem::path& base_dir,
                                                   const std::filesystem::path& own);

// The estimates from those files: per stage, the median of the durations of
// its successful runs in the ESTIMATE_RUNS most recently written histories
// that hold one. A history that cannot be read is passed over.
StageEstimates estimate_stages(const std::vector<std::filesystem::path>& histories);

// The median of whole-second durations (of an even count, the mean of the
// two in the middle, rounded down); nothing for none.
std::optional<std::chrono::seconds> median_duration(std::vector<std::chrono::seconds> durations);

// A duration as a history holds it: "H:MM:SS", "N day(s), H:MM:SS", or a
// whole number of seconds (an unquoted 1:05:12 reads as 3912); nothing for
// anything else ("N/A", "Unknown", null).
std::optional<std::chrono::seconds> parse_duration(std::string_view text);

}  // namespace vorl
