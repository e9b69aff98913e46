"""The real kubectl against the simulator: the commands vorl runs, errors, mutual TLS,
the env file, the request log and a clean stop."""

import json
import os
import socket
import ssl
import subprocess
import time
import urllib.request

import pytest
import yaml

from conftest import SIM_BIN, Sim


def test_kubectl_reads_what_vorl_reads(sim):
    """Each command as vorl's code runs it, and the answer vorl takes from it."""
    kubeconfig = f"--kubeconfig={sim.sim_env['VORL_ADMIN_KUBECONFIG']}"
    catalogue = sim.kubectl(kubeconfig, "get", "cm", "-n", "services", "dovra-product-catalog",
                            "-o", "json")
    assert catalogue.returncode == 0, catalogue.stderr
    data = json.loads(catalogue.stdout)["data"]
    assert list(data) == ["kestrel", "osprey", "wren"]
    assert set(yaml.safe_load(data["kestrel"])) == {"1.2.3", "1.9.9", "1.10.0"}

    password = sim.kubectl(kubeconfig, "get", "secret", "-n", "services", "fenric-user-credentials",
                           "--template={{.data.fenric_password}}")
    assert password.returncode == 0, password.stderr
    assert password.stdout == sim.kubectl("get", "secret", "-n", "services", "fenric-user-credentials",
                                          "-o", "jsonpath={.data.fenric_password}").stdout

    deployment = sim.kubectl("get", "deployment/dovra-orbo", "-n", "argo", "-o", "json")
    assert deployment.returncode == 0, deployment.stderr
    env = json.loads(deployment.stdout)["spec"]["template"]["spec"]["containers"][0]["env"]
    assert {"name": "MEDIA_DIR_BASE", "value": sim.media_base} in env

    es = sim.kubectl("get", "service", "elasticsearch", "-n", "dumo", "-o", "json")
    assert es.returncode == 0 and json.loads(es.stdout)["kind"] == "Service"


def test_workflow_and_activity_config_map_after_a_run(sim):
    sim.make_media("a1")
    assert sim.api("POST", "/activities", {"name": "a1", "input_parameters": {}})[0] == 201
    status, session = sim.api("POST", "/activities/a1/history/run",
                              {"input_parameters": {"stages": ["process-media"], "media_dir": "/a1"}})
    assert status == 201
    workflow = session["workflows"][0]["id"]
    sim.wait_for(lambda: sim.api("GET", f"/activities/a1/sessions/{session['name']}")[1]
                 ["current_state"] == "completed", what="session end")

    wf = sim.kubectl("-n", "argo", "get", f"Workflow/{workflow}", "-o", "yaml")
    assert wf.returncode == 0, wf.stderr
    obj = yaml.safe_load(wf.stdout)
    labels = obj["metadata"]["labels"]
    assert obj["kind"] == "Workflow"
    assert labels["stage"] == "process-media"
    assert labels["workflows.argoproj.io/completed"] == "true"
    assert labels["workflows.argoproj.io/phase"] == "Succeeded"
    assert obj["status"]["finishedAt"].endswith("Z")

    record = sim.kubectl("get", "configmaps", "-n", "argo", "a1", "-o", "jsonpath={.data.vorl_activity}")
    assert record.returncode == 0, record.stderr
    products = json.loads(record.stdout)["operation_outputs"]["stage_params"]["process-media"]["products"]
    assert sorted(p["parent_directory"] for p in products.values()) == [
        os.path.join(sim.media_base, "a1", d) for d in ("kestrel-1.11.0", "osprey-2.0.1", "wren-1.0.0")]

    listing = sim.kubectl("get", "workflows", "-n", "argo", "-o", "name")
    assert listing.stdout.split() == [f"workflow.argoproj.io/{workflow}"]
    assert sim.kubectl("get", "wf", "-n", "argo").returncode == 0
    pods = sim.kubectl("get", "pods", "-n", "argo", "-o", "name",
                       "-l", f"workflows.argoproj.io/workflow={workflow}")
    assert len(pods.stdout.split()) == 5   # start, three extractions, record-products
    assert sim.kubectl("get", "pods", "-n", "argo", "-o", "name",
                       "-l", "workflows.argoproj.io/workflow=other").stdout == ""
    named = sim.kubectl("get", "pods", "-n", "argo", "-o", "name",
                        "--field-selector", f"metadata.name={pods.stdout.split()[0].split('/')[1]}")
    assert named.stdout.split() == pods.stdout.split()[:1]


def test_injected_api_server_errors(sim):
    sim.control("POST", "/scenario", {"faults": {"http_errors": [
        {"listener": "kube", "path": "/api/v1/namespaces/services/configmaps/.*", "status": 500, "count": 1}]}})
    args = ("get", "cm", "-n", "services", "dovra-product-catalog", "-o", "json")
    failed = sim.kubectl(*args)
    assert failed.returncode == 1
    assert "Error from server (InternalError)" in failed.stderr
    assert sim.kubectl(*args).returncode == 0


