#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backend/auth.h"
#include "net/http.h"
#include "support/value.h"

// The client of the activity service's REST interface: one operation per
// endpoint, all through `request`, which builds the URL, attaches the bearer
// token, sends the JSON body and turns an error status into an HttpError.
namespace vorl {

class ApiInterface {
public:
    // `apiurl` and `resource` default to https://<API gateway host>/apis and
    // /vorl/v1; VORL_API_URL and VORL_API_URL_RESOURCE, when set (even empty),
    // win over both the arguments and the defaults. Without a transport, a
    // libcurl connection of its own is made.
    explicit ApiInterface(std::optional<std::string> apiurl = std::nullopt,
                          std::optional<std::string> resource = std::nullopt,
                          std::unique_ptr<http::Transport> transport = nullptr,
                          std::unique_ptr<Auth> auth = nullptr);

    // Sends `method` to apiurl + resource + path. A non-empty payload goes as
    // the JSON body. `timeout` bounds connecting and every wait for the answer.
    // Raises std::invalid_argument for a method outside GET, HEAD, DELETE,
    // POST, PUT, PATCH, OPTIONS; AuthException when no token can be had for
    // the gateway; the transport's errors; HttpError for a status >= 400.
    http::Response request(std::string method, const std::string& path,
                           const Value& payload = Value(),
                           std::optional<std::chrono::seconds> timeout = std::nullopt);

    http::Response get_activities();
    http::Response get_activity(const std::string& activity);
    // True when get_activity succeeds; false on any failure at all.
    bool activity_exists(const std::string& activity);
    http::Response post_activity(const Value& payload);
    http::Response patch_activity(const std::string& activity, const Value& payload);
    http::Response post_activity_history_run(const std::string& activity, const Value& payload);
    http::Response post_resume(const std::string& activity, const Value& payload);
    http::Response post_restart(const std::string& activity, const Value& payload);
    // Waits at most abort_timeout() for the answer: http::ReadTimeout when it
    // does not come.
    void abort_activity(const std::string& activity, const Value& payload);
    http::Response get_activity_sessions(const std::string& activity);
    http::Response get_activity_session(const std::string& activity, const std::string& session);

    // In a dry run nothing that changes the service is sent: a POST, PUT,
    // PATCH or DELETE is logged at the DRYRUN level (method, path, body) and
    // answered here with status 200 and the empty object `{}`, the smallest
    // answer the callers can read. Reads still go to the service.
    void set_dryrun(bool dryrun) { m_dryrun = dryrun; }
    bool dryrun() const { return m_dryrun; }

    const std::string& apiurl() const { return m_apiurl; }
    const std::string& resource() const { return m_resource; }
    Auth& auth() { return *m_auth; }

    // True when `apiurl` is the cluster's API gateway: requests there need the
    // token, while elsewhere (a service reached directly) they may go without.
    bool is_gateway_url() const;

    static constexpr std::chrono::seconds ABORT_TIMEOUT{90};
    // ABORT_TIMEOUT, or the shorter limit a test sets in VORL_TEST_ABORT_TIMEOUT
    // (whole seconds).
    static std::chrono::seconds abort_timeout();

private:
    std::string m_apiurl;
    std::string m_resource;
    std::unique_ptr<http::Transport> m_transport;
    std::unique_ptr<Auth> m_auth;
    bool m_dryrun = false;
};

// https://<API gateway host>/apis
std::string default_api_url();
inline constexpr std::string_view DEFAULT_API_RESOURCE = "/vorl/v1";

// The body of an answer as JSON; vorl::Error naming `what` when it is not JSON.
Value response_json(const http::Response& response, std::string_view what);

}  // namespace vorl
