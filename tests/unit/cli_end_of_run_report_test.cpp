/*
 * Tests extra_summary, which builds the end-of-run report from a log's text plus optional manual
 * commands. The helpers build log lines in the form the report reads: a timestamp, a
 * four-character level, and a bracketed, fixed-width step label. The expected text shows the
 * sections in order (artifacts, the commands, then errors with a hint after them), each with
 * duplicates dropped, and an empty result when there is nothing to report.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/end_of_run_report.h"

namespace vorl::cli {
namespace {

// Cuts or pads the text to 57 characters inside brackets, so "images" becomes "[images" followed
// by 51 spaces and "]".
std::string label(const std::string& text) {
    std::string padded = text.substr(0, 57);
    padded.resize(57, ' ');
    return "[" + padded + "]";
}

// Levels are four characters wide, so "ERR " and "DBG " carry a trailing space.
std::string line(const std::string& level, const std::string& message) {
    return "2026-12-17T06:00:00.000000Z " + level + " " + message + "\n";
}

TEST(EndOfRunReport, RepeatedErrorsOnceHintsAfterThemArtifactsFirst) {
    const std::string step = label("deploy-kestrel");
    std::string log;
    log += line("INFO", "All logs will be stored in /x");
    log += line("ERR ", step + " END deploy-kestrel [Failed]");
    log += line("ERR ", step + " END [0] [Failed]");               // a retry's end line
    log += line("ERR ", step + " END call-hook-script [Failed]");  // a hook's end line
    log += line("INFO", "Logs from the failed step are in /x/argo_logs/p-main.txt");
    log += line("ERR ", "The deploy-product stage failed");
    log += line("ERR ", step + " END deploy-kestrel [Failed]");
    log += line("CRIT", "The deploy-product stage failed");
    log += line("INFO", step + "       Successfully created KESH configuration site-config");
    log += line("INFO", step + "       Successfully created KESH configuration site-config");
    log += line("INFO", "note: Successfully created KESH configuration in the middle");
    log += line("INFO", label("images") + "       Creation of image compute-1 done");
    log += "   continuation text without level\n";
    log += "short line\n";
    log += line("WARN", "Successfully created NIMO session template t1");

    // Each repeated artifact and error appears once, and an ERR and a CRIT with the same message
    // count as one. The retry ("[0]") and hook end lines are left out, as are the unlabelled
    // artifact-like lines and the lines without a level. The hint follows the errors after a blank
    // line.
    EXPECT_EQ(extra_summary(log, ""),
              "\nArtifacts created:\n"
              "   " +
                  step +
                  "       Successfully created KESH configuration site-config\n"
                  "   " +
                  label("images") +
                  "       Creation of image compute-1 done\n"
                  "\nError Summary:\n"
                  "   " +
                  step +
                  " END deploy-kestrel [Failed]\n"
                  "   The deploy-product stage failed\n"
                  "\n"
                  "   Logs from the failed step are in /x/argo_logs/p-main.txt\n");
}

TEST(EndOfRunReport, NothingToSayIsEmpty) {
    // A hint without any error prints nothing; so does a clean log.
    EXPECT_EQ(extra_summary(line("INFO", "Logs from the failed step are in /x"), ""), "");
    EXPECT_EQ(extra_summary(line("INFO", "clean") + line("DBG ", "also clean"), ""), "");
}

TEST(EndOfRunReport, BootprepCommandsStandBetweenArtifactsAndErrors) {
    const std::string commands = "    cd /media/.bootprep-a1\n    yorp bootprep run x.yaml";
    // The commands come before the error summary, and with no artifacts the report starts directly
    // with them.
    EXPECT_EQ(extra_summary(line("ERR ", "boom"), commands),
              "yorp can be run manually with the following commands:\n" + commands +
                  "\n\nError Summary:\n   boom\n");
}

}  // namespace
}  // namespace vorl::cli
