/*
 * Implements the activity service client. The constructor picks the base URL, resource, transport
 * and token source, with environment variables first, then arguments, then defaults. Every
 * endpoint method builds a path and calls request, which normalises and checks the method, answers
 * changing requests locally in a dry run, adds the bearer token and JSON body, sends through the
 * transport and raises on an error status. A token failure is fatal only when the base URL points
 * at the API gateway; elsewhere the request goes without Authorization.
 */
#include "backend/api_interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "config/definitions.h"
#include "config/errors.h"
#include "config/test_settings.h"
#include "logging/install_logger.h"

namespace vorl {

namespace {

constexpr std::array<std::string_view, 7> METHODS = {"GET", "HEAD",  "DELETE", "POST",
                                                     "PUT", "PATCH", "OPTIONS"};

std::string setting_or(const char* variable, std::optional<std::string> argument,
                       std::string fallback) {
    // A variable that is set wins even when it is empty.
    if (const char* value = std::getenv(variable); value != nullptr) {
        return value;
    }
    // The fallback is already computed by the caller even when it is not used.
    return argument ? std::move(*argument) : std::move(fallback);
}

// What a dry run does instead of sending a request that would change the
// service: the request is shown, and answered with an empty object.
http::Response dry_run_answer(const std::string& method, const std::string& path,
                              const Value& payload) {
    logging::Logger& log = logging::get_install_logger("api");
    log.dryrun(fmt::format("  >>   request  : {} {}", method, path));
    // A null or empty payload is shown as an empty body; otherwise it is dumped compactly on one
    // line.
    log.dryrun(fmt::format("  >>>> body     : {}", payload.is_null() || payload.empty()
                                                       ? std::string()
                                                       : payload.dump(-1, ' ', true)));
    // The body "{}" lets callers run response_json and get an empty object instead of an error.
    return http::Response{200, "{}"};
}

}  // namespace

std::string default_api_url() {
    return fmt::format("https://{}/apis", api_gateway_host());
}

Value response_json(const http::Response& response, std::string_view what) {
    // Parsing without exceptions turns bad JSON into a discarded value, which is checked below.
    Value answer = Value::parse(response.body, nullptr, false);
    if (answer.is_discarded()) {
        throw Error(
            fmt::format("The activity service answered {} with something that is not "
                        "JSON",
                        what));
    }
    return answer;
}

ApiInterface::ApiInterface(std::optional<std::string> apiurl, std::optional<std::string> resource,
                           std::unique_ptr<http::Transport> transport, std::unique_ptr<Auth> auth)
    : m_apiurl(setting_or("VORL_API_URL", std::move(apiurl), default_api_url())),
      m_resource(setting_or("VORL_API_URL_RESOURCE", std::move(resource),
                            std::string(DEFAULT_API_RESOURCE))),
      m_transport(transport ? std::move(transport) : http::make_curl_transport()),
      m_auth(auth ? std::move(auth) : std::make_unique<Auth>()) {}

bool ApiInterface::is_gateway_url() const {
    // The gateway is recognised by its host name (without a port) anywhere in
    // the base URL.
    std::string host = api_gateway_host();
    // A port is cut off first, so "gateway:8443" is matched as "gateway".
    host = host.substr(0, host.find(':'));
    // The empty check matters: find("") would match every URL.
    return !host.empty() && m_apiurl.find(host) != std::string::npos;
}

http::Response ApiInterface::request(std::string method, const std::string& path,
                                     const Value& payload,
                                     std::optional<std::chrono::seconds> timeout) {
    // Uppercasing lets "get" pass and be compared as "GET" below.
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::find(METHODS.begin(), METHODS.end(), method) == METHODS.end()) {
        throw std::invalid_argument(fmt::format("Invalid HTTP method {}", method));
    }
    // The dry-run check comes after validation, so an unknown method still throws in a dry run.
    if (m_dryrun && method != "GET" && method != "HEAD" && method != "OPTIONS") {
        return dry_run_answer(method, path, payload);
    }
    http::Request request;
    request.method = method;
    // The parts are joined with no separator added, so every path passed in starts with '/'.
    request.url = m_apiurl + m_resource + path;
    try {
        request.headers.emplace_back("Authorization", "Bearer " + m_auth->token());
    } catch (const AuthException&) {
        if (is_gateway_url()) {
            throw;
        }
    }
    // An empty object counts as no payload, so neither a body nor a Content-Type header is sent.
    if (!payload.is_null() && !payload.empty()) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = payload.dump(-1, ' ', true);
    }
    if (timeout) {
        request.timeout = *timeout;
    }
    http::Response response = m_transport->send(request);
    // Throws HttpError for a status of 400 or above, so callers only ever see successful
    // responses.
    http::raise_for_status(request, response);
    return response;
}

http::Response ApiInterface::get_activities() {
    return request("GET", "/activities");
}

http::Response ApiInterface::get_activity(const std::string& activity) {
    return request("GET", "/activities/" + activity);
}

bool ApiInterface::activity_exists(const std::string& activity) {
    // The answer is only yes or no; the debug line tells a service that does
    // not know the activity from one that could not be asked.
    try {
        get_activity(activity);
        return true;
    } catch (const http::HttpError& error) {
        // 404 is the one status read as "does not know"; every other failure is logged as "could
        // not be asked".
        if (error.status == 404) {
            logging::get_install_logger("api").debug(
                fmt::format("The activity service does not know the activity {}", activity));
        } else {
            logging::get_install_logger("api").debug(
                fmt::format("The activity service could not be asked about the activity {}: {}",
                            activity, error.what()));
        }
    } catch (const std::exception& error) {
        logging::get_install_logger("api").debug(
            fmt::format("The activity service could not be asked about the activity {}: {}",
                        activity, error.what()));
    }
    return false;
}

http::Response ApiInterface::post_activity(const Value& payload) {
    return request("POST", "/activities", payload);
}

http::Response ApiInterface::patch_activity(const std::string& activity, const Value& payload) {
    return request("PATCH", "/activities/" + activity, payload);
}

http::Response ApiInterface::post_activity_history_run(const std::string& activity,
                                                       const Value& payload) {
    return request("POST", fmt::format("/activities/{}/history/run", activity), payload);
}

http::Response ApiInterface::post_resume(const std::string& activity, const Value& payload) {
    return request("POST", fmt::format("/activities/{}/history/resume", activity), payload);
}

http::Response ApiInterface::post_restart(const std::string& activity, const Value& payload) {
    return request("POST", fmt::format("/activities/{}/history/restart", activity), payload);
}

std::chrono::seconds ApiInterface::abort_timeout() {
    // value_or falls back to ABORT_TIMEOUT when no test setting gives a value.
    return test_settings::abort_timeout(ABORT_TIMEOUT).value_or(ABORT_TIMEOUT);
}

void ApiInterface::abort_activity(const std::string& activity, const Value& payload) {
    // The response is dropped, but errors from request still reach the caller; as a POST, an abort
    // in a dry run is only logged.
    request("POST", fmt::format("/activities/{}/history/abort", activity), payload,
            abort_timeout());
}

http::Response ApiInterface::get_activity_sessions(const std::string& activity) {
    return request("GET", fmt::format("/activities/{}/sessions", activity));
}

http::Response ApiInterface::get_activity_session(const std::string& activity,
                                                  const std::string& session) {
    return request("GET", fmt::format("/activities/{}/sessions/{}", activity, session));
}

}  // namespace vorl
