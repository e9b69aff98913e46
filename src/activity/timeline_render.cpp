// The timeline page: HTML with inline CSS and two inline SVGs (the labels
// and the plot, side by side, so the labels stay while a long plot scrolls).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <map>

#include "activity/timeline.h"
#include "support/datetime.h"

namespace vorl {

namespace {

// Layout sizes in SVG user units: the label column's width, the axis header's height, a stage
// bar's height and the padding above and below the bar within its band.
constexpr double LABEL_WIDTH = 210;
constexpr double AXIS_HEIGHT = 44;
constexpr double BAR_HEIGHT = 18;
constexpr double BAND_PAD = 7;
// Each step row is 6 high and holds a 4-high rect, which leaves 2 between rows. A band draws at
// most 24 rows.
constexpr double STEP_ROW = 6;
constexpr double STEP_HEIGHT = 4;
constexpr std::size_t MAX_STEP_ROWS = 24;
constexpr double STRIP_HEIGHT = 22;
constexpr double MARKER_ROW = 26;
// A break is 16 wide whatever its idle length. Each segment gets 8 of padding, half of it before
// its first second.
constexpr double BREAK_WIDTH = 16;
constexpr double SEGMENT_PAD = 8;
// Ticks are spaced at least this far apart, and labels closer than 80% of it are dropped.
constexpr double MIN_TICK_GAP = 110;
constexpr std::int64_t MIN_IDLE = 600;  // shorter gaps are never compressed

// Text for HTML content and attribute values. Control characters other than
// tab and line feed have no place in a page and are dropped.
std::string esc(std::string_view text) {
    // The single quote is escaped as well, so the text can sit in attributes quoted either way.
    // Bytes at or above 0x80 pass unchanged, so UTF-8 text survives.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // The cast to unsigned char keeps UTF-8 bytes, which are negative as a signed
                // char, from being taken for control characters and dropped.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                    break;
                }
                out += c;
        }
    }
    return out;
}

// A class name from free text: letters, digits, '-' and '_' only.
std::string css_name(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        // Every other byte becomes '_', so "in progress!" gives "in_progress_". Letters are
        // lowered, so phase "Failed" gets class "phase-failed" and matches its CSS rule.
        out += plain ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '_';
    }
    // Empty text gives "none", so a class is never a bare "phase-" or "st-".
    return out.empty() ? "none" : out;
}

// The buffer holds 64 characters, which is ample for the date and time formats passed here.
std::string clock(std::int64_t seconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm fields{};
    gmtime_r(&t, &fields);  // wall-clock seconds: the fields are the local time
    std::array<char, 64> buffer{};
    std::strftime(buffer.data(), buffer.size(), format, &fields);
    return buffer.data();
}

std::string when(std::int64_t seconds) {
    return clock(seconds, "%Y-%m-%d %H:%M:%S");
}

std::string duration(std::int64_t seconds) {
    return datetime::format_duration(seconds);
}

// Every coordinate is printed with one decimal, so 12.345 becomes "12.3" and the SVG stays short.
std::string num(double value) {
    return fmt::format("{:.1f}", value);
}

