#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "net/http.h"
#include "net/kube.h"

// The bearer token of the activity service: the client credentials of the
// cluster's administrative API client, kept in a Kubernetes secret, exchanged
// at the cluster's Keycloak with the client-credentials grant.
namespace vorl {

class Auth {
public:
    // Where Auth reaches the cluster. The defaults are the kubeconfig's API
    // server and a libcurl connection; tests put fakes here.
    struct Access {
        std::function<kube::Client()> make_kube_client;
        std::function<std::unique_ptr<http::Transport>()> make_transport;
    };

    Auth();
    explicit Auth(Access access);

    // The access token, obtained on first use and kept for the life of this
    // object. A failure keeps nothing, so the next call tries again.
    // Raises AuthException.
    const std::string& token();

    // The client id and client secret from the secret `admin-client-auth` in
    // namespace `default`. Raises AuthException
    // "Unable to load secrets from Kubernetes".
    std::pair<std::string, std::string> get_secrets();

    // Exchanges the credentials at Keycloak realm `kumbra`. Raises
    // AuthException "Unable to obtain token from Keycloak".
    std::string get_token(const std::string& client_id, const std::string& client_secret);

private:
    Access m_access;
    std::string m_token;
};

// https://<API gateway host>/keycloak/
std::string keycloak_url();

inline constexpr std::string_view KEYCLOAK_REALM = "kumbra";
inline constexpr std::string_view CLIENT_AUTH_SECRET = "admin-client-auth";
inline constexpr std::string_view CLIENT_AUTH_NAMESPACE = "default";

}  // namespace vorl
