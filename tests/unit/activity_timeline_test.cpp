// The report document (activity -o), the step summaries the monitor keeps and
// the timeline page built from both.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "activity/report.h"
#include "activity/step_summary.h"
#include "activity/timeline.h"
#include "support/datetime.h"
#include "yaml/yaml.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

// Local time is UTC unless a test says otherwise; each test restores it.
class LocalZone {
public:
    // Saves TZ, sets the new zone and calls tzset so that local-time conversions see it at once;
    // the destructor puts back the old value, or removes TZ if it was unset.
    explicit LocalZone(const char* zone) {
        // The old text is copied, since setenv below may change what getenv pointed to.
        if (const char* old = std::getenv("TZ")) {
            m_old = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone() {
        if (m_old) {
            setenv("TZ", m_old->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was unset, which the destructor tells apart from an empty value.
    std::optional<std::string> m_old;
};

// Same as the text report's put, with a fixed command these tests never look at.
void put(History& history, const char* key, Value session, Value state, Value workflow,
         Value status, Value comment) {
    history.store(key, Value{{"state", state},
                             {"session", session},
                             {"workflow_id", workflow},
                             {"status", status},
                             {"comment", comment},
                             {"command", "vorl -a a1 run"},
                             {"args", Value::object()}});
}

// The history of the text report's own test: an entry before the first
// session, two sessions, paused time and more than a day.
History small_history() {
    // Durations as in the text report: 63 seconds paused, s1 398 seconds, s2 94059 and a closing
    // entry of zero.
    History history;
    put(history, "2023-06-01t09:59:00", nullptr, "paused", nullptr, "n/a", "waiting for media");
    put(history, "2023-06-01t10:00:03", "s1", "in_progress", "w1", "Succeeded",
        "Run process-media");
    put(history, "2023-06-01t10:06:41", "s2", "in_progress", "w2", "Succeeded",
        "Run deliver-product");
    put(history, "2023-06-02t12:14:20", nullptr, "waiting_admin", nullptr, nullptr, nullptr);
    return history;
}

TEST(ReportDocument, HoldsTheFiguresOfTheTextReport) {
    LocalZone zone("UTC0");
    const History history = small_history();
    const ReportInput input{
        "a1",
        false,
        {{"process-media", "0:06:38"}, {"pre-install-check", nullptr}, {"deliver-product", "N/A"}}};
    const Value document = activity_report_document(history, input);

    EXPECT_EQ(document["activity"], "a1");
    EXPECT_EQ(document["known_to_service"], false);
    ASSERT_EQ(document["entries"].size(), 4u);
    const Value& second = document["entries"][1];
    // Under UTC0 each history key becomes an ISO time with a +00:00 offset; 398 is s1's span from
    // 10:00:03 to 10:06:41.
    EXPECT_EQ(second["timestamp"], "2023-06-01T10:00:03+00:00");
    EXPECT_EQ(second["session"], "s1");
    EXPECT_EQ(second["status"], "Succeeded");
    EXPECT_EQ(second["duration_seconds"], 398);
    EXPECT_EQ(second["duration"], "0:06:38");
    // Null where the table shows None.
    EXPECT_TRUE(document["entries"][3]["status"].is_null());
    // The closing entry gets 0 seconds rather than null.
    EXPECT_EQ(document["entries"][3]["duration_seconds"], 0);

    const Value& summary = document["summary"];
    EXPECT_EQ(summary["start_time"], "2023-06-01T09:59:00+00:00");
    EXPECT_EQ(summary["end_time"], "2023-06-02T12:14:20+00:00");
    EXPECT_EQ(summary["sessions"],
              Value::parse(R"([{"session": "s1", "duration_seconds": 398, "duration": "0:06:38"},
                  {"session": "s2", "duration_seconds": 94059, "duration": "1 day, 2:07:39"}])"));
    // pre-install-check has no duration; a skipped stage's N/A counts, without seconds.
    EXPECT_EQ(summary["stage_durations"],
              Value::parse(R"([{"stage": "process-media", "duration_seconds": 398,
                                "duration": "0:06:38"},
                               {"stage": "deliver-product", "duration_seconds": null,
                                "duration": "N/A"}])"));
    EXPECT_EQ(summary["states"][0]["state"], "in_progress");
    // in_progress is 398 + 94059 = 94457 seconds; the total 94520 runs from 09:59:00 to 12:14:20
    // the next day, and unpaused time is the total less the 63 paused seconds.
    EXPECT_EQ(summary["states"][0]["duration_seconds"], 94457);
    EXPECT_EQ(summary["states"][2]["state"], "paused");
    EXPECT_EQ(summary["total_time_seconds"], 94520);
    EXPECT_EQ(summary["total_time"], "1 day, 2:15:20");
    EXPECT_EQ(summary["unpaused_time_seconds"], 94457);

    // Every figure of the document stands in the text report as well.
    const std::string text = render_activity_report(history, input);
    // Each figure is looked up in the text report rendered from the same inputs, tying the two
    // outputs together.
    for (const char* figure : {"    s2: 1 day, 2:07:39", "  in_progress: 1 day, 2:14:17",
                               "  Total time: 1 day, 2:15:20", "  Unpaused time: 1 day, 2:14:17"}) {
        EXPECT_NE(text.find(figure), std::string::npos) << figure;
    }
}

TEST(ReportDocument, EmptyHistoryHasNoSummary) {
    // Without entries the summary is null rather than an object of zeros.
    const Value document = activity_report_document(History(), ReportInput{"a1", true, {}});
    EXPECT_EQ(document["entries"], Value::array());
    EXPECT_TRUE(document["summary"].is_null());
}

TEST(ReportDocument, TimesCarryTheLocalZoneOfTheirDate) {
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The POSIX TZ rule puts June in summer time, +02:00, and January in standard time, +01:00; a
    // time already carrying a zone and text that is no date come back unchanged.
    EXPECT_EQ(iso_time("2023-06-01t10:00:03"), "2023-06-01T10:00:03+02:00");
    EXPECT_EQ(iso_time("2023-01-10t10:00:03"), "2023-01-10T10:00:03+01:00");
    EXPECT_EQ(iso_time("2023-01-10T10:00:03Z"), "2023-01-10T10:00:03Z");
    EXPECT_EQ(iso_time("not a date"), "not a date");
}

TEST(Duration, ReadsBackWhatFormatDurationWrites) {
    // The round trip covers zero, the day boundary 86399/86400, 90061 as "1 day, 1:01:01", a
    // negative second and 100 hours, which is four days and four hours.
    for (std::int64_t seconds : {0LL, 59LL, 3600LL, 3725LL, 86399LL, 86400LL, 90061LL,
                                 2 * 86400LL + 5LL, -1LL, 100 * 3600LL}) {
        EXPECT_EQ(datetime::parse_duration(datetime::format_duration(seconds)), seconds)
            << datetime::format_duration(seconds);
    }
    // Refused: empty text and marker words, a one-digit minute, 60 minutes, an unknown unit, a
    // non-digit hour, a trailing space and days without a comma.
    for (const char* text : {"", "N/A", "Skipped", "1:5:00", "0:60:00", "1 week, 0:00:00",
                             "x:00:00", "0:00:00 ", "2 days 0:00:00"}) {
        EXPECT_EQ(datetime::parse_duration(text), std::nullopt) << text;
    }
}

// --- step summaries ----------------------------------------------------

Value workflow_object() {
    // The nodes are listed out of start order and include the Steps parent and an Omitted pod that
    // never started, so the summary has to choose and sort them.
    return Value::parse(R"({
      "metadata": {"name": "w1", "labels": {"stage": "deliver-product",
                   "workflows.argoproj.io/phase": "Failed"}},
      "status": {"startedAt": "2026-01-01T10:00:00Z", "finishedAt": "2026-01-01T10:03:00Z",
        "nodes": {
          "w1": {"id": "w1", "name": "w1", "displayName": "w1", "type": "Steps",
                 "startedAt": "2026-01-01T10:00:00Z", "phase": "Failed"},
          "w1-3": {"id": "w1-3", "name": "w1[1].upload", "displayName": "upload", "type": "Pod",
                   "startedAt": "2026-01-01T10:01:00Z", "finishedAt": "2026-01-01T10:03:00Z",
                   "phase": "Failed"},
          "w1-2": {"id": "w1-2", "name": "w1[0].check", "displayName": "check", "type": "Pod",
                   "startedAt": "2026-01-01T10:00:01Z", "finishedAt": "2026-01-01T10:00:59Z",
                   "phase": "Succeeded"},
          "w1-4": {"id": "w1-4", "name": "w1[2].never", "displayName": "never", "type": "Pod",
                   "phase": "Omitted"}}}})");
}

TEST(StepSummary, KeepsThePodStepsInOrderOfStart) {
    const std::optional<Value> summary = step_summary("w1", workflow_object());
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["stage"], "deliver-product");
    EXPECT_EQ((*summary)["phase"], "Failed");
    EXPECT_EQ((*summary)["finished_at"], "2026-01-01T10:03:00Z");
    // Only the two started Pod nodes remain, check before upload by startedAt although upload is
    // listed first; the Steps node and the pod without a start are left out.
    EXPECT_EQ((*summary)["steps"], Value::parse(R"([
        {"name": "check", "started_at": "2026-01-01T10:00:01Z",
         "finished_at": "2026-01-01T10:00:59Z", "phase": "Succeeded"},
        {"name": "upload", "started_at": "2026-01-01T10:01:00Z",
         "finished_at": "2026-01-01T10:03:00Z", "phase": "Failed"}])"));
    // An object without a status gives no summary.
    EXPECT_FALSE(step_summary("w1", Value::parse(R"({"metadata": {"name": "w1"}})")));
    // Only the poll that finds the workflow completed makes the summary.
    Value ended = workflow_object();
    // The fixture has a phase label but no completed label, which is not enough; only completed
    // "true" counts.
    EXPECT_FALSE(workflow_completed(ended));
    ended["metadata"]["labels"]["workflows.argoproj.io/completed"] = "true";
    EXPECT_TRUE(workflow_completed(ended));
}

TEST(StepSummary, WrittenAndReadBackWhileOthersArePassedOver) {
    char pattern[] = "/tmp/vorl-steps-XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    // The valid summary is written first, so reading should find exactly one.
    write_step_summary(dir, *step_summary("w1", workflow_object()));
    // A file that is no summary, one named after another workflow, and a
    // workflow id that is no plain name are all refused or passed over.
    fs::create_directories(dir / "steps");
    std::ofstream(dir / "steps" / "broken.yaml") << "steps: [unclosed\n";
    std::ofstream(dir / "steps" / "w2.yaml") << "workflow_id: w1\nsteps: []\n";
    Value hostile = *step_summary("w1", workflow_object());
    hostile["workflow_id"] = "../escape";
    // "../escape" would reach outside the steps directory, so writing throws Error and leaves no
    // escape.yaml behind.
    EXPECT_THROW(write_step_summary(dir, hostile), Error);

    std::vector<std::string> problems;
    const std::map<std::string, Value> summaries = read_step_summaries(dir, &problems);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries.at("w1")["steps"].size(), 2u);
    // The two problems are the unparseable file and w2.yaml.
    EXPECT_EQ(problems.size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "escape.yaml"));
    fs::remove_all(dir);
}

