#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/value.h"

namespace vorl {

class Activity;
class Stages;
class CmdInterface;
namespace logging {
class Logger;
}

// The program's arguments, invocation name first, as main received them.
void set_program_arguments(std::vector<std::string> arguments);
const std::vector<std::string>& program_arguments();
// The same arguments joined by single blanks: the command line that state
// entries, the run summary and the stage history record.
std::string program_command_line();

// The run configuration: made first by main and handed to every handler. It
// stamps the run, owns the argument map (completing it with the state and log
// directories) and gives out, each made on first use, the activity, the
// command runner and the media base directory.
//
// Config is the composition root: the one object that reaches every layer, so
// that the handlers need nothing but it. It is the only exception to the layer
// order (scripts/check-layers). This header only names the parts it hands
// out; config.cpp, which makes them, includes them all.
class Config {
public:
    // Fixes the run timestamp from the current local time.
    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // The hand-over of the parsed argument map. Throws UndefinedActivity when
    // no activity is named (the copy is kept: partial initialization).
    // Otherwise fills in and creates the default state and log directories;
    // prints "ERROR: ..." lines and ends the program with status 1 when one
    // cannot be created or does not exist.
    void set_args(const Value& args);
    // The same hand-over, answering false instead of throwing when no
    // activity is named: the start-up path takes this one, because the first
    // exception a process throws costs a measurable part of `vorl ls`.
    bool try_set_args(const Value& args);

    Value& args() { return m_args; }
    const Value& args() const { return m_args; }
    bool partial_init() const { return m_partial_init; }
    const std::string& timestamp() const { return m_timestamp; }
    bool dryrun() const;
    logging::Logger& logger() const;
    // The per-run log directory <log_dir>/<timestamp>, or the name start-up
    // took instead when another command had made that one in the same second
    // (<timestamp>-2, ...).
    std::filesystem::path logdir() const;
    const std::string& log_name() const { return m_log_name.empty() ? m_timestamp : m_log_name; }
    void set_log_name(std::string name) { m_log_name = std::move(name); }
    // <state_dir>/activity_dict.yaml; empty before the hand-over and under
    // partial initialization.
    std::filesystem::path activity_dict_file() const;

    // The activity's base directory: the argument map's base_dir, else
    // VORL_BASE_DIR/<activity>; empty without an activity.
    std::filesystem::path base_dir() const;

    // The activity named by the argument map, made on first use.
    Activity& activity();
    // The activity when something made it already; null otherwise.
    Activity* activity_if_made() { return m_activity.get(); }

    // Claims the activity for this process as the one that follows its run
    // (run, resume, restart), for the rest of the process. When another
    // process follows it already, logs an error naming that process and ends
    // the program with status 1. Does nothing without an activity. Start-up
    // calls it for those three subcommands before anything is written.
    void claim_following();

    // The process's single command runner, its dry run set from this run.
    CmdInterface& connection();

    // The directory under which every media directory lies: from the activity
    // service's deployment, else MEDIA_BASE_DIR. Discovered once.
    const std::string& media_base_dir();

    // Free space of the file system holding the media base directory, in
    // percent; nothing when it cannot be measured.
    std::optional<double> rbd_mount_free_space();

    // The stage selection of this run, set by initialization.
    std::unique_ptr<Stages> stages;

    // The product catalogue, read once per run by its reader; null until then.
    Value all_product_data;

private:
    std::string m_timestamp;
    std::string m_log_name;
    Value m_args = Value::object();
    bool m_partial_init = false;
    bool m_have_args = false;
    std::optional<std::string> m_media_base_dir;
    std::unique_ptr<Activity> m_activity;
};

// Text of an argument-map value: a text as it is, anything else as written in
// JSON; empty for no value.
std::string value_text(const Value& value);

// The value written as JSON; bytes that are not UTF-8 become U+FFFD.
std::string dump_value(const Value& value);

// True for a value that counts as given: not null, not false, not an empty
// text or list.
bool has_value(const Value& value);

}  // namespace vorl
