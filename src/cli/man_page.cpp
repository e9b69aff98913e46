// The manual page, written from the same parser that prints `--help`.
#include "cli/man_page.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "config/definitions.h"

namespace vorl::cli {

namespace {

// Text for roff: backslashes escaped, every hyphen a minus sign (option
// names and stage names must survive copy and paste), and a line that would
// start with a control character guarded.
std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

std::string text_line(std::string_view text) {
    std::string line = escape(text);
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
        line.insert(0, "\\&");
    }
    return line + "\n";
}

// Help texts keep line breaks for the terminal (run's); a manual page fills
// its own lines, so runs of white space become one blank.
std::string single_spaced(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out += ' ';
            blank = false;
        }
        out += c;
    }
    return out;
}

std::string bold(std::string_view text) {
    return "\\fB" + escape(text) + "\\fR";
}
std::string italic(std::string_view text) {
    return "\\fI" + escape(text) + "\\fR";
}

// "-b BASE_DIR, --base-dir BASE_DIR", option names bold, values italic.
std::string invocation(const Argument& argument) {
    if (argument.positional()) {
        return italic(format_values(argument));
    }
    std::string out;
    for (const std::string& option_string : argument.option_strings) {
        if (!out.empty()) {
            out += ", ";
        }
        out += bold(option_string);
        if (argument.kind == ArgKind::Store) {
            out += " " + italic(format_values(argument));
        }
    }
    return out;
}

std::string options_list(const Parser& parser) {
    std::string out;
    for (const Argument& argument : parser.arguments()) {
        if (argument.hidden) {
            continue;
        }
        out += ".TP\n" + invocation(argument) + "\n";
        out += text_line(single_spaced(argument.help));
    }
    return out;
}

// The epilog (run's stage table). A line of two columns becomes a tagged
// paragraph, so that the page fills its own lines instead of keeping the
// terminal's widths; other lines become paragraphs.
std::string epilog_paragraphs(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t first = line.find_first_not_of(' ');
        if (first == std::string_view::npos) {
            continue;
        }
        line.remove_prefix(first);
        const std::size_t gap = line.find("  ");
        if (gap == std::string_view::npos) {
            out += ".PP\n" + text_line(line);
            continue;
        }
        std::string_view rest = line.substr(gap);
        rest.remove_prefix(rest.find_first_not_of(' '));
        out += ".TP\n" + bold(line.substr(0, gap)) + "\n" + text_line(rest);
    }
    return out;
}

struct Entry {
    std::string_view name;
    std::string text;
};

std::string tagged_list(const std::vector<Entry>& entries, bool names_bold = true) {
    std::string out;
    for (const Entry& entry : entries) {
        out += ".TP\n" + (names_bold ? bold(entry.name) : italic(entry.name)) + "\n";
        out += text_line(entry.text);
    }
    return out;
}

std::vector<Entry> environment_entries() {
    return {
        {"VORL_ACTIVITY", "The activity name when neither -a nor the input file names one."},
        {"VORL_INPUT_FILE", "The input file when -i is not given."},
        {"VORL_API_GATEWAY",
         "Host name of the cluster's API gateway, through which the activity service, Keycloak "
         "and the version-control service are reached."},
        {"VORL_MEDIA_HOST", "Default of the hidden --media-host option."},
        {"VORL_ADMIN_KUBECONFIG",
         "The administrator's kubeconfig file. Default: /etc/kubernetes/admin.conf."},
        {"VORL_API_URL",
         "Base URL of the activity service; when set (even empty) it replaces the one derived "
         "from VORL_API_GATEWAY."},
        {"VORL_API_URL_RESOURCE", "Resource path of the activity service below its base URL."},
        {"KUBECONFIG",
         "The kubeconfig files used to reach the Kubernetes API, as kubectl reads them."},
        {"SSL_CERT_FILE",
         "A CA bundle used instead of the system trust store to verify HTTPS servers."},
    };
}

