#include <fmt/format.h>

#include "activity/activity.h"
#include "backend/activity_list.h"
#include "cli/handlers.h"
#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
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

void print_activity_list() {
    print_out(list_activity() + "\n");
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

    if (!config.partial_init() && has_value(args.value("activity", Value()))) {
        print_out(config.activity().report() + "\n");
    } else {
        print_activity_list();
    }
}

void process_list_activity(Config&) {
    print_activity_list();
}

}  // namespace vorl::cli
