"""The activity service client against the simulator: `vorl la` over real TLS with
a token from the simulated Keycloak, the gateway rule, certificate checks, and
secrets kept out of every output."""

import glob
import os
import re

import pytest


def create(sim, *names):
    for name in names:
        status, answer = sim.api("POST", "/activities", {"name": name, "input_parameters": {}})
        assert status in (200, 201), answer


def service_requests(sim):
    return [r for r in sim.requests("gateway") if r["path"].startswith("/apis/")]


def test_list_activities_sorted_with_one_token(sim):
    create(sim, "zeta", "alpha.1", "mid-2", "alpha")
    before = len(sim.requests())
    for args in (["la"], ["list-activities"]):
        result = sim.vorl(*args, dirs=False)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "alpha\nalpha.1\nmid-2\nzeta\n"
    new = sim.requests()[before:]
    listings = [r for r in new if r["path"] == "/apis/vorl/v1/activities"]
    assert len(listings) == 2
    assert all(r["auth"] for r in listings)
    # One token per run: one secret read and one token request each.
    assert len([r for r in new if r["path"].endswith("/openid-connect/token")]) == 2
    assert len([r for r in new if r["path"] == "/api/v1/namespaces/default/secrets/admin-client-auth"]) == 2


def test_no_activities_prints_an_empty_line(sim):
    result = sim.vorl("la", dirs=False)
    assert (result.returncode, result.stdout) == (0, "\n")


def test_resource_setting_changes_the_path(sim):
    result = sim.vorl("la", dirs=False, env={"VORL_API_URL_RESOURCE": "/x"})
    assert result.returncode == 1
    assert service_requests(sim)[-1]["path"] == "/apis/x/activities"
    assert "HTTP status 404" in result.stderr


# The secret cannot be read when vorl finds no kubeconfig.
NO_SECRET = {"KUBECONFIG": "/nonexistent/kubeconfig"}


def test_elsewhere_without_secret_goes_without_token(sim):
    # The same service, but not by the gateway's host name.
    port = sim.sim_env["VORL_API_GATEWAY"].rsplit(":", 1)[1]
    result = sim.vorl("la", dirs=False,
                      env={**NO_SECRET, "VORL_API_URL": f"https://localhost:{port}/apis"})
    listing = service_requests(sim)[-1]
    assert listing["path"] == "/apis/vorl/v1/activities"
    assert listing["auth"] is None
    # The simulated service insists on a token, so the answer is its refusal.
    assert result.returncode == 1
    assert "HTTP status 401" in result.stderr


def test_gateway_without_secret_is_an_auth_error(sim):
    result = sim.vorl("la", dirs=False, env=NO_SECRET)
    assert result.returncode == 1
    assert "Unable to load secrets from Kubernetes" in result.stderr
    assert service_requests(sim) == []


@pytest.mark.sim(scenario={"faults": {"keycloak_down": True}})
def test_keycloak_down_is_an_auth_error(sim):
    result = sim.vorl("la", dirs=False)
    assert result.returncode == 1
    assert "Unable to obtain token from Keycloak" in result.stderr


def test_server_with_unknown_ca_is_refused(sim):
    # The system trust store does not know the simulator's CA.
    result = sim.vorl("la", dirs=False, env={"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"})
    assert result.returncode == 1
    assert service_requests(sim) == []
    assert not [r for r in sim.requests("gateway") if "openid-connect" in r["path"]]


def test_secrets_stay_out_of_logs_and_console(sim):
    create(sim, "act-1")
    secret = sim.secret_value("default", "admin-client-auth", "client-secret")
    git_password = sim.secret_value("services", "fenric-user-credentials", "fenric_password")
    os.makedirs(sim.log_dir, exist_ok=True)
    result = sim.vorl("--level", "DEBUG", "la", activity="act-1")
    assert result.returncode == 0, result.stderr
    assert "act-1" in result.stdout
    texts = {"stdout": result.stdout, "stderr": result.stderr}
    for path in glob.glob(os.path.join(sim.base_dir, "**", "*"), recursive=True):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                texts[path] = f.read().decode(errors="replace")
    assert any(p.endswith("install.log") for p in texts)
    for where, text in texts.items():
        for value in (secret, git_password, sim.token()):
            assert value not in text, f"a secret in {where}"
        # vorl's own token is not known here, but its shape is: the simulated
        # Keycloak hands out 43 URL-safe characters.
        assert not TOKEN_SHAPE.search(text), f"something like a token in {where}"


TOKEN_SHAPE = re.compile(r"(?<![A-Za-z0-9_-])[A-Za-z0-9_-]{43}(?![A-Za-z0-9_-])")
