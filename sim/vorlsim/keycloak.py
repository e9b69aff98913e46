"""The cluster's Keycloak: realm `kumbra`, client-credentials grant only.

Client credentials are checked against the secret `default/admin-client-auth`.
Tokens are random and remembered; the activity service accepts only tokens issued
here (and none while the scenario says tokens are refused).
"""

import secrets
import threading
import time
import urllib.parse

REALM_PATH = "/keycloak/realms/kumbra"


class Keycloak:
    def __init__(self, credentials, scenario):
        self.credentials = credentials
        self.scenario = scenario
        self._lock = threading.Lock()
        self._tokens = set()

    def discovery(self, base_url):
        issuer = f"{base_url}{REALM_PATH}"
        return {"issuer": issuer,
                "token_endpoint": f"{issuer}/protocol/openid-connect/token",
                "grant_types_supported": ["client_credentials"],
                "token_endpoint_auth_methods_supported": ["client_secret_post", "client_secret_basic"]}

    def token(self, form, basic):
        """Answer (status, body) to a token request: form fields and basic credentials."""
        if self.scenario.fault("keycloak_down"):
            return 503, {"error": "temporarily_unavailable"}
        if form.get("grant_type") != "client_credentials":
            return 400, {"error": "unsupported_grant_type",
                         "error_description": "only client_credentials is supported"}
        client_id, client_secret = form.get("client_id"), form.get("client_secret")
        if basic:
            client_id, client_secret = basic
        c = self.credentials
        if not (secrets.compare_digest(str(client_id or ""), c.client_id)
                and secrets.compare_digest(str(client_secret or ""), c.client_secret)):
            return 401, {"error": "unauthorized_client",
                         "error_description": "Invalid client or Invalid client credentials"}
        token = secrets.token_urlsafe(32)
        with self._lock:
            self._tokens.add(token)
        return 200, {"access_token": token, "expires_in": 300, "refresh_expires_in": 0,
                     "token_type": "Bearer", "not-before-policy": 0, "scope": "profile email",
                     "issued_at": int(time.time())}

    def valid(self, token):
        if not token or self.scenario.fault("refuse_tokens"):
            return False
        with self._lock:
            return token in self._tokens


def parse_form(body):
    return {k: v[-1] for k, v in urllib.parse.parse_qs(body.decode(errors="replace")).items()}