// The axis: the busy stretches of the activity drawn to one scale, idle gaps
// longer than a threshold drawn as narrow breaks.
class Axis {
public:
    Axis(std::vector<std::pair<std::int64_t, std::int64_t>> spans, std::int64_t start,
         std::int64_t end, double min_width) {
        // The activity's start and end are added as zero-length spans, so the axis always covers
        // them. This also ensures at least one segment, which back() and size() - 1 below rely on.
        spans.emplace_back(start, start);
        spans.emplace_back(end, end);
        std::sort(spans.begin(), spans.end());
        std::vector<std::pair<std::int64_t, std::int64_t>> merged;
        for (const auto& [a, b] : spans) {
            // Spans that overlap or touch merge. Zero-length spans inside a busy stretch vanish
            // into it.
            if (!merged.empty() && a <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, b);
            } else {
                merged.emplace_back(a, b);
            }
        }
        std::int64_t busy = 0;
        for (const auto& [a, b] : merged) {
            busy += b - a;
        }
        // A gap is drawn to scale if it is at most 2% of the busy time and never under 600 s. For
        // example, 100,000 busy seconds give a threshold of 2000 s.
        m_threshold = std::max<std::int64_t>(MIN_IDLE, busy / 50);
        for (const auto& span : merged) {
            // Gaps at or below the threshold are folded into the segment and drawn to scale. A
            // longer gap starts a new segment, with a break before it.
            if (!m_segments.empty() && span.first - m_segments.back().end <= m_threshold) {
                m_segments.back().end = std::max(m_segments.back().end, span.second);
            } else {
                m_segments.push_back({span.first, span.second, 0, 0});
            }
        }
        std::int64_t shown = 0;
        for (const Segment& segment : m_segments) {
            shown += segment.end - segment.start;
        }
        for (std::size_t i = 1; i < m_segments.size(); ++i) {
            m_idle += m_segments[i].start - m_segments[i - 1].end;
        }
        const double breaks = static_cast<double>(m_segments.size() - 1);
        m_width = std::max(min_width, 0.0);
        // Breaks and padding take fixed width, and the rest is shared by the shown seconds. For
        // example, spans 0–100 and 5000–5100 with a minimum width of 1000 give two segments and
        // fixed = 16 + 16 = 32. The scale is then 968 / 200 = 4.84, so the segments sit at 0–492
        // and 508–1000.
        const double fixed =
            breaks * BREAK_WIDTH + static_cast<double>(m_segments.size()) * SEGMENT_PAD;
        // When every segment has zero length the scale is 0, and each time maps to its segment's
        // inset start.
        m_scale = shown > 0 ? std::max(0.0, m_width - fixed) / static_cast<double>(shown) : 0;
        double x = 0;
        for (Segment& segment : m_segments) {
            segment.x0 = x;
            x += SEGMENT_PAD + static_cast<double>(segment.end - segment.start) * m_scale;
            segment.x1 = x;
            x += BREAK_WIDTH;
        }
        // When the fixed parts alone exceed min_width the scale is 0, and the width grows to the
        // last segment's right edge.
        m_width = std::max(m_width, m_segments.back().x1);
    }

    double x(std::int64_t t) const {
        // upper_bound finds the first segment that starts after t, so the segment before it is the
        // one t lies in or follows. Times before the first segment map to 0.
        auto after = std::upper_bound(
            m_segments.begin(), m_segments.end(), t,
            [](std::int64_t value, const Segment& segment) { return value < segment.start; });
        if (after == m_segments.begin()) {
            return 0;
        }
        const Segment& segment = *(after - 1);
        if (t <= segment.end) {
            // A time inside a segment is inset by half the padding. The segment's end therefore
            // lands 4 short of x1.
            return segment.x0 + SEGMENT_PAD / 2 + static_cast<double>(t - segment.start) * m_scale;
        }
        // In an idle gap: somewhere in its break, in proportion.
        if (after == m_segments.end()) {
            // Times after the last segment are held at its right edge.
            return segment.x1;
        }
        // A time halfway through a gap lands halfway across its break, at x1 + 8.
        const double part =
            static_cast<double>(t - segment.end) / static_cast<double>(after->start - segment.end);
        return segment.x1 + part * BREAK_WIDTH;
    }

    // start and end are the seconds a segment covers; x0 and x1 are its left and right edges in
    // the plot, and a break follows x1.
    struct Segment {
        std::int64_t start;
        std::int64_t end;
        double x0;
        double x1;
    };
    const std::vector<Segment>& segments() const { return m_segments; }
    double width() const { return m_width; }
    double scale() const { return m_scale; }
    // The threshold and the total idle time are quoted in the page's note on compression.
    std::int64_t threshold() const { return m_threshold; }
    std::int64_t idle() const { return m_idle; }

private:
    std::vector<Segment> m_segments;
    double m_width = 0;
    double m_scale = 0;
    std::int64_t m_threshold = MIN_IDLE;
    std::int64_t m_idle = 0;
};

