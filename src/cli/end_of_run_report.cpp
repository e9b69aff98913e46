/*
 * Scans an install log line by line, splitting each into time, level and message, and gathers
 * three deduplicated lists in first-seen order: error messages from ERR and CRIT lines, hints from
 * INFO lines that point to failed steps' logs, and artifacts from INFO lines whose text, after any
 * label column, starts with a known creation phrase. extra_summary turns these lists and the
 * bootprep commands into text sections. print_extra_summary reads the log from the config's log
 * directory and sends the report to standard output or standard error. log_state_files copies the
 * stages file into the log directory and keeps its modification time.
 */
#include "cli/end_of_run_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "activity/activity.h"
#include "cli/handlers.h"
#include "cli/output_format.h"
#include "config/config.h"
#include "support/console.h"
#include "support/read_file.h"

namespace vorl::cli {

namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";

// An all-blank or empty text gives an empty view; otherwise the view runs from the first to the
// last non-blank character, so "  a b \n" gives "a b".
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// The next word of `text` and what follows the blanks after it.
std::pair<std::string_view, std::string_view> next_word(std::string_view text) {
    // With no blank, find_first_of gives npos and min clamps it to the size, so the whole text is
    // the word and the rest is empty; "12:00 INFO  msg" gives ("12:00", "INFO  msg").
    const auto end = std::min(text.find_first_of(BLANKS), text.size());
    std::string_view rest = text.substr(end);
    const auto next = rest.find_first_not_of(BLANKS);
    return {text.substr(0, end), next == std::string_view::npos ? "" : rest.substr(next)};
}

// A list that keeps the first occurrence of each entry, in order.
class OrderedSet {
public:
    void add(std::string_view entry) {
        // A linear search over the kept entries, so a message logged twice is listed once, at its
        // first position.
        if (std::find(m_items.begin(), m_items.end(), entry) == m_items.end()) {
            m_items.emplace_back(entry);
        }
    }
    const std::vector<std::string>& items() const { return m_items; }
    bool empty() const { return m_items.empty(); }

private:
    std::vector<std::string> m_items;
};

// " END [<digits>] [Failed]": the end line of a numbered retry, whose own
// step reports the failure.
bool is_retry_end_line(std::string_view message) {
    constexpr std::string_view HEAD = " END [";
    // Every occurrence is tried because an earlier " END [" may not be followed by digits; " END
    // [3] [Failed]" matches, " END [] [Failed]" does not, since at least one digit is required.
    for (auto at = message.find(HEAD); at != std::string_view::npos;
         at = message.find(HEAD, at + 1)) {
        std::size_t i = at + HEAD.size();
        const std::size_t digits_start = i;
        while (i < message.size() && message[i] >= '0' && message[i] <= '9') {
            ++i;
        }
        if (i > digits_start && message.substr(i).starts_with("] [Failed]")) {
            return true;
        }
    }
    return false;
}

// The message less a leading label column ("[" + 57 characters + "]") and
// the blanks after it; the message itself when it has none.
std::string_view without_label(std::string_view message) {
    if (!message.starts_with('[')) {
        return message;
    }
    std::size_t i = 1;
    // Counts characters rather than bytes, so a label holding multi-byte characters still spans 57
    // characters; i ends just past the 57th.
    for (int characters = 0; characters < 57 && i < message.size(); ++characters) {
        // Step over one UTF-8 encoded character.
        ++i;
        while (i < message.size() && (static_cast<unsigned char>(message[i]) & 0xC0) == 0x80) {
            ++i;
        }
    }
    // A message that ends early or has no ']' right after the 57 characters has no label column
    // and is returned whole.
    if (i >= message.size() || message[i] != ']') {
        return message;
    }
    std::string_view rest = message.substr(i + 1);
    const auto next = rest.find_first_not_of(' ');
    return next == std::string_view::npos ? "" : rest.substr(next);
}

}  // namespace