std::vector<Entry> file_entries() {
    static const std::string base = fmt::format("{}/ACTIVITY", VORL_BASE_DIR);
    static const std::string media = fmt::format("{}/ACTIVITY", MEDIA_BASE_DIR);
    return {
        {base,
         "The default base directory of an activity (-b). Creating it needs root; give -b to use "
         "a directory of your own."},
        {"BASE/state",
         fmt::format("The state directory (-s). It holds {}, the activity's state history; {}, "
                     "the status of every stage; one snapshot file per followed workflow; "
                     "steps/WORKFLOW.yaml, the steps of each ended workflow for the timeline "
                     "page; and the session files {} and {}.",
                     ACTIVITY_DICT, STAGE_HIST_FILENAME, SESSION_VARS, MEDIA_VERSIONS)},
        {"BASE/log",
         fmt::format("The log directory (--log-dir). Every run writes LOG/TIMESTAMP/{} and the "
                     "pods' logs under LOG/TIMESTAMP/argo_logs; LOG/{} links to the latest run's "
                     "log.",
                     LOG_DEFAULT_FILENAME, LOG_DEFAULT_FILENAME)},
        {media,
         fmt::format("The default media directory (-m), holding the products' archives; {} is "
                     "copied there.",
                     SESSION_VARS)},
    };
}

// -o json|yaml: one entry per document, each member on a line of its own.
std::string output_formats() {
    std::string out;
    out += text_line(
        "With -o json or -o yaml, list-stages, activity, list-activities and workflow print one "
        "document on standard output instead of the table, and nothing else there; messages "
        "stay on standard error and the exit status is the same as without -o. Keys are "
        "snake_case and keep the order shown. Times are ISO 8601 with their zone "
        "(2026-12-17T14:05:09+00:00); every duration is given twice, in seconds as NAME_seconds "
        "(an integer, null when none is recorded) and as the H:MM:SS text NAME beside it. "
        "Statuses are the texts the table shows; null stands where the table shows None.");
    const std::vector<Entry> documents = {
        {"list-stages",
         "activity; stages: a list of {stage, description, status, duration_seconds, duration, "
         "usual_seconds, usual} (usual: the stage's usual duration, null without one), "
         "all catalogue stages in order, status Succeeded, Failed, Skipped, Paused or N/A; "
         "summary: the install summary's entries under snake_case keys (command_line, activity, "
         "media_dir, state_dir, log_dir, site_vars). Without an activity: stages as {stage, "
         "description} only."},
        {"activity",
         "activity; known_to_service (false where the table's title says [local only]); "
         "entries: a list in time order of {timestamp, session, state, workflow_id, status, "
         "comment, command, duration_seconds, duration}, the duration lasting to the next "
         "entry; summary (null without entries): {start_time, end_time, sessions: a list of "
         "{session, duration_seconds, duration}, stage_durations: a list of {stage, "
         "duration_seconds, duration}, states: a list of {state, duration_seconds, duration}, "
         "total_time_seconds, total_time, and unpaused_time_seconds, unpaused_time when the "
         "activity was paused}. Without an activity, the list-activities document."},
        {"list-activities", "activities: the names the activity service knows, sorted."},
        {"workflow",
         "workflows: without workflow ids a list of {workflow_id, stage}, one per session "
         "file; with ids a list of records {workflow_id, session, command, media_dir, status, "
         "args, script_stdout} as the YAML records show them (args filtered the same way, "
         "-d for all), func given as the handler name."},
    };
    out += tagged_list(documents);
    out += ".PP\n";
    out += text_line(
        "activity --html FILE writes the activity's timeline to FILE as one self-contained "
        "HTML page (inline SVG and CSS, no script, nothing fetched): a time axis over the "
        "whole activity, one band per session with a bar per stage workflow coloured by "
        "outcome (succeeded, failed, aborted, running, or unknown when the history cannot "
        "tell) with its duration, the steps of each "
        "stage as a Gantt under its bar where the monitor kept them, the activity's states as "
        "a strip and the annotations as markers whose comments show on hover. Idle gaps are "
        "drawn as narrow breaks, and the page says so. The file is replaced whole or not at "
        "all; the report is printed as usual.");
    return out;
}

}  // namespace

