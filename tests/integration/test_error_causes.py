"""Errors whose fixed message hides the cause: the cause follows at debug level
(never a secret), or with the message where the text is our own."""

import os

import pytest

NO_SECRET = {"KUBECONFIG": "/nonexistent/kubeconfig"}
TOKEN_PATH = "/keycloak/realms/kumbra/protocol/openid-connect/token failed: "


def debug_lines(result):
    return [line for line in result.stderr.splitlines() if line.startswith("DBG ")]


def assert_no_secret(sim, result):
    secret = sim.secret_value("default", "admin-client-auth", "client-secret")
    assert secret not in result.stderr and secret not in result.stdout


@pytest.mark.sim(scenario={"faults": {"keycloak_down": True}})
def test_keycloak_refusal_names_url_and_status(sim):
    result = sim.vorl("-l", "DEBUG", "la", activity="c1")
    assert result.returncode == 1
    assert "Unable to obtain token from Keycloak" in result.stderr
    [line] = [l for l in debug_lines(result) if "The token request to https://" in l]
    assert TOKEN_PATH + "HTTP status 503 (temporarily_unavailable)" in line, line
    assert_no_secret(sim, result)


def test_untrusted_certificate_is_named(sim):
    result = sim.vorl("-l", "DEBUG", "la", activity="c1",
                      env={"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"})
    assert result.returncode == 1
    [line] = [l for l in debug_lines(result) if "The token request to https://" in l]
    assert TOKEN_PATH in line and "certificate" in line.lower(), line
    assert_no_secret(sim, result)


def test_unreadable_secret_names_the_kubeconfig(sim):
    result = sim.vorl("-l", "DEBUG", "la", activity="c1", env=NO_SECRET)
    assert result.returncode == 1
    assert "Unable to load secrets from Kubernetes" in result.stderr
    [line] = [l for l in debug_lines(result) if "Reading the secret" in l]
    assert "default/admin-client-auth" in line and "kubeconfig /nonexistent/kubeconfig" in line


def test_local_only_says_why(sim):
    result = sim.vorl("-l", "DEBUG", "activity", activity="a1")
    assert result.returncode == 0, result.stderr
    assert "| Activity: a1 [local only]" in result.stdout
    assert any(l.endswith("The activity service does not know the activity a1")
               for l in debug_lines(result)), result.stderr

    unreachable = sim.vorl("-l", "DEBUG", "activity", activity="a1",
                           env={"VORL_API_URL": "https://127.0.0.1:1/apis"})
    assert unreachable.returncode == 0, unreachable.stderr
    assert "| Activity: a1 [local only]" in unreachable.stdout
    [line] = [l for l in debug_lines(unreachable)
              if "could not be asked about the activity a1" in l]
    assert "Connection failed for GET https://127.0.0.1:1/apis/vorl/v1/activities/a1" in line


def test_unreadable_activity_file_gives_the_system_reason(sim):
    os.makedirs(os.path.join(sim.vorl_state_dir, "activity_dict.yaml"))
    result = sim.vorl("activity", activity="a1")
    assert result.returncode == 1
    assert "activity_dict.yaml: Is a directory" in result.stderr, result.stderr


def test_a_template_error_names_product_layer_file_and_line(sim, tmp_path):
    site = tmp_path / "site.yaml"
    site.write_text("# site variables\nkestrel:\n  version: 1.11.0\n"
                    "  working_branch: '{{ version_x_y ) }}'\n")
    sim.make_media("t1")
    result = sim.vorl("-m", "t1", "run", "-r", "process-media", "deliver-product", "-sv", site,
                      activity="t1")
    assert result.returncode == 1
    [line] = [l for l in result.stderr.splitlines() if "Template error" in l]
    assert line.startswith(
        "ERR  An unexpected error occurred: Template error in the site variables of product "
        f"kestrel: layer site_vars, file {site}, line 4 (key kestrel.working_branch): "), line
    assert "template line" not in line


@pytest.mark.sim(scenario={"faults": {"http_errors": [
    {"listener": "kube", "method": "GET", "path": "/api/v1/namespaces/argo/configmaps/c2",
     "status": 403, "count": 1000}]}})
def test_a_failing_command_is_named_with_what_it_said(sim):
    sim.make_media("c2")
    # The config-map read is retried while following; the test shortens the
    # retries so that the give-up comes at once.
    result = sim.vorl("-m", "c2", "run", "-r", "process-media", activity="c2",
                      env={"VORL_TEST_RETRY_GIVE_UP_MS": "2000",
                           "VORL_TEST_RETRY_MAX_PAUSE_MS": "200"})
    assert result.returncode == 1
    [line] = [l for l in result.stderr.splitlines() if "Giving up on the read of config map" in l]
    assert line.startswith("ERR  Giving up on the read of config map c2 in namespace argo after "), line
    assert ("of failures: kubectl returned non-zero exit status: 1 (command: "
            "kubectl get configmaps -n argo  c2 -o jsonpath='{.data.vorl_activity}'; it said: "
            "Error from server") in line, line