/*
 * Gives an activity its service client and pod-log store, each made on first use, and builds its
 * report. report_document and report gather the same ReportInput: the name, whether the service
 * knows the activity, and each stage's duration when the config has stages. They hand it with the
 * history either to a document builder or to a text renderer.
 */
#include "activity/activity.h"
#include "activity/report.h"
#include "backend/api_interface.h"
#include "config/config.h"
#include "logging/pod_logs.h"
#include "stages/stages.h"

namespace vorl {

bool Activity::known_to_service() {
    try {
        return api().activity_exists(m_name);
    } catch (const std::exception&) {
        return false;
    }
}

ApiInterface& Activity::api() {
    if (!m_api) {
        m_api = std::make_unique<ApiInterface>();
        m_api->set_dryrun(m_dryrun);
    }
    return *m_api;
}

// A client set here is used as given: unlike the one api() makes, its dry-run flag is not set from
// m_dryrun.
void Activity::set_api(std::unique_ptr<ApiInterface> client) {
    m_api = std::move(client);
}

PodLogs& Activity::podlogs() {
    if (!m_podlogs) {
        m_podlogs = std::make_unique<PodLogs>(m_config.logdir(), m_name);
    }
    return *m_podlogs;
}

namespace {

ReportInput report_input(Activity& activity, Config& config) {
    ReportInput input;
    input.name = activity.name();
    input.known_to_service = activity.known_to_service();
    if (config.stages) {
        for (const Value& record : config.stages->get_stage_status(activity.name())) {
            input.stage_durations.emplace_back(record.value("stage", std::string()),
                                               record.value("duration", Value()));
        }
    }
    return input;
}

}  // namespace

Value Activity::report_document() {
    return activity_report_document(m_history, report_input(*this, m_config));
}

std::string Activity::report() {
    ReportInput input;
    input.name = m_name;
    input.known_to_service = known_to_service();
    if (m_config.stages) {
        for (const Value& record : m_config.stages->get_stage_status(m_name)) {
            input.stage_durations.emplace_back(record.value("stage", std::string()),
                                               record.value("duration", Value()));
        }
    }
    return render_activity_report(m_history, input);
}

}  // namespace vorl
