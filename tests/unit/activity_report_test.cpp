/*
 * Checks the plain-text activity report that render_activity_report builds from a History and a
 * ReportInput, and the command wrapping of its session rows. Each test fills a History through
 * put, renders it, and compares either the whole text or chosen parts of it, so any change to
 * column widths, padding, separator rows or summary layout shows up here as a text mismatch. The
 * ReportInput's second field decides the "[local only]" tag in the title: false adds it, true
 * leaves it out.
 */
#include <gtest/gtest.h>

#include "activity/report.h"

namespace vorl {
namespace {

// The command shared by both sessions; at 101 characters it needs three lines of the command
// column, which shows the wrapping inside the table.
const std::string RUN_COMMAND =
    "/usr/bin/vorl -a a1 --state-dir /var/tmp/state --log-dir /var/tmp/log run -b process-media "
    "-e deliver-product";

// Stores one entry under `key`, a timestamp in the form the report prints in its first column;
// nullptr fields become nulls, which the table shows as None, and args is always an empty object.
void put(History& history, const char* key, Value session, Value state, Value workflow,
         Value status, Value comment, Value command) {
    history.store(key, Value{{"state", state},
                             {"session", session},
                             {"workflow_id", workflow},
                             {"status", status},
                             {"comment", comment},
                             {"command", command},
                             {"args", Value::object()}});
}

// Covers an entry before the first session, two sessions with separators, a
// wrapped command, paused time, a closing entry that extends the last session,
// and durations of more than a day.
TEST(ActivityReport, FullReportOfASmallHistory) {
    History history;
    // This entry comes before any session, so it is an ordinary row above the first separator; its
    // 0:01:03 is the 63 seconds to the next entry at 10:00:03, and as the only paused time it
    // makes Unpaused time the total 94520 seconds less 63, that is 94457.
    put(history, "2023-06-01t09:59:00", nullptr, "paused", nullptr, "n/a", "waiting for media",
        "/usr/bin/vorl -a a1 activity paused");
    put(history, "2023-06-01t10:00:03", "s1", "in_progress", "w1", "Succeeded",
        "Run process-media", RUN_COMMAND);
    // s2 runs from 10:06:41 to the closing entry at 12:14:20 the next day, 86400 + 7659 seconds,
    // printed as "1 day, 2:07:39"; with s1's 398 seconds this gives the in_progress total of
    // 94457, "1 day, 2:14:17".
    put(history, "2023-06-01t10:06:41", "s2", "in_progress", "w2", "Succeeded",
        "Run deliver-product", RUN_COMMAND);
    // With no later entry the closing entry lasts 0:00:00, and its null status and comment print
    // as None.
    put(history, "2023-06-02t12:14:20", nullptr, "waiting_admin", nullptr, nullptr, nullptr,
        RUN_COMMAND);
    // pre-install-check has a null duration and is left out of Stage Durations, while "N/A" is
    // printed as given; stage names are right-aligned to the longest, deliver-product.
    const ReportInput input{"a1",
                            false,
                            {{"process-media", "0:06:38"},
                             {"pre-install-check", nullptr},
                             {"deliver-product", "N/A"}}};
    // The state lines are padded to the longest name, waiting_admin, so the two spaces before
    // in_progress are padding, not indentation.
    const std::string expected =
        "+------------------------------------------------------------------------------------------------------------------------------------------+\n"
        "| Activity: a1 [local only]                                                                                                                |\n"
        "+---------------------+---------------+-------------------------------------------------+-----------+----------------+---------------------+\n"
        "| Start / Session     | Category      | Command / Argo Workflow                         | Status    | Duration       | Comment             |\n"
        "+---------------------+---------------+-------------------------------------------------+-----------+----------------+---------------------+\n"
        "| 2023-06-01t09:59:00 | paused        | None                                            | n/a       | 0:01:03        | waiting for media   |\n"
        "| ------------------- | -----         | -----                                           | -----     | -----          | -----               |\n"
        "| session: s1         |               | command: /usr/bin/vorl -a a1 --state-dir \\      |           |                |                     |\n"
        "|                     |               | /var/tmp/state --log-dir /var/tmp/log run -b \\  |           |                |                     |\n"
        "|                     |               | process-media -e deliver-product                |           |                |                     |\n"
        "| 2023-06-01t10:00:03 | in_progress   | w1                                              | Succeeded | 0:06:38        | Run process-media   |\n"
        "| ------------------- | -----         | -----                                           | -----     | -----          | -----               |\n"
        "| session: s2         |               | command: /usr/bin/vorl -a a1 --state-dir \\      |           |                |                     |\n"
        "|                     |               | /var/tmp/state --log-dir /var/tmp/log run -b \\  |           |                |                     |\n"
        "|                     |               | process-media -e deliver-product                |           |                |                     |\n"
        "| 2023-06-01t10:06:41 | in_progress   | w2                                              | Succeeded | 1 day, 2:07:39 | Run deliver-product |\n"
        "| 2023-06-02t12:14:20 | waiting_admin | None                                            | None      | 0:00:00        | None                |\n"
        "+---------------------+---------------+-------------------------------------------------+-----------+----------------+---------------------+\n"
        "Summary:\n"
        "  Start time: 2023-06-01t09:59:00\n"
        "  End time:   2023-06-02t12:14:20\n"
        "\n"
        "  Time spent in sessions:\n"
        "    s1: 0:06:38\n"
        "    s2: 1 day, 2:07:39\n"
        "\n"
        "  Stage Durations:\n"
        "      process-media: 0:06:38\n"
        "    deliver-product: N/A\n"
        "\n"
        "  Time spent in states:\n"
        "  in_progress: 1 day, 2:14:17\n"
        "waiting_admin: 0:00:00\n"
        "       paused: 0:01:03\n"
        "\n"
        "  Total time: 1 day, 2:15:20\n"
        "  Unpaused time: 1 day, 2:14:17";
    EXPECT_EQ(render_activity_report(history, input), expected);
}

TEST(ActivityReport, EmptyHistoryIsTitleAndEmptyTableOnly) {
    const std::string expected =
        "+------------------------------------------------------------------------------------+\n"
        "| Activity: a1                                                                       |\n"
        "+-----------------+----------+-------------------------+--------+----------+---------+\n"
        "| Start / Session | Category | Command / Argo Workflow | Status | Duration | Comment |\n"
        "+-----------------+----------+-------------------------+--------+----------+---------+\n"
        "+-----------------+----------+-------------------------+--------+----------+---------+";
    // With no entries there are no data rows and no Summary section; the true flag drops the tag,
    // so the title is just the name padded to the table width.
    EXPECT_EQ(render_activity_report(History(), {"a1", true, {}}), expected);
}

TEST(ActivityReport, LongNameWidensTheTitleLineWithoutCutting) {
    const std::string name(100, 'n');
    const std::string report = render_activity_report(History(), {name, false, {}});
    // The title cell is exactly as wide as its text, one space on each side, because the name is
    // longer than the six columns together; the tag is present since the flag is false.
    EXPECT_NE(report.find("| Activity: " + name + " [local only] |\n"), std::string::npos);
}

TEST(ActivityReport, ReappearingSessionStartsANewBlockButKeepsItsPlace) {
    History history;
    put(history, "2023-06-01t10:00:00", "s1", "in_progress", "w1", "Failed", "a", "c1");
    put(history, "2023-06-01t10:01:00", "s2", "in_progress", "w2", "Failed", "b", "c2");
    put(history, "2023-06-01t10:03:00", "s1", "in_progress", "w3", "Succeeded", "c", "c3");
    put(history, "2023-06-01t10:10:00", nullptr, "debug", nullptr, nullptr, nullptr, "c4");
    // The expected s1 figure, 0:07:00, is the span of its second block alone, 10:03 to 10:10; the
    // minute of its first block is not added, and s2 gets its two minutes up to 10:03. With an
    // empty stage list the Stage Durations heading is gone but its blank line stays, hence two
    // blank lines, and with no paused entry no Unpaused line is expected.
    const std::string report = render_activity_report(history, {"a", true, {}});
    EXPECT_NE(report.find("  Time spent in sessions:\n"
                          "    s1: 0:07:00\n"
                          "    s2: 0:02:00\n"
                          "\n"
                          "\n"
                          "  Time spent in states:\n"
                          "  in_progress: 0:10:00\n"
                          "        debug: 0:00:00\n"
                          "\n"
                          "  Total time: 0:10:00"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("Unpaused"), std::string::npos);
    // Separator rows before the second and third blocks, none before the first.
    std::size_t separators = 0;
    // Counts the dash rows of the first column, resuming one character past each hit.
    for (std::size_t at = report.find("| ------------------- |"); at != std::string::npos;
         at = report.find("| ------------------- |", at + 1)) {
        ++separators;
    }
    EXPECT_EQ(separators, 2u);
    // The first row after the header is the first session's row.
    const std::size_t header_rule = report.find("+\n", report.find("| Start / Session"));
    EXPECT_EQ(report.compare(header_rule + 2, 14, "| session: s1 "), 0) << report;
}

TEST(ActivityReport, SessionCommandWrapsAt45WithoutBreakingWordsOrHyphens) {
    // A command that fits stays on one line after the "command: " prefix.
    EXPECT_EQ(wrap_session_command("vorl ls"), "command: vorl ls");
    // "command: vorl -a a1 run" is 23 characters and adding " --bootprep-config-management" would
    // pass 45, so the flag moves whole to the next line rather than being split at a hyphen; each
    // broken line ends in a space, a backslash and a space before the newline.
    EXPECT_EQ(wrap_session_command("vorl -a a1 run --bootprep-config-management x"),
              "command: vorl -a a1 run \\ \n--bootprep-config-management x");
    const std::string long_word(50, 'x');
    // A word longer than the limit gets a line of its own, unbroken, and the following word starts
    // the next line.
    EXPECT_EQ(wrap_session_command("vorl " + long_word + " y"),
              "command: vorl \\ \n" + long_word + " \\ \ny");
    // The middle line already holds 44 characters, so " process-media" would overflow it and opens
    // the third line.
    EXPECT_EQ(wrap_session_command(RUN_COMMAND),
              "command: /usr/bin/vorl -a a1 --state-dir \\ \n"
              "/var/tmp/state --log-dir /var/tmp/log run -b \\ \n"
              "process-media -e deliver-product");
}

}  // namespace
}  // namespace vorl
