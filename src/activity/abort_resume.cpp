/*
 * Asks the activity service to abort the activity, stops this process's log followers and records
 * an abort entry in the history; with background_only it only stops the followers and sends and
 * records nothing.
 */
#include <fmt/format.h>

#include "activity/activity.h"
#include "activity/stage_execution.h"
#include "backend/api_interface.h"
#include "config/config.h"
#include "logging/install_logger.h"
#include "net/http.h"

namespace vorl {

namespace {

logging::Logger& logger() {
    return logging::get_install_logger("activity");
}

}  // namespace

std::optional<std::string> Activity::abort_activity(bool background_only) {
    if (background_only) {
        // Disconnecting: this process stops following, the run goes on.
        collect_procs();
        return std::nullopt;
    }
    const Value& args = m_config.args();
    const std::string comment = comment_text(args);
    Value payload = Value::object();
    payload["input_parameters"] = Value::object();
    payload["name"] = m_name;
    payload["comment"] = comment;
    // Without a force argument, the payload carries a null force.
    payload["force"] = args.value("force", Value());
    logger().debug(
        fmt::format("sending an abort, background_only=False, payload={}", dump_value(payload)));
    try {
        api().abort_activity(m_name, payload);
        // Followers are stopped only once the request succeeds; on a timeout they keep running.
        collect_procs();
    } catch (const http::ReadTimeout&) {
        // The service may still be winding the run down; the followers keep
        // showing what it does.
        logger().warning("Timed out sending an abort request.");
        logger().warning(fmt::format("Ensure the argo workflow for {} is not running.", m_name));
    } catch (const std::exception& error) {
        logger().error(fmt::format("Unable to abort activity {}: {}", m_name, error.what()));
        // Rethrown before recording, so a failed abort leaves no abort entry.
        throw;
    }
    // Reached after a success or a timeout, so a timed-out request still records the abort.
    state(Value{{"comment", comment}, {"status", "abort"}});
    return m_name;
}

}  // namespace vorl
