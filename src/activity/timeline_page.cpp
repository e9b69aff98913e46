// The activity's timeline page and the step summaries it draws on.
#include <fmt/format.h>

#include <chrono>

#include "activity/activity.h"
#include "activity/step_summary.h"
#include "activity/timeline.h"
#include "config/config.h"
#include "logging/install_logger.h"
#include "support/datetime.h"

namespace vorl {

namespace {

// Keeping and reading step summaries both go through this helper, so they always use the same
// directory, taken from the config's "state_dir" argument as text.
std::filesystem::path state_dir(Config& config) {
    return value_text(config.args().value("state_dir", Value()));
}

}  // namespace

// A missing summary or a failed write is only logged at debug level and never thrown, so keeping
// steps cannot stop the caller's work.
void Activity::keep_step_summary(const std::string& workflow, const std::optional<Value>& summary) {
    logging::Logger& log = logging::get_install_logger("activity");
    if (!summary) {
        log.debug(fmt::format("No steps of workflow {} to keep: its last object has no node map",
                              workflow));
        return;
    }
    try {
        write_step_summary(state_dir(m_config), *summary);
    } catch (const std::exception& error) {
        log.debug(
            fmt::format("Unable to keep the steps of workflow {}: {}", workflow, error.what()));
    }
}

// Summaries that cannot be read are logged and passed over. One `now` both ends the bars still
// running and is printed as the time the page was made.
std::string Activity::timeline_page() {
    std::vector<std::string> problems;
    const std::map<std::string, Value> summaries =
        read_step_summaries(state_dir(m_config), &problems);
    for (const std::string& problem : problems) {
        logging::get_install_logger("activity")
            .debug(fmt::format("Step summary passed over: {}", problem));
    }
    const datetime::DateTime now = datetime::now_local();
    const Timeline timeline =
        build_timeline(m_name, m_history, summaries, datetime::wall_seconds(now));
    return render_timeline_page(timeline, datetime::format_iso8601(now));
}

}  // namespace vorl