// --- the timeline --------------------------------------------------------

struct OutcomeCase {
    const char* name;
    const char* status;
    const char* kept_phase;  // the step summary's phase, or none kept
    // When true, an abort annotation without a state follows the stage entry a minute later.
    bool abort_after;
    // The bar's expected outcome, also its class on the page.
    const char* outcome;
};

class TimelineOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(TimelineOutcome, BarClassFollowsTheStatusTheSummaryAndAborts) {
    LocalZone zone("UTC0");
    const OutcomeCase& c = GetParam();
    History history;
    put(history, "2026-01-01t10:00:00", "s1", "in_progress", "w1", c.status, "Run deliver-product");
    // The abort entry has no state, so it does not end the bar: without a summary the bar still
    // runs to the debug state at 10:05.
    if (c.abort_after) {
        put(history, "2026-01-01t10:01:00", "s1", nullptr, nullptr, "abort", "stop it");
    }
    put(history, "2026-01-01t10:05:00", nullptr, "debug", nullptr, nullptr, nullptr);
    std::map<std::string, Value> summaries;
    // The kept summary finishes at 10:02, two minutes after the stage entry, which gives the 120
    // of the length check.
    if (c.kept_phase != nullptr) {
        summaries["w1"] = Value{{"workflow_id", "w1"},
                                {"phase", c.kept_phase},
                                {"finished_at", "2026-01-01T10:02:00Z"},
                                {"steps", Value::array()}};
    }
    const Timeline timeline =
        build_timeline("a1", history, summaries, get_seconds("2026-01-01t11:00:00"));
    ASSERT_EQ(timeline.bars.size(), 1u);
    EXPECT_EQ(timeline.bars[0].outcome, c.outcome);
    EXPECT_EQ(timeline.bars[0].stage, "deliver-product");
    // With a summary the bar ends when the workflow finished, else at the
    // next state.
    EXPECT_EQ(timeline.bars[0].end - timeline.bars[0].start, c.kept_phase ? 120 : 300);
    const std::string page = render_timeline_page(timeline, "now");
    EXPECT_NE(page.find(std::string("<g class=\"stage ") + c.outcome + "\""), std::string::npos);
}