// Candidate tick steps, in seconds, from one second up to a week.
constexpr std::array<std::int64_t, 16> TICK_STEPS{
    1, 5, 10, 15, 30, 60, 300, 600, 900, 1800, 3600, 7200, 21600, 43200, 86400, 604800};

std::string axis_svg(const Axis& axis, double height) {
    std::string out;
    // The step is the first candidate whose spacing at the axis scale reaches MIN_TICK_GAP. At
    // 4.84 per second that is 30 s (145.2 apart). At scale 0 none qualifies and the week step
    // stays, so in practice only segment starts get ticks.
    std::int64_t step = TICK_STEPS.back();
    for (std::int64_t candidate : TICK_STEPS) {
        if (static_cast<double>(candidate) * axis.scale() >= MIN_TICK_GAP) {
            step = candidate;
            break;
        }
    }
    double last_label = -1e9;
    std::string last_day;
    auto label = [&](std::int64_t t, double x, bool tick) {
        // A label too close to the previous one is dropped together with its tick line, so crowded
        // segment starts do not overlap.
        if (x - last_label < MIN_TICK_GAP * 0.8) {
            return;
        }
        const std::string day = clock(t, "%Y-%m-%d");
        // The date is shown on the first label and again whenever the day differs from the last
        // label drawn.
        const std::string text =
            day != last_day ? clock(t, "%m-%d %H:%M:%S") : clock(t, "%H:%M:%S");
        last_day = day;
        last_label = x;
        if (tick) {
            out +=
                fmt::format("<line class=\"tick\" x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\"/>\n",
                            num(x), num(AXIS_HEIGHT - 6), num(height));
        }
        out += fmt::format("<text class=\"tick-label\" x=\"{}\" y=\"{}\">{}</text>\n", num(x + 2),
                           num(AXIS_HEIGHT - 12), esc(text));
    };
    for (const Axis::Segment& segment : axis.segments()) {
        label(segment.start, axis.x(segment.start), true);
        // Ticks fall on the step's multiples after the segment start. For example, start 1000 with
        // step 300 gives ticks at 1200, 1500 and so on, up to the segment's end.
        for (std::int64_t t = (segment.start / step + 1) * step; t <= segment.end; t += step) {
            label(t, axis.x(t), true);
        }
    }
    const auto& segments = axis.segments();
    // Each break gets a shaded rect and a zig-zag from the axis line down. Its tooltip gives the
    // real idle length.
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const double x = segments[i - 1].x1;
        const std::int64_t idle = segments[i].start - segments[i - 1].end;
        out += fmt::format(
            "<g class=\"gap\"><title>{} idle, not to scale</title>"
            "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>"
            "<path d=\"M{} {} l4 -5 l4 10 l4 -5\"/></g>\n",
            esc(duration(idle)), num(x), num(AXIS_HEIGHT - 6), num(BREAK_WIDTH),
            num(height - AXIS_HEIGHT + 6), num(x + 2), num(AXIS_HEIGHT - 6));
    }
    out += fmt::format("<line class=\"axis\" x1=\"0\" x2=\"{}\" y1=\"{}\" y2=\"{}\"/>\n",
                       num(axis.width()), num(AXIS_HEIGHT - 6), num(AXIS_HEIGHT - 6));
    return out;
}

// Steps into rows so that none overlaps another in its row (first fit);
// beyond the last row they share it.
std::vector<std::size_t> step_rows(const std::vector<TimelineStep>& steps, std::size_t& rows) {
    // row_end[r] holds the latest end among the steps in row r. A step goes into the first row
    // whose end is not after its start. For example, steps 0–10, 5–15 and 10–20 land in rows 0, 1
    // and 0.
    std::vector<std::int64_t> row_end;
    std::vector<std::size_t> placed;
    for (const TimelineStep& step : steps) {
        std::size_t row = 0;
        while (row < row_end.size() && row_end[row] > step.start) {
            ++row;
        }
        // Steps that find no free row among the first 24 all go into the last row and overlap
        // there. This also keeps row_end at no more than 24 entries.
        if (row >= MAX_STEP_ROWS) {
            row = MAX_STEP_ROWS - 1;
        }
        if (row == row_end.size()) {
            row_end.push_back(step.end);
        } else {
            row_end[row] = std::max(row_end[row], step.end);
        }
        placed.push_back(row);
    }
    // rows returns the number of rows used, and placed[i] is the row of steps[i]. render uses
    // both.
    rows = row_end.size();
    return placed;
}

