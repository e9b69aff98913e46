#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "activity/history.h"
#include "activity/site_vars.h"
#include "activity/workflow_details.h"
#include "logging/pod_logs.h"
#include "support/file_lock.h"
#include "support/value.h"

// One activity: a named install or upgrade campaign, with its state history
// (kept in `<state_dir>/activity_dict.yaml`), its media directory and the
// members that following a run works with. The run configuration makes the
// one Activity of a run on first use.
//
// The implementation is split by concern:
//   activity.cpp         construction, loading, recording, writing
//   media_dir.cpp        the media directory and check_media_dir
//   report.cpp           the activity report (render_activity_report)
//   workflow_reader.cpp  get_workflow / get_workflow_status
//   workflow_monitor.cpp monitor_workflow, collect_procs (the walk itself is
//                        WorkflowMonitor, the node map workflow_nodes.cpp)
//   activity_report.cpp  the report; the service client and pod log follower
//   workflow_details.cpp get_wf_dict, workflow_info
//   run_stages.cpp       create_activity, run_stages, run_stage, the run payload
//   session_following.cpp get_next_workflow, watch_next_wf, session files
//   media_check.cpp      archives in the media directory the activity does not know
//   stage_execution.cpp  exec_stage: one stage of a session, recorded
namespace vorl {

class Config;
class CmdInterface;
class ApiInterface;
class Retrier;
struct ActivityFileContent;
class WorkflowLost;

class Activity {
public:
    // Loads `filename` (backing up a corrupt one and starting afresh), brings
    // the history up to date with the workflows it names, and writes the file
    // when that adds an entry; for a missing file, writes a new one at once.
    // Throws ActivityError when the file belongs to another activity or holds
    // several. In a dry run the file is never written.
    Activity(std::filesystem::path filename, std::string name, bool dryrun, Config& config);
    ~Activity();
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

    const std::string& name() const { return m_name; }
    const std::filesystem::path& filename() const { return m_filename; }
    bool dryrun() const { return m_dryrun; }
    const std::filesystem::path& sessions_dir() const { return m_sessions_dir; }
    const History& history() const { return m_history; }
    Config& config() { return m_config; }

    // Records a state entry (see History::prepare for the request), writes
    // the file and returns the entry's state timestamp. Throws StateError;
    // a refused request changes nothing.
    std::string state(const Value& request);
    // The same for an entry of its own (a stage's): it never amends an entry
    // this command made in the same second, but takes the next free second.
    std::string new_state(const Value& request);

    // Replaces name, file name and history with the file's content (nothing
    // for an empty name or a missing file), refreshing statuses that are not
    // final and adding the closing entry of a finished last workflow.
    void load_activity_dict(const std::filesystem::path& filename);

    // Writes the history to the file (not in a dry run, not without a file
    // name), atomically, under the state directory's lock, after taking in
    // what another process wrote since (see change_file).
    void write_activity_dict();

    // {name: {start, states}} and its YAML text.
    Value get_dict() const;
    std::string yaml();

    // The first state timestamp, or now.
    std::string start() const { return m_history.start(); }

    // The activity's media directory, resolved on first use and kept. Ends the
    // program with status 1 (after an error line) when none can be found.
    std::filesystem::path media_dir();
    // Sets the kept media directory and the argument map's media_dir.
    void set_media_dir(const std::filesystem::path& directory);

    // The workflow object of `workflow` (nothing when kubectl cannot read it)
    // and its (phase, finish time).
    std::optional<Value> get_workflow(const std::string& workflow);
    WorkflowStatus get_workflow_status(const std::string& workflow);

    // True when the activity service knows this activity; false also when it
    // cannot be asked.
    bool known_to_service();

    // The activity's own activity service client, made on first use.
    ApiInterface& api();
    // Puts `client` in place of the one made on first use: unit tests hand
    // in one on a recording transport.
    void set_api(std::unique_ptr<ApiInterface> client);

    // For the subcommands that follow a run (run, resume, restart): from now
    // on a failed request to the activity service or a failed read of the
    // activity record is retried (backend/retry.h) instead of ending the
    // following at once; after 15 minutes of failures the program ends with
    // status 1 and the re-connect hint.
    void ride_out_failures();

    // The pod log follower of this activity, made on first use: making it
    // reads the kubeconfig and creates <log_dir>/<timestamp>/argo_logs, which
    // only following a workflow needs.
    PodLogs& podlogs();

    // The activity report (the text printing an activity shows).
    std::string report();
    // The same as a document for scripts (activity_report_document).
    Value report_document();
    // The activity's timeline as one self-contained HTML page (timeline.h):
    // the history, the stage history's outcomes and the step summaries the
    // monitor kept in the state directory.
    std::string timeline_page();

