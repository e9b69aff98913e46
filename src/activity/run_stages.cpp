/*
 * Creates the activity at the service, submits its selected stages as run requests, and follows
 * each resulting session. run_stages builds input_parameters from the arguments. When
 * process-media leads, it is submitted and followed alone first. The products the activity then
 * lists are sent with the site parameters in a patch, and the remaining stages go in one further
 * request. run_stage posts a single request and blocks in watch_next_wf until that session ends.
 * make_site_config builds the site variables once and caches them in site_config, which
 * bootprep_commands reads.
 */
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "activity/activity.h"
#include "backend/api_interface.h"
#include "config/config.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"
#include "stages/stages.h"
#include "support/atomic_file.h"
#include "support/datetime.h"
#include "yaml/yaml.h"

namespace vorl {

namespace {

logging::Logger& log() {
    return logging::get_install_logger("activity");
}

// Missing keys yield a reference to a static null, so callers can hold the result by reference
// without copying.
const Value& arg(const Value& args, const char* key) {
    static const Value none;
    auto found = args.find(key);
    return found == args.end() ? none : *found;
}

// The argument `concurrency` as a number; the run options were checked
// before, so anything unreadable here means it was not given.
Value concurrency_value(const Value& given) {
    // An integer is returned as is. A string counts only if all of it is a number: "8" gives 8,
    // while "8x" and "" give null. The stoll exception for "" is swallowed.
    if (given.is_number_integer()) {
        return given;
    }
    if (given.is_string()) {
        try {
            std::size_t used = 0;
            const long long number = std::stoll(given.get<std::string>(), &used);
            if (used == given.get_ref<const std::string&>().size()) {
                return number;
            }
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

}  // namespace

void Activity::create_activity() {
    // An existing activity is left alone. A failed creation logs the error and ends the program
    // with exit code 1.
    if (api().activity_exists(m_name)) {
        return;
    }
    try {
        api().post_activity(Value{{"input_parameters", Value::object()}, {"name", m_name}});
    } catch (const std::exception& error) {
        log().error(fmt::format("Unable to create activity: {}", error.what()));
        throw ExitRequest{1};
    }
}

SiteVars* Activity::make_site_config() {
    // The site variables are built only on the first successful call, and organize_merge runs only
    // then. If make_site_vars yields nothing, the pointer stays empty and later calls try again.
    if (!site_config) {
        site_config = make_site_vars(m_config);
        if (site_config) {
            site_config->organize_merge();
        }
    }
    return site_config.get();
}

std::vector<std::string> Activity::run_stages(bool resume) {
    // A missing activity ends a dry run with exit code 1; otherwise it raises ActivityError.
    if (!api().activity_exists(m_name)) {
        if (m_dryrun) {
            log().error(fmt::format(
                "Dry run: the activity {} was not created at the activity service, so its stages "
                "cannot be submitted.",
                m_name));
            throw ExitRequest{1};
        }
        throw ActivityError(fmt::format("The activity {} does not exist.", m_name));
    }
    const Value& args = m_config.args();
    Stages& stages = *m_config.stages;
    stages.set_summary("activity", arg(args, "activity"));
    stages.set_summary("media_dir", arg(args, "media_dir"));
    stages.set_summary("state_dir", arg(args, "state_dir"));
    stages.set_summary("log_dir", m_config.logdir().string());

    std::vector<std::string> selection = stages.stages();
    // Only a fresh run writes the stage list and records the site inputs. A resumed run keeps the
    // files of the run it continues, which reattach reads.
    if (!resume) {
        Value list = Value::array();
        for (const std::string& stage : selection) {
            list.push_back(stage);
        }
        const std::filesystem::path stages_file =
            std::filesystem::path(value_text(arg(args, "state_dir"))) /
            fmt::format("{}_stages.yaml", m_name);
        write_file_atomically(stages_file, yaml::dump(list));
        record_site_inputs();
    }

    const std::string& media_base = m_config.media_base_dir();
    const std::string media = media_dir().string();
    Value parameters = Value::object();
    parameters["concurrency"] = concurrency_value(arg(args, "concurrency"));
    parameters["force"] = arg(args, "force").is_boolean() && arg(args, "force").get<bool>();
    // The media directory is sent relative to the base by cutting off as many characters as the
    // base has. Example: base /srv/m and media /srv/m/x give /x. A media path that is not longer
    // than the base gives an empty string.
    parameters["media_dir"] =
        media.size() > media_base.size() ? media.substr(media_base.size()) : std::string();
    parameters["media_host"] = value_text(arg(args, "media_host"));
    parameters["stages"] = Value::array();

    if (SiteVars* site = make_site_config()) {
        stages.set_summary("site_vars", site->sv_path());
    }

    // Each parameter is sent under the left name, read from the right argument, and added only
    // when that argument has a value.
    const std::pair<const char*, const char*> optional_texts[] = {
        {"bootprep_config_management", "relative_bootprep_config_management"},
        {"bootprep_config_managed", "relative_bootprep_config_managed"},
        {"bootprep_config_dir", "relative_bootprep_config_dir"},
    };
    for (const auto& [key, source] : optional_texts) {
        if (has_value(arg(args, source))) {
            parameters[key] = value_text(arg(args, source));
        }
    }
    // The rollout limits are read from limit_*_rollout and sent as limit_*_nodes.
    if (has_value(arg(args, "limit_management_rollout"))) {
        parameters["limit_management_nodes"] = arg(args, "limit_management_rollout");
    }
    if (has_value(arg(args, "limit_managed_rollout"))) {
        parameters["limit_managed_nodes"] = arg(args, "limit_managed_rollout");
    }
    if (has_value(arg(args, "managed_rollout_strategy"))) {
        parameters["managed_rollout_strategy"] = value_text(arg(args, "managed_rollout_strategy"));
    }
    const Value& percentage = arg(args, "concurrent_management_rollout_percentage");
    // A percentage of 0 is treated as not given.
    if (has_value(percentage) && percentage != 0) {
        parameters["concurrent_management_rollout_percentage"] = percentage;
    }
    Value payload = Value::object();
    payload["input_parameters"] = std::move(parameters);

    std::vector<std::string> sessions;
    const bool media_first = !selection.empty() && selection.front() == "process-media";
    // process-media is removed from the selection and submitted alone. It is followed to its end
    // before the products are read, so the product check below sees what it found.
    if (media_first) {
        selection.erase(selection.begin());
        stages.set_stages(selection);
        payload["input_parameters"]["stages"] = Value::array({"process-media"});
        sessions.push_back(run_stage(payload));
    }

    Value activity =
        response_json(api().get_activity(m_name), fmt::format("the activity {}", m_name));
    Value products = activity.is_object() ? activity.value("products", Value()) : Value();
    // With no products, the error is logged and the sessions run so far are returned; neither the
    // patch nor the remaining stages are sent.
    if (!products.is_array() || products.empty()) {
        const std::string searched =
            media_base + value_text(payload["input_parameters"]["media_dir"]);
        if (media_first) {
            log().error(fmt::format("No VORL installable products were found in {}.", searched));
        } else {
            log().error(fmt::format(
                "No products were found in {}.  Either the process-media stage has never been "
                "executed, or no VORL installable products were found in {}",
                m_name, searched));
        }
        return sessions;
    }

    Value session_vars = Value::object();
    // Maps each product name to its version; unnamed products are skipped, and a later duplicate
    // name overwrites an earlier one.
    for (const Value& product : products) {
        if (product.is_object() && product.contains("name")) {
            session_vars[value_text(product["name"])] =
                Value{{"version", product.value("version", Value())}};
        }
    }
    // The site update is the run payload without force, plus site_parameters taken from the site
    // variables when they exist.
    Value site_update = payload;
    site_update["input_parameters"].erase("force");
    if (SiteVars* site = site_config.get()) {
        site->manage_session_vars(session_vars, true);
        site_update["site_parameters"] = site->site_params();
    } else {
        // Without site variables the service still learns the products.
        site_update["site_parameters"] =
            Value{{"global", Value::object()}, {"products", session_vars}};
    }
    api().patch_activity(m_name, site_update);

    // All remaining stages go in one request; when process-media was the only stage, nothing more
    // is sent.
    if (!selection.empty()) {
        Value list = Value::array();
        for (const std::string& stage : selection) {
            list.push_back(stage);
        }
        payload["input_parameters"]["stages"] = std::move(list);
        sessions.push_back(run_stage(payload));
    }
    // Session names come in submission order, with the media session first when there was one.
    return sessions;
}

std::string Activity::run_stage(const Value& payload) {
    Value answer;
    try {
        answer = response_json(api().post_activity_history_run(m_name, payload), "the run request");
    } catch (const std::exception& error) {
        log().error(fmt::format("Unable to execute stage: {}", error.what()));
        throw;
    }
    const std::string session = answer.is_object() ? value_text(answer.value("name", Value())) : "";
    // A dry run without a session lists the requested stages, separated by spaces, and ends with
    // exit code 1.
    if (session.empty() && m_dryrun) {
        std::string stages;
        for (const Value& stage : payload["input_parameters"].value("stages", Value::array())) {
            stages += stages.empty() ? value_text(stage) : " " + value_text(stage);
        }
        log().error(fmt::format(
            "Dry run: the run request for {} was not sent, so there is no session to follow.",
            stages));
        throw ExitRequest{1};
    }
    if (session.empty()) {
        log().error("Unable to execute stage: the activity service's answer names no session");
        throw Error("The activity service's answer to the run request names no session");
    }
    const std::string label = format_column("VORL SESSION: " + session);
    log().info(fmt::format("{} BEG Started at {}", label,
                           datetime::format_local_time(std::chrono::system_clock::now())));
    // The END line is logged only when following returns normally; an exception from watch_next_wf
    // skips it.
    watch_next_wf(session);
    log().info(fmt::format("{} END Completed at {}", label,
                           datetime::format_local_time(std::chrono::system_clock::now())));
    return session;
}

std::string Activity::bootprep_commands() const {
    // Without site variables there are no commands, and the result is empty.
    if (!site_config) {
        return {};
    }
    std::string joined;
    bool first = true;
    for (const std::string& command : site_config->bootprep_commands()) {
        if (!first) {
            joined += '\n';
        }
        first = false;
        joined += command;
    }
    // Four blanks before every line that is not blank.
    std::string text;
    std::size_t start = 0;
    // Example: the commands "a" and "b\n\nc" give "    a\n    b\n\n    c". Lines of only blanks,
    // tabs or carriage returns stay unindented, and a trailing newline survives.
    while (start <= joined.size()) {
        std::size_t end = joined.find('\n', start);
        if (end == std::string::npos) {
            end = joined.size();
        }
        std::string_view line(joined.data() + start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
            text += "    ";
        }
        text += line;
        if (end == joined.size()) {
            break;
        }
        text += '\n';
        start = end + 1;
    }
    return text;
}

}  // namespace vorl
