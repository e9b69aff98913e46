#include <fmt/format.h>

#include "activity/activity.h"
#include "backend/activity_list.h"
#include "cli/handlers.h"
#include "cli/output_format.h"
#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "support/atomic_file.h"
#include "support/console.h"

namespace vorl::cli {

namespace {

std::string valid_states_text() {
    std::string out;
    for (std::string_view state : ACTIVITY_VALID_STATES) {
        out += out.empty() ? "" : ", ";
        out += state;
    }
    return out;
}

void print_activity_list(OutputFormat format) {
    if (format != OutputFormat::Text) {
        print_document(activities_document(), format);
        return;
    }
    print_out(list_activity() + "\n");
}

// --html FILE: the timeline page, written whole or not at all.
void write_timeline(Config& config, const std::string& path) {
    logging::Logger& log = logging::get_install_logger();
    if (config.partial_init()) {
        log.error(
            "Writing a timeline needs an activity: name it with -a/--activity or "
            "VORL_ACTIVITY.");
        throw ExitRequest{1};
    }
    try {
        write_file_atomically(path, config.activity().timeline_page());
    } catch (const std::exception& error) {
        log.error(fmt::format("Unable to write the timeline to {}: {}", path, error.what()));
        throw ExitRequest{1};
    }
    log.info(
        fmt::format("Wrote the timeline of activity {} to {}", config.activity().name(), path));
}

}  // namespace

void process_activity(Config& config) {
    logging::Logger& log = logging::get_install_logger();
    const Value& args = config.args();
    const Value state = args.value("state", Value());

    if (has_value(state)) {
        Value request = Value::object();
        request["timestamp"] = args.value("time", Value());
        request["workflow_id"] = args.value("argo_workflow_id", Value());
        request["status"] = args.value("status", Value());
        request["comment"] = args.value("comment", Value());
        request["state"] = state;
        request["create"] = args.value("create", Value(false));
        try {
            if (config.partial_init()) {
                throw StateError(
                    "Recording a state needs an activity: name it with -a/--activity or "
                    "VORL_ACTIVITY.");
            }
            config.activity().state(request);
        } catch (const std::exception& error) {
            log.error(error.what());
            log.debug(fmt::format("The state request {} was refused.", request.dump()));
            throw ExitRequest{1};
        }
    } else if (is_true(args, "create")) {
        log.error("The `--create` flag was passed without the <state> positional parameter");
        log.error(
            fmt::format("Please include one of the following states: {}", valid_states_text()));
        throw ExitRequest{1};
    }

    const OutputFormat format = output_format(args);
    const std::string html = value_text(args.value("html", Value()));
    if (!html.empty()) {
        write_timeline(config, html);
    }
    if (!config.partial_init() && has_value(args.value("activity", Value()))) {
        if (format != OutputFormat::Text) {
            print_document(config.activity().report_document(), format);
        } else {
            print_out(config.activity().report() + "\n");
        }
    } else {
        print_activity_list(format);
    }
}

void process_list_activity(Config& config) {
    print_activity_list(output_format(config.args()));
}

}  // namespace vorl::cli