@pytest.mark.parametrize("args, message", [
    (("-n", "argo", "get", "Workflow/missing", "-o", "yaml"),
     'Error from server (NotFound): workflows.argoproj.io "missing" not found'),
    (("get", "configmaps", "-n", "argo", "nosuch", "-o", "jsonpath={.data.vorl_activity}"),
     'Error from server (NotFound): configmaps "nosuch" not found'),
    (("get", "secret", "-n", "services", "nosuch", "--template={{.data.x}}"),
     'Error from server (NotFound): secrets "nosuch" not found'),
    (("get", "pods", "-n", "argo", "gone-pod"),
     'Error from server (NotFound): pods "gone-pod" not found'),
])
def test_missing_objects_give_kubectls_not_found(sim, args, message):
    result = sim.kubectl(*args)
    assert result.returncode == 1
    assert result.stderr.strip() == message


def test_api_refuses_a_client_without_certificate(sim):
    host, port = sim.sim_env["VORL_SIM_KUBE_API"].removeprefix("https://").split(":")
    context = ssl.create_default_context(cafile=sim.sim_env["SSL_CERT_FILE"])
    with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
        with socket.create_connection((host, int(port)), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname=host) as tls:
                tls.sendall(b"GET /version HTTP/1.1\r\nHost: x\r\n\r\n")
                if not tls.recv(100):
                    raise ConnectionError("closed without an answer")
    # With the admin certificate the same request is answered.
    context.load_cert_chain(*_client_pair(sim))
    with urllib.request.urlopen(sim.sim_env["VORL_SIM_KUBE_API"] + "/version", context=context) as r:
        assert json.load(r)["minor"] == "32"


def _client_pair(sim):
    tls = os.path.join(sim.state_dir, "tls")
    return os.path.join(tls, "admin.crt"), os.path.join(tls, "admin.key")


def test_env_file_and_request_log_keep_secrets_out(sim):
    env = sim.sim_env
    for key in ("KUBECONFIG", "VORL_ADMIN_KUBECONFIG", "SSL_CERT_FILE", "GIT_SSL_CAINFO",
                "VORL_API_GATEWAY", "KUBECACHEDIR", "HOME", "VORL_SIM_MEDIA_BASE",
                "VORL_SIM_CONTROL_URL"):
        assert env[key], key
    assert env["KUBECONFIG"] == env["VORL_ADMIN_KUBECONFIG"]
    assert env["KUBECACHEDIR"].startswith(sim.state_dir) and env["HOME"].startswith(sim.state_dir)
    kubeconfig = yaml.safe_load(open(env["KUBECONFIG"]))
    assert set(kubeconfig["users"][0]["user"]) == {"client-certificate-data", "client-key-data"}
    assert "certificate-authority-data" in kubeconfig["clusters"][0]["cluster"]

    token = sim.token()
    sim.api("GET", "/activities")
    secret = sim.secret_value("default", "admin-client-auth", "client-secret")
    log_text = open(os.path.join(sim.state_dir, "requests.jsonl")).read()
    assert secret not in log_text and token not in log_text
    token_request = [r for r in sim.requests("gateway") if r["path"].endswith("/token")][0]
    assert token_request["body"]["client_secret"] == "<reduced>"
    listing = [r for r in sim.requests("gateway") if r["path"] == "/apis/vorl/v1/activities"][0]
    assert (listing["method"], listing["auth"], listing["status"]) == ("GET", "Bearer", 200)
    assert any(r["listener"] == "kube" and r["path"].endswith("/secrets/admin-client-auth")
               for r in sim.requests())


def test_sigterm_stops_cleanly_without_children(tmp_path):
    sim = Sim(tmp_path)
    assert sim.kubectl("get", "ns").returncode == 0
    pid = sim.process.pid
    assert sim.stop() == 0
    children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
    assert children.stdout == ""
    assert not os.path.exists(os.path.join(sim.state_dir, "env"))


def test_readiness_check_fails_without_a_simulator(tmp_path):
    started = time.monotonic()
    result = subprocess.run([SIM_BIN, "--wait", str(tmp_path), "--timeout", "1"],
                            capture_output=True, text=True)
    assert result.returncode == 1
    assert "no simulator ready" in result.stderr
    assert time.monotonic() - started < 30


def test_bad_scenario_is_refused_with_its_reason(tmp_path):
    path = tmp_path / "bad.yaml"
    path.write_text("faults:\n  fail:\n    - {phase: Failed}\n")
    result = subprocess.run([SIM_BIN, "--state", str(tmp_path / "s"), "--scenario", str(path)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert "faults.fail entries need a stage" in result.stderr
