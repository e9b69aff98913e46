/*
 * Runs one stage of a session by following its Argo workflow through the activity service and
 * recording the outcome. exec_stage first writes any user comment as an annotation entry, then
 * writes a new in-progress stage entry whose key is returned for later updates. While
 * StageOnStatusLine lives, it shows the stage on the progress line. The workflow's end status
 * decides the rest: a success updates the entry and the stage history. A failure marks the entry
 * Failed and, once the session is no longer running, books the stage as Paused, prints the summary
 * and ends the program through ExitRequest.
 */
#include "activity/stage_execution.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <typeinfo>

#include "activity/activity.h"
#include "activity/workflow_reader.h"
#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "logging/progress_status.h"
#include "logging/text_helpers.h"
#include "stages/stages.h"
#include "support/console.h"
#include "support/interrupt.h"

namespace vorl {

namespace {

logging::Logger& log() {
    return logging::get_install_logger("stages");
}

// The status of the annotation entry: the running subcommand's handler name
// without "process_" ("install", "resume", "restart").
std::string subcommand_status(const Value& args) {
    // For "process_resume" the prefix is stripped to give "resume"; a name without the prefix
    // comes back unchanged.
    std::string func = value_text(args.value("func", Value()));
    constexpr std::string_view PREFIX = "process_";
    return func.starts_with(PREFIX) ? func.substr(PREFIX.size()) : func;
}

std::string kind_name(const std::exception& error) {
    int status = 0;
    // typeid names are mangled, so they are demangled to give a readable class name for the debug
    // log; when demangling fails (status not 0), the raw name is kept.
    char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : typeid(error).name();
    // __cxa_demangle allocates its result with malloc, so the result is released here; freeing the
    // null pointer left by a failure does nothing.
    std::free(demangled);
    return name;
}

// Each non-empty line of `text` as "{field}: {line}" at error level.
void log_field_lines(std::string_view field, std::string_view text) {
    // Lines are split on '\n' only. For example, "a\n\nb\n" logs "a" and "b": the empty line is
    // skipped, and the trailing newline leaves nothing after it.
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty()) {
            log().error(fmt::format("{}: {}", field, line));
        }
        // When no newline remains, the last line has been taken, so the view is emptied to end the
        // loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
}

}  // namespace

// Without a chosen stage plan, the stage shows as number 0 of 0 with no usual duration, and the
// install start falls back to now.
StageOnStatusLine::StageOnStatusLine(Config& config, const std::string& stage) {
    int number = 0;
    int count = 0;
    std::optional<std::chrono::seconds> usual;
    std::chrono::system_clock::time_point install_start = std::chrono::system_clock::now();
    if (config.stages) {
        Stages& stages = *config.stages;
        const std::vector<std::string>& run = stages.run_plan();
        auto found = std::find(run.begin(), run.end(), stage);
        if (found != run.end()) {
            // Positions count from 1: the third stage of a five-stage plan shows as 3 of 5. A
            // stage absent from the plan stays at 0 of 0.
            number = static_cast<int>(found - run.begin()) + 1;
            count = static_cast<int>(run.size());
        }
        const StageEstimates& estimates = stages.estimates(config.base_dir());
        if (auto estimate = estimates.find(stage); estimate != estimates.end()) {
            usual = estimate->second;
        }
        install_start = stages.installer_start();
    }
    progress_status().set_activity(value_text(config.args().value("activity", Value())),
                                   install_start);
    progress_status().begin_stage(stage, number, count, usual);
}

StageOnStatusLine::~StageOnStatusLine() {
    progress_status().end_stage();
}

// A comment given as a list of words is joined with single blanks, so ["fix", "retry"] gives "fix
// retry". An absent or null comment gives the empty text, which exec_stage treats as no comment.
std::string comment_text(const Value& args) {
    auto found = args.find("comment");
    if (found == args.end() || found->is_null()) {
        return {};
    }
    if (found->is_array()) {
        std::string text;
        for (const Value& word : *found) {
            if (!text.empty()) {
                text += ' ';
            }
            text += value_text(word);
        }
        return text;
    }
    return value_text(*found);
}

// Follows the stage for the configuration's own activity.
void exec_stage(Config& config, const std::string& workflow, const std::string& sessionid,
                const std::string& stage) {
    exec_stage(config, config.activity(), workflow, sessionid, stage);
}