// Error counts as failed; a kept summary decides only while the history still says Running, since
// a final Failed beats a kept Succeeded; an abort after the entry makes the bar aborted whatever
// the status or summary.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimelineOutcome,
    ::testing::Values(OutcomeCase{"succeeded", "Succeeded", nullptr, false, "succeeded"},
                      OutcomeCase{"failed", "Failed", nullptr, false, "failed"},
                      OutcomeCase{"error", "Error", nullptr, false, "failed"},
                      OutcomeCase{"running", "Running", nullptr, false, "running"},
                      OutcomeCase{"running_but_kept_succeeded", "Running", "Succeeded", false,
                                  "succeeded"},
                      OutcomeCase{"failed_after_abort", "Failed", nullptr, true, "aborted"},
                      OutcomeCase{"running_after_abort", "Running", "Failed", true, "aborted"},
                      OutcomeCase{"final_status_wins", "Failed", "Succeeded", false, "failed"},
                      OutcomeCase{"unknown", "Unknown", nullptr, false, "unknown"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// Overlapping hits count too, since the search resumes one past each start.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(Timeline, BandsBarsStatesAndMarkersOfAHistory) {
    LocalZone zone("UTC0");
    History history = small_history();
    // An annotation whose comment would break the page if not escaped, and a
    // stage entry recorded by hand without a session.
    put(history, "2023-06-01t10:03:00", "s1", nullptr, "w1", "resume",
        "<script>alert(1)</script> & \"more\"");
    put(history, "2023-06-03t08:00:00", nullptr, "in_progress", "w9", "n/a", nullptr);
    std::map<std::string, Value> summaries;
    // The summary starts at 09:59:58, before the stage entry's key, and its second step has no
    // finish time.
    summaries["w1"] = Value::parse(R"({"workflow_id": "w1", "phase": "Succeeded",
        "started_at": "2023-06-01T09:59:58Z", "finished_at": "2023-06-01T10:06:30Z",
        "steps": [{"name": "scan", "started_at": "2023-06-01T10:00:05Z",
                   "finished_at": "2023-06-01T10:03:00Z", "phase": "Succeeded"},
                  {"name": "unpack", "started_at": "2023-06-01T10:01:00Z",
                   "finished_at": null, "phase": "Failed"}]})");
    const Timeline timeline =
        build_timeline("a1", history, summaries, get_seconds("2023-06-03t09:00:00"));
    // Three bars for w1, w2 and w9; w9 has no session and falls in the "(none)" band.
    ASSERT_EQ(timeline.bars.size(), 3u);
    ASSERT_EQ(timeline.sessions.size(), 3u);
    EXPECT_EQ(timeline.sessions[0].id, "s1");
    EXPECT_EQ(timeline.sessions[2].id, "(none)");
    // Argo started the workflow before the stage entry was written: the bar
    // covers the whole run.
    EXPECT_EQ(timeline.bars[0].start, get_seconds("2023-06-01t09:59:58"));
    EXPECT_EQ(timeline.bars[0].key, "2023-06-01t10:00:03");
    // The step without a finish time lasts to the end of its workflow.
    EXPECT_EQ(timeline.bars[0].steps[1].end, get_seconds("2023-06-01t10:06:30"));
    // The last stage still runs: its bar lasts until now.
    EXPECT_EQ(timeline.bars[2].outcome, "running");
    EXPECT_EQ(timeline.bars[2].end, get_seconds("2023-06-03t09:00:00"));
    // Five states: the four of small_history plus w9's in_progress; the resume annotation has no
    // state and adds none.
    ASSERT_EQ(timeline.states.size(), 5u);
    EXPECT_EQ(timeline.states[0].state, "paused");
    ASSERT_EQ(timeline.markers.size(), 2u);  // the paused comment and the resume
    EXPECT_EQ(timeline.markers[1].status, "resume");

    const std::string page = render_timeline_page(timeline, "2023-06-03T09:00:00+00:00");
    // Three bars, the two steps of w1, three session bands and two markers each appear once on the
    // page.
    EXPECT_EQ(count(page, "<g class=\"stage "), 3u);
    EXPECT_EQ(count(page, "<rect class=\"step "), 2u);
    EXPECT_EQ(count(page, "<g class=\"band\""), 3u);
    EXPECT_EQ(count(page, "<g class=\"marker "), 2u);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;more&quot;"),
              std::string::npos);
    // Nothing is fetched: no address outside the page but the SVG namespace.
    EXPECT_EQ(count(page, "http"),
              count(page, "http://www.w3.org/2000/svg") + count(page, "http-equiv"));
    // A day without anything happening is compressed, and the page says so.
    EXPECT_NE(page.find("The time axis is compressed: 1 idle gap "), std::string::npos);
}