std::string render_man_page(const Parser& parser, const std::string& version) {
    const std::string& prog = parser.prog();
    std::string out;
    out += ".\\\" Generated from the program's option tables; do not edit.\n";
    out += fmt::format(".TH {} 1 \"\" \"{}\" \"User Commands\"\n", "VORL", escape(version));
    out += ".SH NAME\n";
    out += escape(prog) + " \\- install, upgrade and deploy software products on a cluster\n";

    out += ".SH SYNOPSIS\n";
    out += bold(prog) +
           " [\\fIglobal options\\fR] \\fIsubcommand\\fR [\\fIoptions\\fR] "
           "[\\fIarguments\\fR]\n";
    for (const Parser::Subcommand& subcommand : parser.subcommands()) {
        out += ".br\n" + bold(prog) + " [\\fIglobal options\\fR] " + bold(subcommand.name) +
               " [\\fIoptions\\fR]\n";
    }

    out += ".SH DESCRIPTION\n";
    out += text_line(
        "vorl installs, upgrades and deploys software products on a Kubernetes-managed cluster. "
        "It asks the cluster's activity service to run an ordered list of stages, follows each "
        "stage's workflow, prints a line when a step begins and ends, keeps every pod's logs and "
        "records the activity's history on disk.");
    out += ".PP\n";
    out += text_line(
        "Global options stand before the subcommand, the subcommand's options after it, so -b, "
        "-s and -f mean different things on either side. A long option may be shortened to any "
        "unambiguous prefix.");
    out += ".PP\n";
    out += text_line(
        "While run, resume or restart follows a stage and standard error is a terminal, the "
        "bottom line shows the activity, the stage and its number in the run, the stage's "
        "finished, known and running steps, how long the stage and the install have taken and "
        "how long the stage usually takes (the median of its last five successful runs in the "
        "stage histories of this activity and of those kept beside it, also shown by "
        "list-stages in the column Usual). Log lines pass above it; it is cut to the terminal's "
        "width, cleared before the Ctrl-C menu and at exit, and never written to a file or a "
        "pipe. --no-status, or no_status: true in the input file's global section, turns it "
        "off. A step that waits shows Argo's reason once per change as a MESSAGE warning; a "
        "step quiet for ten minutes gets a QUIET line, again every thirty minutes, saying "
        "whether its log streams are connected.");

    out += ".SH OPTIONS\n";
    out += options_list(parser);

    out += ".SH SUBCOMMANDS\n";
    for (const Parser::Subcommand& subcommand : parser.subcommands()) {
        std::string heading = subcommand.name;
        for (const std::string& alias : subcommand.aliases) {
            heading += ", " + alias;
        }
        out += ".SS \"" + escape(heading) + "\"\n";
        out += text_line(single_spaced(subcommand.help));
        out += options_list(*subcommand.parser);
        if (!subcommand.parser->epilog().empty()) {
            out += epilog_paragraphs(subcommand.parser->epilog());
        }
    }

    out += ".SH OUTPUT FORMATS\n";
    out += output_formats();

    out += ".SH ENVIRONMENT\n";
    out += tagged_list(environment_entries());

    out += ".SH FILES\n";
    out += text_line("BASE stands for the base directory, LOG for the log directory.");
    out += tagged_list(file_entries(), false);

    out += ".SH EXIT STATUS\n";
    out += tagged_list({
        {"0", "Success."},
        {"1", "A failure; the error was printed or logged."},
        {"2",
         "A command-line syntax error; the usage line and the error are printed on "
         "standard error."},
        {"129, 143",
         "SIGHUP (a closed terminal) or SIGTERM came while following a run: vorl disconnected "
         "as the Ctrl-C menu's disconnect does; the run goes on in the cluster."},
    });

    out += ".SH EXAMPLES\n";
    const std::vector<Entry> examples = {
        {"vorl -a example run -rv product_vars.yaml",
         "Run every stage of the activity example with the given recipe variables."},
        {"vorl -a example run -b deploy-product -e post-install-check", "Run a range of stages."},
        {"vorl -a example ls", "Show each stage's status and duration."},
        {"vorl -a example activity", "Show the activity's history."},
        {"vorl -a example activity -o json",
         "The activity's history as a JSON document, for scripts."},
        {"vorl -a example activity --html example.html",
         "Write the activity's timeline as a web page to hand to colleagues."},
        {"vorl -a example resume", "Resume an aborted or failed run."},
        {"vorl -a example abort -f", "Abort the running stage at once."},
        {"vorl la", "List the activities the activity service knows."},
        {"vorl -b ~/vorl -a example ls", "Keep the activity's files in a directory of your own."},
    };
    for (const Entry& example : examples) {
        out += ".PP\n" + text_line(example.text) + ".RS\n.nf\n" + text_line(example.name) +
               ".fi\n.RE\n";
    }

    out += ".SH SEE ALSO\n";
    out += bold("kubectl") + "(1), " + bold("git") + "(1)\n";
    return out;
}

}  // namespace vorl::cli
