/*
 * Holds the status line's state behind one mutex. begin_stage records a stage and draws it at
 * once, set_steps only updates the counts, tick redraws once about a second has passed, and
 * end_stage clears the stage and hides the line. begin_stage and tick both draw through
 * draw_locked with the lock already held, and text_locked builds the line from the fields, so
 * every drawing sees one consistent set of them.
 */
#include "logging/progress_status.h"

#include <fmt/format.h>

#include "logging/text_helpers.h"
#include "support/status_line.h"

namespace vorl {

namespace {

// A drawing a little under a second after the last one still counts as a
// second later: the one-second waits of the callers are not exact.
constexpr std::chrono::milliseconds REDRAW_EVERY{950};

}  // namespace

void ProgressStatus::set_activity(std::string activity, Clock::time_point install_start) {
    std::lock_guard lock(m_mutex);
    m_activity = std::move(activity);
    m_install_start = install_start;
}

void ProgressStatus::begin_stage(std::string stage, int number, int count,
                                 std::optional<std::chrono::seconds> usual) {
    std::lock_guard lock(m_mutex);
    m_stage = std::move(stage);
    m_number = number;
    m_count = count;
    m_usual = usual;
    m_stage_start = Clock::now();
    // Counts left over from the previous stage must not show under the new one until set_steps
    // reports.
    m_steps = {};
    draw_locked(m_stage_start);
}

void ProgressStatus::set_steps(Steps steps) {
    std::lock_guard lock(m_mutex);
    m_steps = steps;
}

void ProgressStatus::end_stage() {
    std::lock_guard lock(m_mutex);
    m_stage.clear();
    status_line::hide();
}

void ProgressStatus::tick() {
    std::lock_guard lock(m_mutex);
    // An empty stage means end_stage ran or no stage began, so nothing is drawn. The interval is
    // measured on the steady clock, so setting the wall clock cannot stop or hurry redrawing.
    if (m_stage.empty() || std::chrono::steady_clock::now() - m_last_draw < REDRAW_EVERY) {
        return;
    }
    draw_locked(Clock::now());
}

void ProgressStatus::draw_locked(Clock::time_point now) {
    if (!status_line::enabled()) {
        return;
    }
    m_last_draw = std::chrono::steady_clock::now();
    status_line::show(text_locked(now));
}

std::string ProgressStatus::text(Clock::time_point now) const {
    std::lock_guard lock(m_mutex);
    return text_locked(now);
}

std::string ProgressStatus::text_locked(Clock::time_point now) const {
    if (m_stage.empty()) {
        return {};
    }
    std::string line = m_activity;
    // Example: number 2, count 5 and stage "deploy" give " | stage 2/5 deploy"; a zero number or
    // count drops the "2/5".
    line += m_number > 0 && m_count > 0
                ? fmt::format(" | stage {}/{} {}", m_number, m_count, m_stage)
                : fmt::format(" | stage {}", m_stage);
    line += fmt::format(" | steps {}/{}", m_steps.finished, m_steps.total);
    if (m_steps.running > 0) {
        line += fmt::format(", {} running", m_steps.running);
    }
    line += fmt::format(" | stage {}", elapsed_time(m_stage_start, now));
    if (m_usual) {
        line += fmt::format(", usually {}", format_duration(static_cast<long>(m_usual->count())));
    }
    line += fmt::format(" | install {}", elapsed_time(m_install_start, now));
    return line;
}

ProgressStatus& progress_status() {
    // Never destroyed, like the logger it draws beside.
    static ProgressStatus* instance = new ProgressStatus();
    return *instance;
}

}  // namespace vorl