std::string extra_summary(std::string_view install_log, std::string_view bootprep_commands) {
    OrderedSet artifacts;
    OrderedSet hints;
    OrderedSet errors;
    static constexpr std::array<std::string_view, 3> ARTIFACT_PREFIXES = {
        "Successfully created KESH configuration ", "Successfully created NIMO session template ",
        "Creation of image "};

    // The last line may lack a newline: find gives npos, that line is taken whole and the loop
    // ends.
    while (!install_log.empty()) {
        const auto end = install_log.find('\n');
        std::string_view line = trim(install_log.substr(0, end));
        install_log =
            end == std::string_view::npos ? std::string_view{} : install_log.substr(end + 1);

        auto [time, after_time] = next_word(line);
        auto [level, after_level] = next_word(after_time);
        const std::string_view message = trim(after_level);
        // Blank lines and lines with only a time, or only a time and a level, are skipped.
        if (time.empty() || level.empty() || message.empty()) {
            continue;
        }
        if (level == "ERR" || level == "CRIT") {
            if (message.find(" END call-hook-script") == std::string_view::npos &&
                !is_retry_end_line(message)) {
                errors.add(message);
            }
        } else if (level == "INFO") {
            if (message.find("Logs from the failed") != std::string_view::npos) {
                hints.add(message);
            }
            // The prefix test uses the text after the label, but the artifact list keeps the whole
            // message, label included.
            const std::string_view text = without_label(message);
            if (std::any_of(ARTIFACT_PREFIXES.begin(), ARTIFACT_PREFIXES.end(),
                            [text](std::string_view prefix) { return text.starts_with(prefix); })) {
                artifacts.add(message);
            }
        }
    }

    std::string out;
    if (!artifacts.empty()) {
        out += "\nArtifacts created:\n";
        for (const std::string& artifact : artifacts.items()) {
            out += fmt::format("   {}\n", artifact);
        }
    }
    // The commands section appears even when there are no artifacts or errors, and an empty report
    // means there is nothing to print.
    if (!bootprep_commands.empty()) {
        out += "yorp can be run manually with the following commands:\n";
        out += bootprep_commands;
        out += '\n';
    }
    if (!errors.empty()) {
        out += "\nError Summary:\n";
        for (const std::string& error : errors.items()) {
            out += fmt::format("   {}\n", error);
        }
        // Hints are printed only under an error summary; without errors they are dropped.
        if (!hints.empty()) {
            out += '\n';
            for (const std::string& hint : hints.items()) {
                out += fmt::format("   {}\n", hint);
            }
        }
    }
    return out;
}

void print_extra_summary(Config& config) {
    const std::filesystem::path log_file = config.logdir() / "install.log";
    // An unreadable or missing log produces no report at all.
    std::optional<std::string> content = read_file(log_file);
    if (!content) {
        return;
    }
    // Only a run that made its activity can have collected bootprep commands;
    // the report does not make one just to ask.
    Activity* activity = config.activity_if_made();
    const std::string commands = activity != nullptr ? activity->bootprep_commands() : "";
    const std::string report = extra_summary(*content, commands);
    if (!report.empty()) {
        // With -o json|yaml standard output holds the document alone.
        if (output_format(config.args()) != OutputFormat::Text) {
            print_err(report);
        } else {
            print_out(report);
        }
    }
}

void log_state_files(Config& config) {
    // The selected-stage file goes beside the run's log, so the log directory
    // shows which stages the run was asked for.
    namespace fs = std::filesystem;
    const fs::path stages_file =
        fs::path(value_text(config.args().value("state_dir", Value()))) / "curr_stages.yaml";
    std::error_code error;
    // The error_code overloads keep every filesystem call from throwing; the copy happens only for
    // process_install when the stages file is a regular file and the log directory exists, and a
    // failed copy is silently skipped.
    if (value_text(config.args().value("func", Value())) == "process_install" &&
        fs::is_regular_file(stages_file, error) && fs::is_directory(config.logdir(), error)) {
        fs::copy_file(stages_file, config.logdir() / stages_file.filename(),
                      fs::copy_options::overwrite_existing, error);
        // Gives the copy the stages file's own modification time instead of the time of the copy.
        if (!error) {
            fs::last_write_time(config.logdir() / stages_file.filename(),
                                fs::last_write_time(stages_file, error), error);
        }
    }
}

}  // namespace vorl::cli