void exec_stage(Config& config, Activity& activity, const std::string& workflow,
                const std::string& sessionid, const std::string& stage) {
    // The stage plan is needed below for the status line, the stage history and the summary, so a
    // run without one is refused before anything is recorded.
    if (!config.stages) {
        throw Error("A stage can only be executed once the stages of the run are chosen");
    }
    const std::string prefix = format_column("STAGE: " + stage);
    log().info(fmt::format("{} BEG Argo workflow: {}", prefix, workflow));

    const std::string comment = comment_text(config.args());
    if (!comment.empty()) {
        Value annotation = {{"comment", comment},
                            {"workflow_id", workflow},
                            {"status", subcommand_status(config.args())}};
        // The annotation's status is the subcommand, for example "resume". If the activity refuses
        // it with StateError, the same entry is written again with a null status.
        try {
            activity.state(annotation);
        } catch (const StateError& refused) {
            // `run` has no status of its own in the history ("install" is
            // refused); the comment is kept without one rather than failing
            // the run before its stage is followed.
            log().debug(fmt::format("Recording the comment without a status: {}", refused.what()));
            annotation["status"] = nullptr;
            activity.state(annotation);
        }
        // Entries are keyed by the second: the stage entry must not land on
        // the annotation.
        interrupt::wait_or_interrupt(std::chrono::seconds(1));
    }

    // Stages may follow each other within a second: each has an entry of
    // its own.
    const std::string stage_key = activity.new_state(Value{{"state", "in_progress"},
                                                           {"status", "Running"},
                                                           {"session", sessionid},
                                                           {"workflow_id", workflow},
                                                           {"comment", "Run " + stage},
                                                           {"command", program_command_line()}});
    // Built in place so the progress line shows the stage while the workflow is followed.
    // Resetting the optional runs the destructor, which ends the stage on that line before an END
    // message is logged.
    std::optional<StageOnStatusLine> on_status_line(std::in_place, config, stage);
    bool succeeded = false;
    std::string status = "Unknown";
    std::string duration = "Unknown";
    const auto stage_start = std::chrono::system_clock::now();
    // Marks the stage's own entry as Failed, finding it by its timestamp key; every failure path
    // calls this.
    auto mark_failed = [&] {
        activity.state(Value{{"timestamp", stage_key}, {"status", "Failed"}});
    };
    try {
        // monitor_workflow returns the workflow's end status as text. Only "Succeeded" counts as
        // success; any other status goes through the failure handling below.
        status = activity.monitor_workflow(workflow);
        on_status_line.reset();
        succeeded = status == "Succeeded";
        duration = elapsed_time(stage_start);
        log().info(fmt::format("{} END {} in {}", prefix, status, duration));
    } catch (const WorkflowLost& lost) {
        // The workflow cannot be followed any further: its outcome is
        // unknown, so the stage is not booked, and following ends here
        // whatever the session does, rather than going on as if the stage
        // had ended.
        duration = elapsed_time(stage_start);
        // status still reads "Unknown" here, because monitor_workflow never returned a status.
        log().error(fmt::format("{} END {} in {}", prefix, status, duration));
        mark_failed();
        activity.state(Value{{"state", "debug"}, {"comment", lost.what()}});
        activity.give_up_following(lost);
    } catch (const RunException& error) {
        on_status_line.reset();
        duration = elapsed_time(stage_start);
        log().error(fmt::format("{} END {} in {}", prefix, status, duration));
        mark_failed();
        activity.state(Value{{"state", "debug"},
                             {"comment", "Exception occurred while executing " + error.cmd}});
        log().debug(fmt::format("Exception while executing {}\n{}: {}", stage, kind_name(error),
                                error.what()));
        print_out("\n");
        log().critical(fmt::format("The following command failed while executing {}:", stage));
        print_out("\n");
        log().error(fmt::format("   CMD: {}", error.cmd));
        log_field_lines("stdout", error.stdout_text);
        log_field_lines("stderr", error.stderr_text);
        log_field_lines("returncode", std::to_string(error.returncode));
    } catch (const std::exception& error) {
        on_status_line.reset();
        duration = elapsed_time(stage_start);
        log().error(fmt::format("{} END {} in {}", prefix, status, duration));
        mark_failed();
        activity.state(Value{{"state", "debug"}, {"comment", error.what()}});
        log().debug(fmt::format("Exception while executing {}\n{}: {}", stage, kind_name(error),
                                error.what()));
        print_out("\n");
        log().critical(fmt::format("A '{}' error", error.what()));
        log().critical(fmt::format("occurred while executing {}", stage));
    }

    // Only a success books the stage as done in the stage history with its duration; the function
    // then returns without checking the session.
    if (succeeded) {
        activity.state(Value{{"timestamp", stage_key}, {"status", "Succeeded"}});
        config.stages->stage_hist().update(stage, true, true, duration);
        return;
    }

    // After any failure, the service's view of the session decides what happens. While the session
    // is "in_progress" or "transitioning", Argo carries on and the caller keeps following. Any
    // other value, including one that is not text, ends the install.
    const Value current = activity.session_current_state(sessionid);
    const bool still_running =
        current.is_string() && (current == "in_progress" || current == "transitioning");
    if (still_running) {
        log().warning(fmt::format(
            "The {} stage failed, but argo must run to the completion of the stage.", stage));
        return;
    }
    Stages& stages = *config.stages;
    print_out("\n");
    log().info(fmt::format("Aborting install after {}", elapsed_time(stages.installer_start())));
    print_out("\n");
    // The stage history gets the stage as not succeeded with "Paused"; then the stage entry is
    // marked Failed and a debug state entry is written before the summary is taken.
    stages.stage_hist().update(stage, false, "Paused", duration);
    mark_failed();
    activity.state(Value{{"state", "debug"}});
    const std::string summary = stages.get_summary();
    if (!summary.empty()) {
        print_out(summary + "\n");
    }
    // Throwing ExitRequest{1} instead of exiting here lets the caller end the program with status
    // 1.
    throw ExitRequest{1};
}

}  // namespace vorl