    // Asks the activity service to stop the activity (the argument map's
    // `comment` and `force` go with the request), stops the log followers
    // and records an `abort` entry; returns the activity name. A request not
    // answered in time only warns (the followers keep running); any other
    // failure is logged and passed on. With `background_only`, only the log
    // followers are stopped: nothing is sent or recorded.
    std::optional<std::string> abort_activity(bool background_only);

    // Asks the activity service to run the activity's stages again and
    // follows the new session. Logs and returns when the service does not
    // know the activity; a refused request is logged and passed on.
    void restart();

    // Re-attaches to the workflow the history shows as still running and
    // follows its session (retrying a stage later each time following fails,
    // until one stage is left), or asks the activity service to resume a
    // stopped activity and follows the session it names. Problems the
    // service reports are logged and end it normally.
    void resume();

    // The session files of the workflows followed for this activity, all or
    // those whose file names begin with one of `workflow_args`.
    WorkflowMap get_wf_dict(const std::vector<std::string>& workflow_args) const;
    // What `workflow` prints for the argument map's `workflows` and `debug`:
    // the workflow ids, or the chosen workflows' records as YAML documents.
    // Logs a warning when nothing matched. Throws when the sessions directory
    // or a session file cannot be read.
    std::string workflow_info();
    // The same for scripts: {"workflows": [...]}, each the workflow id and
    // stage of a session file, or the chosen workflows' records (with `func`
    // as the handler name). Warns and throws like workflow_info.
    Value workflow_document();

    // Set when the user chose to leave from the interrupt menu (disconnect,
    // or an abort from the menu that failed): the program is ending, and no
    // retry may keep it going.
    bool leaving = false;

    // Workflow ids already handed out in this process (session following).
    std::vector<std::string> workflows;

    // --- Stage submission and session following -------------------------

    // Creates the activity at the activity service unless it knows it
    // already. A failure is logged ("Unable to create activity: ...") and
    // ends the program with status 1.
    void create_activity();

    // Submits the selected stages: process-media alone first when selected,
    // then the site parameters, then the remaining stages as a second
    // session. Returns the session ids started (at most two). `resume` skips
    // writing the activity stages file. Throws ActivityError when the service
    // does not know the activity.
    std::vector<std::string> run_stages(bool resume = false);

    // Submits one run request and follows the session it starts until it has
    // no further workflow; returns the session id.
    std::string run_stage(const Value& payload);

    // The session's next workflow not handed out before in this process, in
    // the order the service lists them, also once the session has ended;
    // nothing when the session has ended and lists none; and the session's
    // last state. Polls the service while no new workflow is listed (a
    // warning every 15 polls, giving up with status 1 at the 600th). Ends the
    // program with status 1 when the session cannot be read.
    struct NextWorkflow {
        std::optional<std::string> workflow;
        Value state;
    };
    NextWorkflow get_next_workflow(const std::string& session);

    // Follows `session` workflow by workflow until it has no further one:
    // fetches each workflow, refreshes the site variables for its stage,
    // writes its session file, checks the media directory and executes the
    // stage. Ends the program with status 1 when the session ended in debug.
    void watch_next_wf(const std::string& session);

    // Says that this process joins `session`, which an earlier process was
    // following: the workflows the session lists up to `earlier_workflow`,
    // the last one that process followed, were that process's and are not
    // followed again. When the session does not list it, all but the newest
    // workflow of the first listing count as the earlier process's.
    void join_session(const std::string& session, const std::string& earlier_workflow);

    // The object of a workflow the session has listed, read again while the
    // read fails (see WorkflowReadRetry); WorkflowLost when it stays unread.
    Value wait_for_workflow(const std::string& workflow);

    // Ends following for good after `lost`: logs its message (workflow,
    // cause, what to do next) and ends the program with status 1, which no
    // retry of a re-attaching resume takes back.
    [[noreturn]] void give_up_following(const WorkflowLost& lost);

    // The activity record the activity service keeps in the config map named
    // after the activity (namespace argo, key vorl_activity), parsed.
    Value read_activity_record();

    // Warns about product archives in the media directory that the activity
    // record does not list (not for process-media).
    void check_media(const Value& record, const std::string& stage);

    // The bootprep commands of the site variable object, joined by line
    // feeds, non-blank lines indented by four blanks; empty without any.
    std::string bootprep_commands() const;

