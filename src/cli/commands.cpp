/*
 * Builds the vorl command-line parser. It adds the global options, then one subcommand for each
 * entry of subcommand_table. Each entry's add_options function fills its subcommand, and the
 * entry's handler_name is stored as the default "func". Small builders (option, flag, hinted,
 * naming_stages, comment_words) return Argument values. Callers adjust these with choices, hidden
 * or in_input_file before add_argument. find_handler maps a "func" name back to its table entry.
 * The same parser drives --help and the bash completion script, so whatever is added here is also
 * offered for completion.
 */
#include "cli/commands.h"

#include "cli/config_file.h"
#include "cli/handlers.h"
#include "cli/version.h"
#include "config/definitions.h"
#include "stages/stages.h"

namespace vorl::cli {

namespace {

// The states and statuses an activity entry may take; the activity history
// keeps the authoritative lists, the parser only offers them as choices.
const std::vector<std::string> STATE_CHOICES = {"in_progress", "waiting_admin", "paused", "debug",
                                                "blocked"};
// The choices of --status. Its default "n/a" is one of them.
const std::vector<std::string> STATUS_CHOICES = {"Succeeded", "Failed", "Running", "n/a",
                                                 "restart",   "resume", "abort"};

// An option that takes a value. The kind field is left as Argument sets it, and the bash
// completion writes value arms only for ArgKind::Store. Without arguments, the default is an empty
// Value and one value is taken.
Argument option(std::vector<std::string> option_strings, std::string help, Value default_value = {},
                Nargs nargs = Nargs::One) {
    Argument argument;
    argument.option_strings = std::move(option_strings);
    argument.help = std::move(help);
    argument.default_value = std::move(default_value);
    argument.nargs = nargs;
    return argument;
}

// A flag takes no value: StoreTrue with a default of false. The bash completion therefore writes
// no value arm for it.
Argument flag(std::vector<std::string> option_strings, std::string help) {
    Argument argument;
    argument.option_strings = std::move(option_strings);
    argument.kind = ArgKind::StoreTrue;
    argument.default_value = false;
    argument.help = std::move(help);
    return argument;
}

// The completion uses the hint only when the argument has no choices or suggestions. value_action
// looks at those words first, then at value_hint.
Argument hinted(Argument argument, ValueHint hint) {
    argument.value_hint = hint;
    return argument;
}

// The catalogue's stage names, offered after the stage options; a name
// outside the catalogue is still accepted and checked later.
Argument naming_stages(Argument argument) {
    // The suggestions follow the order of STAGE_DICT. Unlike choices, they are offered to the
    // shell but not enforced.
    for (const StageInfo& stage : STAGE_DICT) {
        argument.suggestions.emplace_back(stage.name);
    }
    return argument;
}

// A positional argument with no option strings, so any number of trailing words end up under
// "comment". For resume, restart and abort it is also the first positional, so the bash completion
// offers nothing (N) in its place.
Argument comment_words() {
    Argument argument;
    argument.dest = "comment";
    argument.nargs = Nargs::ZeroOrMore;
    argument.help = "Add a comment to the activity log";
    return argument;
}

// The inputs of the site variables: `run` reads them, and `resume` and
// `restart` take them to replace what the run recorded.
void add_site_input_options(Parser& parser) {
    // Shared by run, resume and restart, so these five options have the same names, help and hints
    // in all three.
    parser.add_argument(hinted(option({"-bc", "--bootprep-config-managed"},
                                      "`yorp bootprep` config file for managed (compute and\n"
                                      "application) nodes. Note the path is relative to $PWD,\n"
                                      "unless an absolute path is specified. Omit this\n"
                                      "argument to skip building the managed images (and\n"
                                      "ensure the `--bootprep-config-dir` option is not\n"
                                      "specified)."),
                               ValueHint::File));
    parser.add_argument(hinted(option({"-bm", "--bootprep-config-management"},
                                      "`yorp bootprep` config file for management nodes. Note\n"
                                      "the path is relative to $PWD, unless an absolute path\n"
                                      "is specified. Omit this argument to skip building the\n"
                                      "management images (and ensure the\n"
                                      "`--bootprep-config-dir` option is not specified)."),
                               ValueHint::File));
    parser.add_argument(
        hinted(option({"-bpcd", "--bootprep-config-dir"},
                      "Directory containing RUVA `product_vars.yaml` and\n"
                      "`yorp bootprep` configuration files. The expected\n"
                      "content is:\n"
                      "    $(BOOTPREP_CONFIG_DIR)/product_vars.yaml\n"
                      "    $(BOOTPREP_CONFIG_DIR)/bootprep/compute-and-wopa-bootprep.yaml\n"
                      "    $(BOOTPREP_CONFIG_DIR)/bootprep/management-bootprep.yaml\n"
                      "Note the path is relative to $PWD, unless an absolute\n"
                      "path is specified."),
               ValueHint::Directory));
    parser.add_argument(hinted(option({"-rv", "--recipe-vars"},
                                      "Path to a recipe variables YAML file. RUVA provides\n"
                                      "the `product_vars.yaml` recipe variables file with\n"
                                      "each release. Note the path is relative to $PWD,\n"
                                      "unless an absolute path is specified."),
                               ValueHint::File));
    // The only site input with an explicit default, false. The others get the empty Value of
    // option().
    parser.add_argument(hinted(option({"-sv", "--site-vars"},
                                      "Path to a site variables YAML file. This file allows\n"
                                      "the user to override values defined in the recipe\n"
                                      "variables YAML file. Defaults to\n"
                                      "${RBD_BASE_DIR}/${VORL_ACTIVITY}/site_vars.yaml. Note\n"
                                      "the path is relative to $PWD, unless an absolute path\n"
                                      "is specified.",
                                      false),
                               ValueHint::File));
}

void add_mask_option(Parser& parser) {
    // OneOrMore takes values up to the next option. The bash completion writes "many N" for it,
    // because it has no choices, suggestions or hint.
    parser.add_argument(option({"-mrp", "--mask-recipe-prods"},
                               "If `--recipe-vars` is specified, mask the versions\n"
                               "found within the recipe variables YAML file for the\n"
                               "specified products, such that the largest version of\n"
                               "the package already installed on the system (found in\n"
                               "the product catalog) is used instead of the version\n"
                               "supplied in the HPC MIREL Software Recipe. Note that\n"
                               "the versions found via `--site-vars` (or the versions\n"
                               "being installed) will override it as well.",
                               {}, Nargs::OneOrMore));
}

void add_run_options(Parser& parser) {
    // Begin and end take one stage name each. The run and skip lists below take several and
    // default to an empty array.
    parser.add_argument(naming_stages(
        option({"-b", "--begin-stage"}, "The first stage to execute. Defaults to process-media")));
    parser.add_argument(naming_stages(option({"-e", "--end-stage"},
                                             "The last stage to execute. Defaults to\n"
                                             "post-install-check")));
    parser.add_argument(naming_stages(option({"-r", "--run-stages"},
                                             "Run the specified stages only. This argument is not\n"
                                             "compatible with `-b`, `-e`, or `-s`.",
                                             Value::array(), Nargs::OneOrMore)));
    parser.add_argument(
        naming_stages(option({"-s", "--skip-stages"}, "Skip the execution of the specified stages.",
                             Value::array(), Nargs::OneOrMore)));
    // resume has no -f. restart and abort add their own -f with different help.
    parser.add_argument(flag({"-f", "--force"}, "Force re-execution of stage operations."));
    add_site_input_options(parser);
    Argument strategy = option({"-mrs", "--managed-rollout-strategy"},
                               "Method to update the managed nodes. Accepted values\n"
                               "are 'reboot' (reboot nodes _now_) or 'stage' (set up\n"
                               "nodes to reboot into new image after next WLM job).\n"
                               "Defaults to 'stage'.",
                               "stage");
    // The default "stage" given above is one of these choices.
    strategy.choices = {"reboot", "stage"};
    parser.add_argument(std::move(strategy));
    Argument percentage = option({"-cmrp", "--concurrent-management-rollout-percentage"},
                                 "Limit the number of management nodes that roll out\n"
                                 "concurrently based on the percentage specified. Must\n"
                                 "be an integer between 1-100. Defaults to 20 (percent).",
                                 20);
    // Its default is the number 20, not a string.
    percentage.integer = true;
    parser.add_argument(std::move(percentage));
    // The default list is ["Compute"]. The management list below defaults to an empty array.
    parser.add_argument(option({"--limit-managed-rollout"},
                               "Override list used to target specific nodes only when\n"
                               "rolling out managed nodes. Arguments should be xnames\n"
                               "or GAUDA node groups. Defaults to the Compute role.",
                               Value::array({"Compute"}), Nargs::OneOrMore));
    parser.add_argument(option({"--limit-management-rollout"},
                               "List used to target specific hostnames or GAUDA\n"
                               "management role_subrole only when rolling out\n"
                               "management nodes. Hostname arguments can only belong\n"
                               "to a single node type. For example, both master and\n"
                               "worker hostnames can not be provided at the same time.\n"
                               "Defaults to an empty list which means no nodes will be\n"
                               "rolled out.",
                               Value::array(), Nargs::OneOrMore));
    add_mask_option(parser);
}

// `-o json|yaml` of the subcommands that print a report.
void add_output_option(Parser& parser) {
    Argument output = option({"-o", "--output"},
                             "Print the report as one JSON or YAML document on standard output "
                             "instead of the table, for scripts. The manual page describes each "
                             "document.");
    // The choices make the bash completion offer exactly "json yaml" after -o.
    output.choices = {"json", "yaml"};
    // in_input_file is set to false here and for --html; no other option here sets it.
    output.in_input_file = false;
    parser.add_argument(std::move(output));
}

void add_resume_options(Parser& parser) {
    // resume gets the site inputs, the mask option and the comment words. It has no stage or
    // rollout options.
    add_site_input_options(parser);
    add_mask_option(parser);
    parser.add_argument(comment_words());
}

void add_restart_options(Parser& parser) {
    // Same names as run's -f, but with restart's own help text.
    parser.add_argument(flag({"-f", "--force"},
                             "Force all operations to be re-executed irrespective if they have "
                             "been successful in the past."));
    add_site_input_options(parser);
    add_mask_option(parser);
    parser.add_argument(comment_words());
}

void add_abort_options(Parser& parser) {
    // Here the comment words come before -f, while restart adds them last.
    parser.add_argument(comment_words());
    parser.add_argument(flag({"-f", "--force"}, "Force the abort immediately."));
}

void add_activity_options(Parser& parser) {
    parser.add_argument(option({"--time"},
                               "A time value used when creating or modifying an activity entry. "
                               "Must match an existing time value to modify that entry. Defaults "
                               "to now."));
    parser.add_argument(flag({"--create"}, "Create a new activity entry."));
    parser.add_argument(
        option({"--comment"}, "A comment to be associated with an activity entry."));
    // The default "n/a" is one of STATUS_CHOICES.
    Argument status =
        option({"--status"}, "A status value to be associated with an activity entry.", "n/a");
    status.choices = STATUS_CHOICES;
    parser.add_argument(std::move(status));
    parser.add_argument(
        option({"--argo-workflow-id"},
               "An Argo workflow identifier to be associated with an activity entry."));
    // An optional positional: zero or one word from STATE_CHOICES. It is the first positional of
    // activity, so the bash completion offers these states in its place.
    Argument state;
    state.dest = "state";
    state.nargs = Nargs::Optional;
    state.choices = STATE_CHOICES;
    state.help = "activity state value";
    parser.add_argument(std::move(state));
    add_output_option(parser);
    Argument html = hinted(option({"--html"},
                                  "Also write the activity's timeline to this file: one "
                                  "self-contained HTML page with the sessions, the stage "
                                  "workflows and their steps, the states and the "
                                  "annotations over time."),
                           ValueHint::File);
    html.in_input_file = false;
    parser.add_argument(std::move(html));
}

void add_workflow_options(Parser& parser) {
    // Any number of workflow names. This is the positional the completion sees for workflow; it
    // has no choices or hint, so nothing is offered.
    Argument workflows;
    workflows.dest = "workflows";
    workflows.nargs = Nargs::ZeroOrMore;
    workflows.help = "workflow to look up";
    parser.add_argument(std::move(workflows));
    // The long name comes first among the option strings here, unlike the other options.
    parser.add_argument(flag({"--debug", "-d"}, "Give more granular details about the workflow"));
    add_output_option(parser);
}

}  // namespace

// Built once, on the first call, as a function-local static. Each entry holds the name, aliases,
// handler name, description, handler and options function. The trailing true on run is the
// raw_help argument that build_parser passes to add_subcommand.
const std::vector<SubcommandEntry>& subcommand_table() {
    static const std::vector<SubcommandEntry> table = {
        {"run",
         {},
         "process_install",
         // Line break kept in run's own help, reflowed away in the list.
         "Run VORL stages to execute install, upgrade and/or deploy operations\n"
         "for a given activity.",
         process_install,
         add_run_options,
         true},
        {"list-stages",
         {"ls"},
         "process_list",
         "List VORL stage information and status for a given activity specified via `-a`.",
         process_list,
         add_output_option},
        {"resume",
         {},
         "process_resume",
         "Resume a previously aborted or failed VORL session for a given activity.",
         process_resume,
         add_resume_options},
        {"restart",
         {},
         "process_restart",
         "Restart a previously aborted or failed VORL session for a given activity.",
         process_restart,
         add_restart_options},
        {"abort",
         {},
         "process_abort",
         "Abort an VORL session for a given activity immediately or after the current stage "
         "completes.",
         process_abort,
         add_abort_options},
        {"activity",
         {},
         "process_activity",
         "Create, display, or annotate activity information.",
         process_activity,
         add_activity_options},
        {"list-activities",
         {"la"},
         "process_list_activity",
         "List all VORL activities stored in argo.",
         process_list_activity,
         add_output_option},
        {"workflow",
         {},
         "process_workflow",
         "List workflows or information for a particular workflow",
         process_workflow,
         add_workflow_options},
    };
    // Entries live as long as the program, so find_handler may return pointers into this vector.
    return table;
}

// A linear search by handler_name. It returns nullptr when no entry matches, and the first match
// if two entries share a name.
const SubcommandEntry* find_handler(std::string_view handler_name) {
    for (const SubcommandEntry& entry : subcommand_table()) {
        if (entry.handler_name == handler_name) {
            return &entry;
        }
    }
    return nullptr;
}

Parser build_parser(const std::string& prog) {
    Parser parser(prog, "The MIREL VORL CLI.");
    // Help comes before every other global option; each subcommand parser gets its own help below.
    parser.add_help();
    parser.add_argument(hinted(
        option({"-i", "--input-file"},
               "YAML input file used to provide arguments to `vorl`. Command line arguments will "
               "override entries in the input file. Can also be set via the VORL_INPUT_FILE "
               "environment variable."),
        ValueHint::File));
    parser.add_argument(
        flag({"-w", "--write-input-file"},
             "Create an input file for vorl populated with the command line options specified "
             "and exit. This input file can be specified with the `-i` option on subsequent "
             "runs. Using an input file simplifies vorl commands with many options. Note that "
             "the general vorl command does not change; so for a long vorl command, add this "
             "flag to the command to write the input file."));
    parser.add_argument(
        option({"-a", "--activity"},
               "Activity name. Must be a unique identifier. Activity names must contain only "
               "lowercase letters (a-z), numbers (0-9), periods (.), and dashes (-). Can also be "
               "set via the VORL_ACTIVITY environment variable."));
    parser.add_argument(option(
        {"-c", "--concurrency"},
        "During stage processing Argo runs workflow steps in parallel. By default up to 10 steps "
        "will be executed simultaneously. Use `--concurrency N` to decrease the limit to N. "
        "Increasing this limit is not recommended."));
    parser.add_argument(
        hinted(option({"-b", "--base-dir"},
                      "Base directory for state and log file directories. Defaults to "
                      "${RBD_BASE_DIR}/vorl/[activity], where ${RBD_BASE_DIR} is "
                      "/etc/dovra/upgrade/mirel."),
               ValueHint::Directory));
    parser.add_argument(
        hinted(option({"-s", "--state-dir"},
                      "A directory used to store the current state of stages, used by `vorl` but "
                      "primarily not of interest to users. Defaults to [base-dir]/state."),
               ValueHint::Directory));
    parser.add_argument(hinted(
        option(
            {"-m", "--media-dir"},
            "Location of installation media to be used. Defaults to ${RBD_BASE_DIR}/[activity], "
            "where ${RBD_BASE_DIR} is /etc/dovra/upgrade/mirel. `vorl` cannot access installation "
            "media outside of ${RBD_BASE_DIR}, however input files provided by other `vorl` "
            "arguments can exist outside of ${RBD_BASE_DIR}."),
        ValueHint::Directory));
    // Hidden, with an empty help and a default from default_media_host(). visible_options skips
    // hidden arguments, so it is not offered for completion.
    Argument media_host = option({"-mh", "--media-host"}, "", default_media_host());
    media_host.hidden = true;
    parser.add_argument(std::move(media_host));
    parser.add_argument(hinted(
        option({"--log-dir"}, "Location used to store log files. Defaults to [base-dir]/log."),
        ValueHint::Directory));
    // Hidden like --media-host, so the completion leaves it out.
    Argument dryrun = invertable_argument({"--dryrun"}, "dryrun", false, false, "");
    dryrun.hidden = true;
    parser.add_argument(std::move(dryrun));
    Argument level =
        option({"-l", "--level"},
               "Set the log message level that determines what is displayed on `vorl` standard "
               "output. Messages of this level or higher are displayed.",
               "INFO");
    // Every level name in LOG_LEVELS except DRYRUN becomes a choice. The default "INFO" must
    // remain among them.
    for (const auto& [name, number] : LOG_LEVELS) {
        if (name != "DRYRUN") {
            level.choices.emplace_back(name);
        }
    }
    parser.add_argument(std::move(level));
    Argument no_status =
        flag({"--no-status"},
             "Do not show the status line at the bottom of the terminal while stages are "
             "followed (activity, stage, steps, elapsed and usual times). It is shown only when "
             "standard error is a terminal.");
    // only_when_set is set on --no-status alone.
    no_status.only_when_set = true;
    parser.add_argument(std::move(no_status));
    // Hidden, with an empty help; the completion leaves it out.
    Argument verbose = flag({"-v", "--verbose"}, "");
    verbose.hidden = true;
    parser.add_argument(std::move(verbose));
    parser.add_version(std::string("vorl ") + version());

    // A literal string, not built from subcommand_table. A new subcommand or alias must be added
    // here by hand as well.
    parser.set_subcommand_group(
        "subcommands",
        "{run,activity,list-stages|ls,resume,restart,abort,list-activities|la,"
        "workflow}");
    for (const SubcommandEntry& entry : subcommand_table()) {
        std::string epilog;
        // Only run lists the valid stages after its help.
        if (entry.name == "run") {
            epilog = "Valid stages:\n" + get_stage_help();
        }
        // The description is passed twice. raw_help is true only for run, which keeps its line
        // break.
        Parser& sub = parser.add_subcommand(entry.name, entry.aliases, entry.description,
                                            entry.description, epilog, entry.raw_help);
        sub.add_help();
        // The entry's options are added after the subcommand's help. Then "func" is set to the
        // handler name, which find_handler can resolve back to this entry.
        entry.add_options(sub);
        sub.set_default("func", entry.handler_name);
    }
    return parser;
}

}  // namespace vorl::cli