// The class names here match those written below: outcomes on stage groups, "phase-" plus css_name
// on steps, "st-" plus css_name on state rects, and the marker status, where only "abort" gets its
// own colour.
const char* const STYLE = R"css(
body { font: 13px/1.4 system-ui, sans-serif; color: #1d2329; margin: 18px; background: #fff; }
h1 { font-size: 20px; margin: 0 0 4px; }
p.facts, p.note { margin: 2px 0; color: #3c4650; }
p.note { font-style: italic; }
.legend { margin: 10px 0; display: flex; flex-wrap: wrap; gap: 14px; }
.legend span { display: inline-flex; align-items: center; gap: 5px; }
.legend i { display: inline-block; width: 14px; height: 10px; border-radius: 2px; }
.chart { display: flex; border: 1px solid #cfd6dd; }
.chart .scroll { overflow-x: auto; flex: 1; }
svg text { font: 11px system-ui, sans-serif; fill: #1d2329; }
.labels text.session { font-weight: 600; }
.labels text.sub { fill: #5b6670; font-size: 10px; }
.band-odd { fill: #f4f6f8; } .band-even { fill: #ffffff; }
.axis { stroke: #5b6670; } .tick { stroke: #dde3e8; } .tick-label { fill: #3c4650; }
.gap rect { fill: #eceff2; } .gap path { stroke: #5b6670; fill: none; }
.stage rect.bar { stroke: #1d2329; stroke-width: 0.5; }
.stage text.dur { fill: #ffffff; font-size: 10px; pointer-events: none; }
.succeeded rect.bar, i.succeeded { fill: #2e8b57; background: #2e8b57; }
.failed rect.bar, i.failed { fill: #c0392b; background: #c0392b; }
.aborted rect.bar, i.aborted { fill: #e67e22; background: #e67e22; }
.running rect.bar, i.running { fill: #2f6fdf; background: #2f6fdf; }
.running rect.bar { stroke-dasharray: 3 2; stroke-width: 1; }
.unknown rect.bar, i.unknown { fill: #8e8e8e; background: #8e8e8e; }
rect.step { fill: #56616b; } rect.step.phase-failed, rect.step.phase-error { fill: #c0392b; }
rect.step.phase-running, rect.step.phase-pending { fill: #2f6fdf; }
.state-strip rect { stroke: #ffffff; stroke-width: 0.5; }
.st-in_progress, i.st-in_progress { fill: #6fa8dc; background: #6fa8dc; }
.st-waiting_admin, i.st-waiting_admin { fill: #b4a7d6; background: #b4a7d6; }
.st-paused, i.st-paused { fill: #f6b26b; background: #f6b26b; }
.st-debug, i.st-debug { fill: #e06666; background: #e06666; }
.st-blocked, i.st-blocked { fill: #999999; background: #999999; }
.marker path { fill: #7b3fa0; stroke: #ffffff; stroke-width: 1; }
.marker.abort path { fill: #e67e22; }
table { border-collapse: collapse; margin-top: 10px; }
th, td { border: 1px solid #cfd6dd; padding: 2px 8px; text-align: left; white-space: nowrap; }
th { background: #eef1f4; }
td.outcome-succeeded { color: #2e8b57; } td.outcome-failed { color: #c0392b; }
td.outcome-aborted { color: #b35c00; } td.outcome-running { color: #2f6fdf; }
)css";

}  // namespace

// The page is built in one pass. The axis comes first, then the plot and label SVGs are written
// together row by row, sharing y, and the page is wrapped around them.
std::string render_timeline_page(const Timeline& timeline, const std::string& generated) {
    // The busy spans: sessions, bars and every moment something was recorded.
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (const TimelineSession& session : timeline.sessions) {
        spans.emplace_back(session.start, session.end);
    }
    for (const TimelineBar& bar : timeline.bars) {
        spans.emplace_back(bar.start, bar.end);
    }
    // States and markers count only as instants, so a long state does not keep an otherwise idle
    // stretch on the scale.
    for (const TimelineState& state : timeline.states) {
        spans.emplace_back(state.start, state.start);
    }
    for (const TimelineMarker& marker : timeline.markers) {
        spans.emplace_back(marker.at, marker.at);
    }
    // The wanted width grows by 18 per bar and 40 per session, within 1000–16000. For example, 30
    // bars in 5 sessions give 740, which is raised to 1000.
    const double wanted = std::clamp(18.0 * static_cast<double>(timeline.bars.size()) +
                                         40.0 * static_cast<double>(timeline.sessions.size()),
                                     1000.0, 16000.0);
    const Axis axis(std::move(spans), timeline.start, timeline.end, wanted);

    // Rows: the axis, one band per session, the state strip, the markers.
    std::string plot;
    std::string labels;
    // y is the top of the next row. The labels SVG uses the same y, so its rows line up with the
    // plot.
    double y = AXIS_HEIGHT;
    std::size_t band_number = 0;
    // Counts per outcome, kept in name order for the facts line.
    std::map<std::string, std::size_t> outcomes;
    for (const TimelineSession& session : timeline.sessions) {
        // All bars of a session share one line. The band is as tall as the padding and bar plus
        // the step rows of its deepest bar, so 3 rows give 14 + 18 + 3 + 18 = 53.
        std::size_t rows = 0;
        std::vector<std::vector<std::size_t>> placements;
        for (std::size_t index : session.bars) {
            std::size_t bar_rows = 0;
            placements.push_back(step_rows(timeline.bars[index].steps, bar_rows));
            rows = std::max(rows, bar_rows);
        }
        const double height = BAND_PAD * 2 + BAR_HEIGHT + (rows > 0 ? 3 + rows * STEP_ROW : 0);
        // Bands alternate shades, starting with "band-even".
        const char* band_class = band_number++ % 2 == 0 ? "band-even" : "band-odd";
        plot += fmt::format(
            "<g class=\"band\" data-session=\"{}\"><rect class=\"{}\" x=\"0\" y=\"{}\" "
            "width=\"{}\" height=\"{}\"/>\n",
            esc(session.id), band_class, num(y), num(axis.width()), num(height));
        labels += fmt::format(
            "<rect class=\"{}\" x=\"0\" y=\"{}\" width=\"{}\" height=\"{}\"/>"
            "<text class=\"session\" x=\"8\" y=\"{}\"><title>session {}: {}</title>{}</text>"
            "<text class=\"sub\" x=\"8\" y=\"{}\">{} · {}</text>\n",
            band_class, num(y), num(LABEL_WIDTH), num(height), num(y + BAND_PAD + 11),
            esc(session.id), esc(session.command),
            esc(session.id.size() > 28 ? session.id.substr(0, 27) + "…" : session.id),
            num(y + BAND_PAD + 24), esc(when(session.start)),
            esc(duration(session.end - session.start)));
        for (std::size_t n = 0; n < session.bars.size(); ++n) {
            const TimelineBar& bar = timeline.bars[session.bars[n]];
            ++outcomes[bar.outcome];
            const double x0 = axis.x(bar.start);
            // A bar is at least 3 wide, so a short or zero-length stage stays visible.
            const double width = std::max(3.0, axis.x(bar.end) - x0);
            const std::int64_t seconds = bar.end - bar.start;
            plot += fmt::format(
                "<g class=\"stage {}\" data-stage=\"{}\" data-workflow=\"{}\" data-status=\"{}\" "
                "data-start=\"{}\" data-duration-seconds=\"{}\">"
                "<title>{} · {} · {}\nworkflow {}\n{} to {}</title>"
                "<rect class=\"bar\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"2\"/>",
                bar.outcome, esc(bar.stage), esc(bar.workflow), esc(bar.status), esc(bar.key),
                seconds, esc(bar.stage), esc(bar.status.empty() ? bar.outcome : bar.status),
                esc(duration(seconds)), esc(bar.workflow), esc(when(bar.start)), esc(when(bar.end)),
                num(x0), num(y + BAND_PAD), num(width), num(BAR_HEIGHT));
            // The label the bar has room for: stage and duration, or the
            // duration alone (about 6 px a character).
            std::string text = bar.stage + " " + duration(seconds);
            // Each character is taken as about 6 wide, plus 6 of margin, so 10 characters need 66.
            // The label drops to the duration alone, or to nothing if even that does not fit.
            if (static_cast<double>(text.size()) * 6 + 6 > width) {
                text = duration(seconds);
            }
            if (static_cast<double>(text.size()) * 6 + 6 <= width) {
                plot += fmt::format("<text class=\"dur\" x=\"{}\" y=\"{}\">{}</text>", num(x0 + 3),
                                    num(y + BAND_PAD + 13), esc(text));
            }
            if (!bar.steps.empty()) {
                plot += "<g class=\"steps\">";
                for (std::size_t s = 0; s < bar.steps.size(); ++s) {
                    const TimelineStep& step = bar.steps[s];
                    // Step rects sit 3 below the bar, in the row step_rows chose, and are at least
                    // 1.5 wide.
                    const double sx = axis.x(step.start);
                    plot += fmt::format(
                        "<rect class=\"step phase-{}\" x=\"{}\" y=\"{}\" width=\"{}\" "
                        "height=\"{}\"><title>{} · {} · {}</title></rect>",
                        css_name(step.phase), num(sx),
                        num(y + BAND_PAD + BAR_HEIGHT + 3 + placements[n][s] * STEP_ROW),
                        num(std::max(1.5, axis.x(step.end) - sx)), num(STEP_HEIGHT), esc(step.name),
                        esc(step.phase.empty() ? "unknown" : step.phase),
                        esc(duration(step.end - step.start)));
                }
                plot += "</g>";
            }
            plot += "</g>\n";
        }
        plot += "</g>\n";
        y += height;
    }

    // The states, then the annotations.
    plot += "<g class=\"state-strip\">\n";
    for (const TimelineState& state : timeline.states) {
        const double x0 = axis.x(state.start);
        // State rects are at least 4 wide, so even a brief state shows.
        const double width = std::max(4.0, axis.x(state.end) - x0);
        plot += fmt::format(
            "<rect class=\"state st-{}\" data-state=\"{}\" x=\"{}\" y=\"{}\" width=\"{}\" "
            "height=\"{}\"><title>{} from {} · {}</title></rect>\n",
            css_name(state.state), esc(state.state), num(x0), num(y + 3), num(width),
            num(STRIP_HEIGHT - 6), esc(state.state), esc(when(state.start)),
            esc(duration(state.end - state.start)));
    }
    plot += "</g>\n";
    labels += fmt::format("<text class=\"session\" x=\"8\" y=\"{}\">states</text>\n", num(y + 15));
    y += STRIP_HEIGHT;
    plot += "<g class=\"markers\">\n";
    for (const TimelineMarker& marker : timeline.markers) {
        const double x = axis.x(marker.at);
        std::string title = when(marker.at);
        // The tooltip gives the time first, then the status, state and workflow where they are
        // set, and the comment on a line of its own.
        for (const std::string* part : {&marker.status, &marker.state, &marker.workflow}) {
            if (!part->empty()) {
                title += " · " + *part;
            }
        }
        if (!marker.comment.empty()) {
            title += "\n" + marker.comment;
        }
        // The diamond is 12 wide and 16 high, with its tip at the marker's time.
        plot += fmt::format(
            "<g class=\"marker {}\" data-key=\"{}\"><title>{}</title>"
            "<path d=\"M{} {} l6 8 l-6 8 l-6 -8 z\"/></g>\n",
            css_name(marker.status), esc(marker.key), esc(title), num(x), num(y + 4));
    }
    plot += "</g>\n";
    labels +=
        fmt::format("<text class=\"session\" x=\"8\" y=\"{}\">annotations</text>\n", num(y + 17));
    y += MARKER_ROW;
    // The total height includes 4 below the markers row, and both SVGs use it.
    const double height = y + 4;

    std::string page;
    page.reserve(plot.size() + labels.size() + 16384);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing may be fetched or run: the page stands alone.
    page +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">\n";
    page += fmt::format("<title>Activity {} · timeline</title>\n", esc(timeline.activity));
    page += fmt::format("<style>{}</style>\n</head>\n<body>\n", STYLE);
    page += fmt::format("<h1>Activity {}</h1>\n", esc(timeline.activity));
    page +=
        fmt::format("<p class=\"facts\">{} to {} · {} in all · {} sessions · {} stage workflows",
                    esc(when(timeline.start)), esc(when(timeline.end)),
                    esc(duration(timeline.end - timeline.start)), timeline.sessions.size(),
                    timeline.bars.size());
    for (const auto& [outcome, count] : outcomes) {
        page += fmt::format(" · {} {}", count, esc(outcome));
    }
    page += fmt::format(" · page made {}</p>\n", esc(generated));
    // There are as many breaks as segments minus one.
    const std::size_t breaks = axis.segments().size() - 1;
    if (breaks > 0) {
        page += fmt::format(
            "<p class=\"note\">The time axis is compressed: {} idle gap{} longer than {} "
            "({} in all) {} drawn as narrow hatched breaks, not to scale.</p>\n",
            breaks, breaks == 1 ? "" : "s", esc(duration(axis.threshold())),
            esc(duration(axis.idle())), breaks == 1 ? "is" : "are");
    } else {
        page += "<p class=\"note\">The time axis is to scale.</p>\n";
    }
    page += "<div class=\"legend\">";
    // The legend lists every outcome and every valid activity state, whether or not this page uses
    // them.
    for (const char* outcome : {"succeeded", "failed", "aborted", "running", "unknown"}) {
        page += fmt::format("<span><i class=\"{0}\"></i>{0}</span>", outcome);
    }
    for (std::string_view state : ACTIVITY_VALID_STATES) {
        page += fmt::format("<span><i class=\"st-{0}\"></i>{0}</span>", state);
    }
    page += "</div>\n";
    page += "<div class=\"chart\">\n";
    page += fmt::format(
        "<svg class=\"labels\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
        "viewBox=\"0 0 {0} {1}\">\n<text class=\"sub\" x=\"8\" y=\"{2}\">session · start · "
        "length</text>\n{3}</svg>\n",
        num(LABEL_WIDTH), num(height), num(AXIS_HEIGHT - 12), labels);
    // The plot is 8 wider than the axis, so a diamond at the axis's end (6 to each side) still
    // fits.
    page += fmt::format(
        "<div class=\"scroll\"><svg class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" "
        "width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\">\n{2}{3}</svg></div>\n",
        num(axis.width() + 8), num(height), axis_svg(axis, height), plot);
    page += "</div>\n";

    page +=
        "<table class=\"stages\">\n<tr><th>Session</th><th>Stage</th><th>Workflow</th>"
        "<th>Status</th><th>Start</th><th>Duration</th><th>Steps</th></tr>\n";
    // The table lists every bar in the timeline's order, whatever its session.
    for (const TimelineBar& bar : timeline.bars) {
        page += fmt::format(
            "<tr><td>{}</td><td>{}</td><td>{}</td><td class=\"outcome-{}\">{}</td><td>{}</td>"
            "<td>{}</td><td>{}</td></tr>\n",
            esc(bar.session), esc(bar.stage), esc(bar.workflow), bar.outcome,
            esc(bar.status.empty() ? bar.outcome : bar.status), esc(when(bar.start)),
            esc(duration(bar.end - bar.start)), bar.steps.size());
    }
    page += "</table>\n</body>\n</html>\n";
    return page;
}

}  // namespace vorl