    // `run` keeps the site-variable inputs it used (recipe and site
    // variables, bootprep directory and files as absolute paths, masked
    // products) in <state_dir>/site_inputs.yaml; not in a dry run.
    void record_site_inputs();
    // `resume` and `restart`: the run's recorded inputs fill in the argument
    // map wherever this command (or its input file) gives none; a bootprep
    // directory given anew also replaces the recipe variables and bootprep
    // files it stands for. Logs at info which input is used and where it
    // came from. A recorded file that is gone, or a record that cannot be
    // read, is reported as a numbered problem and ends the program with
    // status 1. Without a record (older state) nothing changes.
    void apply_site_inputs();

    // The site variable object of this run; set by run_stages (and by resume
    // and restart through make_site_config), null before.
    std::unique_ptr<SiteVars> site_config;
    // Makes the site variable object (when there is none) and merges its
    // layers. Null when this build has no site variables.
    SiteVars* make_site_config();

    // The pause between two session polls: one second; tests shorten it with
    // VORL_TEST_SESSION_POLL_MS.
    static std::chrono::milliseconds session_poll_interval();

    // Follows `workflow` once a second until Argo marks it completed: a
    // begin and an end line per step, three log followers per pod, the debug
    // line naming each step's main log file. Returns the phase label
    // ("Succeeded", "Failed", "Error", ...); no time limit. Its followers are
    // stopped and joined before it returns, also when it ends by an error.
    std::string monitor_workflow(const std::string& workflow);

    // Keeps the step summary of an ended workflow (made from the object of
    // its last poll) in the state directory for the timeline page
    // (step_summary.h). A summary that could not be made or written only
    // costs the page its steps: logged at debug level, never passed on.
    void keep_step_summary(const std::string& workflow, const std::optional<Value>& summary);

    // Raises the stop signal and joins the followers started since it was
    // last renewed, in start order; the signal stays raised until the next
    // monitoring. Also for abort and disconnect.
    void collect_procs();

    // The walk order and the step label of the monitor (workflow_nodes.h).
    static std::vector<std::string> sort_phases(const std::string& workflow, const Value& nodes);
    static std::string generate_user_readable(std::string_view stage, std::string_view name,
                                              std::string_view display_name);

    // The session's `current_state` at the activity service. Throws when the
    // service cannot be asked or its answer has none.
    Value session_current_state(const std::string& sessionid);

    // The stop signal and the followers of the workflow being monitored, and
    // the signal that the workflow has ended (followers then read the rest of
    // their logs and end by themselves).
    std::stop_source st_event;
    std::stop_source st_finished;
    std::vector<PodLogs::FollowerHandle> running_procs;

private:
    // Ends a dry run whose resume or restart request was only logged: the
    // service named no session to follow.
    [[noreturn]] void dry_run_stop(std::string_view request);
    void reattach(const std::string& last_workflow, const Value& activity);
    // The stage history entry of a workflow that ended while no process
    // followed it: a success is booked with the workflow's own duration.
    void book_unfollowed_stage(const std::string& workflow);
    // The newest session of the activity when the service runs it still.
    std::optional<std::string> running_session();
    // The activity stages file's stages (empty without the file).
    std::vector<std::string> planned_stages() const;

    struct Joining {
        std::string session;
        std::string earlier_workflow;
    };
    std::optional<Joining> m_joining;
    void skip_earlier_workflows(const std::vector<std::string>& listed,
                                const std::string& earlier_workflow);
    void refresh_and_close(Value states);

    // Every change of the file: under the state directory's lock, the file is
    // read again when another process (an annotation from a second terminal,
    // say) has written it since; then `change` is applied to that history and
    // the result written. So both processes' entries survive.
    void change_file(const std::function<void()>& change);
    // state and new_state: records the request under the file's lock.
    std::string record_state(const Value& request, bool new_entry);
    bool reload_if_changed();
    // Reads the file and its stamp; nothing when it does not exist. Throws
    // as parse_activity_file.
    std::optional<ActivityFileContent> read_activity_file();
    // Writes the history; the caller holds the lock.
    void write_locked();
    std::filesystem::path resolve_media_dir();

    Config& m_config;
    std::string m_name;
    std::filesystem::path m_filename;
    bool m_dryrun;
    std::filesystem::path m_sessions_dir;
    History m_history;
    // The version of the file that m_history holds (read or written last).
    std::optional<FileStamp> m_stamp;
    std::optional<std::filesystem::path> m_media_dir;
    std::unique_ptr<ApiInterface> m_api;
    std::unique_ptr<PodLogs> m_podlogs;
    // Set by ride_out_failures.
    std::shared_ptr<Retrier> m_retrier;
};

// The `run` check of the media directory: resolves the activity's media
// directory, refuses one outside the media base directory when `run`
// includes process-media ("Media directory must exist and reside in {base}",
// status 1) and stores it as the argument map's media_dir.
void check_media_dir(Config& config, const std::vector<std::string>& stages);

}  // namespace vorl
