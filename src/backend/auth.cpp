/*
 * Obtains the activity service's bearer token in two steps. get_secrets reads the client id and
 * secret from a Kubernetes secret through a client made by Access. get_token exchanges them at
 * Keycloak's token endpoint with the client-credentials grant. token() runs both only while no
 * token is kept and stores the result. Each step logs its cause at debug level and throws an
 * AuthException with a fixed message, so the secret's contents never appear in error text.
 */
#include "backend/auth.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <vector>

#include "config/definitions.h"
#include "config/errors.h"
#include "logging/install_logger.h"
#include "support/base64.h"
#include "support/utf8.h"

namespace vorl {

namespace {

std::string_view trim(std::string_view text) {
    // Surrounding whitespace is removed before base64 decoding, so a value ending in a newline
    // still decodes.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// A data field of the secret, decoded; nothing when it is missing or bad.
std::optional<std::string> secret_field(const Value& secret, const char* key) {
    auto data = secret.find("data");
    if (data == secret.end() || !data->is_object()) {
        return std::nullopt;
    }
    auto field = data->find(key);
    if (field == data->end() || !field->is_string()) {
        return std::nullopt;
    }
    std::optional<std::string> decoded = base64::decode(trim(field->get_ref<const std::string&>()));
    // Bytes that decode but are not valid UTF-8 are treated like a missing field.
    if (!decoded || !utf8::valid(*decoded)) {
        return std::nullopt;
    }
    return decoded;
}

logging::Logger& logger() {
    return logging::get_install_logger("auth");
}

std::string joined_paths(const std::vector<std::filesystem::path>& paths) {
    std::string text;
    for (const std::filesystem::path& path : paths) {
        // Paths are joined by ':'; an empty list gives "none".
        text += text.empty() ? "" : ":";
        text += path.string();
    }
    return text.empty() ? "none" : text;
}

// The OAuth error code of a refusal ("invalid_client"), which names the
// cause without quoting what was sent.
std::string oauth_error(const std::string& body) {
    // Parsed without throwing: a body that is not JSON, or has no text `error`, gives an empty
    // suffix.
    Value answer = Value::parse(body, nullptr, false);
    if (answer.is_object()) {
        auto error = answer.find("error");
        if (error != answer.end() && error->is_string()) {
            return fmt::format(" ({})", error->get<std::string>());
        }
    }
    return "";
}

}  // namespace

std::string keycloak_url() {
    return fmt::format("https://{}/keycloak/", api_gateway_host());
}

Auth::Auth()
    : Auth(Access{[] { return kube::Client::from_kubeconfig(); }, &http::make_curl_transport}) {}

Auth::Auth(Access access) : m_access(std::move(access)) {}

const std::string& Auth::token() {
    // An empty m_token means no token yet. Both steps throw before the assignment on failure, so
    // nothing is kept.
    if (m_token.empty()) {
        auto [client_id, client_secret] = get_secrets();
        m_token = get_token(client_id, client_secret);
    }
    return m_token;
}

std::pair<std::string, std::string> Auth::get_secrets() {
    // The fixed message hides the cause; the debug line names where the
    // secret was looked for and what went wrong. Neither may quote the
    // secret's contents: the reasons are those of the connection, the
    // kubeconfig and the API's status, or our own words about the fields.
    const std::string secret = fmt::format("{}/{}", CLIENT_AUTH_NAMESPACE, CLIENT_AUTH_SECRET);
    std::string where = fmt::format("kubeconfig {}", joined_paths(kube::kubeconfig_paths()));
    std::string reason;
    try {
        kube::Client client = m_access.make_kube_client();
        where = fmt::format("{}, API server {}", where, client.access().server);
        Value value =
            client.read_secret(std::string(CLIENT_AUTH_NAMESPACE), std::string(CLIENT_AUTH_SECRET));
        std::optional<std::string> id = secret_field(value, "client-id");
        std::optional<std::string> password = secret_field(value, "client-secret");
        if (id && password) {
            return {std::move(*id), std::move(*password)};
        }
        // When both fields are bad, id is empty, so the message names client-id.
        reason = fmt::format("its field {} is missing or not base64-encoded UTF-8 text",
                             id ? "client-secret" : "client-id");
    } catch (const std::exception& error) {
        // Errors from making the client or reading the secret become the logged reason.
        reason = error.what();
    }
    logger().debug(fmt::format("Reading the secret {} failed ({}): {}", secret, where, reason));
    throw AuthException("Unable to load secrets from Kubernetes");
}

std::string Auth::get_token(const std::string& client_id, const std::string& client_secret) {
    const std::string url =
        fmt::format("{}realms/{}/protocol/openid-connect/token", keycloak_url(), KEYCLOAK_REALM);
    std::string reason;
    try {
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        // Both values are URL-escaped so characters such as & or = in the secret cannot break the
        // form body.
        request.body = fmt::format("grant_type=client_credentials&client_id={}&client_secret={}",
                                   http::url_escape(client_id), http::url_escape(client_secret));
        request.timeout = std::chrono::seconds(60);
        std::unique_ptr<http::Transport> transport = m_access.make_transport();
        http::Response response = transport->send(request);
        // A status below 400 still needs a non-empty text access_token; a 200 with `{}` is logged
        // as "HTTP status 200 without an access token".
        if (response.status < 400) {
            Value answer = Value::parse(response.body, nullptr, false);
            if (answer.is_object()) {
                auto token = answer.find("access_token");
                if (token != answer.end() && token->is_string() &&
                    !token->get_ref<const std::string&>().empty()) {
                    return token->get<std::string>();
                }
            }
            reason = fmt::format("HTTP status {} without an access token", response.status);
        } else {
            // Only the OAuth error code is added, never the response body.
            reason = fmt::format("HTTP status {}{}", response.status, oauth_error(response.body));
        }
    } catch (const std::exception& error) {
        // Connection refused, certificate not trusted, host name mismatch:
        // the transport's message names the URL and the cause.
        reason = error.what();
    }
    logger().debug(fmt::format("The token request to {} failed: {}", url, reason));
    throw AuthException("Unable to obtain token from Keycloak");
}

}  // namespace vorl