TEST(Timeline, AnEmptyHistoryStillMakesAPage) {
    // With now at 1000 and no entries, the page is still complete up to its closing tag.
    const Timeline timeline = build_timeline("a1", History(), {}, 1000);
    const std::string page = render_timeline_page(timeline, "now");
    EXPECT_EQ(count(page, "<g class=\"stage "), 0u);
    EXPECT_NE(page.find("</html>"), std::string::npos);
}

// The state timestamp of local wall-clock seconds.
std::string key_of(std::int64_t wall) {
    // gmtime_r gives the UTC fields, which equal local wall-clock time because the test using this
    // sets UTC0; the lowercase t matches the history keys.
    const std::time_t t = static_cast<std::time_t>(wall);
    std::tm fields{};
    gmtime_r(&t, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dt%H:%M:%S", &fields);
    return text;
}

TEST(Timeline, TwoHundredSessionsKeepTheirBarsApart) {
    LocalZone zone("UTC0");
    History history;
    // Session s starts s days after 08:00 of the first day, with stages at +0, +10 and +20 minutes
    // and waiting_admin at +30.
    const std::int64_t day = get_seconds("2026-01-01t08:00:00");
    for (int s = 0; s < 200; ++s) {
        const std::int64_t start = day + s * 86400;
        for (int stage = 0; stage < 3; ++stage) {
            put(history, key_of(start + stage * 600).c_str(), fmt::format("s{:03d}", s),
                "in_progress", fmt::format("w{}-{}", s, stage), "Succeeded", "Run deliver-product");
        }
        put(history, key_of(start + 1800).c_str(), nullptr, "waiting_admin", nullptr, nullptr,
            nullptr);
    }
    // now is 300 days after the start, well past the last session's day.
    const Timeline timeline = build_timeline("big", history, {}, day + 300 * 86400);
    const std::string page = render_timeline_page(timeline, "now");
    EXPECT_EQ(count(page, "<g class=\"stage succeeded\""), 600u);
    // 200 active days leave 199 idle gaps between them, each compressed.
    EXPECT_NE(page.find("The time axis is compressed: 199 idle gaps"), std::string::npos);
    // Each bar is wide enough to see and bars do not overlap within a band.
    const std::regex bar(R"re(<rect class="bar" x="([0-9.]+)" y="[0-9.]+" width="([0-9.]+)")re");
    double previous_end = -1;
    std::size_t bars = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), bar);
         it != std::sregex_iterator(); ++it) {
        const double x = std::stod((*it)[1]);
        const double width = std::stod((*it)[2]);
        EXPECT_GE(width, 8.0);
        EXPECT_GE(x, previous_end - 0.2);
        previous_end = x + width;
        ++bars;
    }
    EXPECT_EQ(bars, 600u);
}

}  // namespace
}  // namespace vorl
