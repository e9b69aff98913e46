"""A run rides out what a long upgrade meets at the cluster: bursts of errors from the
activity service, an API gateway away for twenty seconds, failing config-map reads. Each
request is tried again; the run finishes with every stage recorded."""

import os
import subprocess
import sys
import time

import pytest
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conftest import VORL_BIN  # noqa: E402
from run_helpers import column, install_log, posted  # noqa: E402

STAGES = ["process-media", "pre-install-check", "deliver-product"]
QUICK_RETRIES = {"VORL_TEST_RETRY_MAX_PAUSE_MS": "500", "VORL_TEST_RETRY_WARN_MS": "4000"}


def stage_history(sim):
    with open(os.path.join(sim.vorl_state_dir, "stage_hist.yaml")) as f:
        return yaml.safe_load(f)["status"]


def assert_all_recorded(sim, result_stderr):
    status = stage_history(sim)
    for stage in STAGES:
        assert status[stage]["ran"] is True and status[stage]["succeeded"] is True, \
            (stage, status[stage], result_stderr[-4000:])
        assert column(f"STAGE: {stage}") + " END Succeeded" in result_stderr


def logged(sim, text):
    try:
        return any(text in line for line in install_log(sim))
    except (IndexError, OSError):  # the run has not made its log yet
        return False


def vorl_run(sim, activity, env=None):
    return [VORL_BIN, "-l", "DEBUG", "-a", activity, "-b", sim.base_dir, "-s", sim.vorl_state_dir,
            "--log-dir", sim.log_dir, "-m", activity, "run", "-r", *STAGES]


# Stages outlast the failures: a session that ends while vorl cannot ask for it is
# another matter (its last workflows are then not followed).
@pytest.mark.sim(speed=1, scenario={"step_duration": 4.0, "transition": 1.0, "faults": {"http_errors": [
    {"method": "GET", "path": "/apis/vorl/v1/activities/[^/]+/sessions/.*", "status": 503, "count": 6},
    {"method": "POST", "path": "/apis/vorl/v1/activities/[^/]+/history/run", "status": 503, "count": 1},
    {"method": "PATCH", "path": "/apis/vorl/v1/activities/[^/]+", "status": 502, "count": 2},
    {"listener": "kube", "path": "/api/v1/namespaces/argo/configmaps/b1", "status": 503, "count": 3},
]}})
def test_error_bursts_are_ridden_out(sim):
    sim.make_media("b1")
    result = subprocess.run(vorl_run(sim, "b1"), env={**sim.env, **QUICK_RETRIES}, text=True,
                            capture_output=True, timeout=300, cwd=sim.root)
    assert result.returncode == 0, result.stderr[-4000:]
    assert_all_recorded(sim, result.stderr)
    # Each failure is a debug line naming the request; no warning for a short burst.
    failures = [l for l in result.stderr.splitlines() if l.startswith("DBG  Failure ")]
    assert any("/sessions/b1-" in l and "503" in l for l in failures), failures
    assert any("POST " in l and "/history/run" in l for l in failures), failures
    assert any("PATCH " in l for l in failures), failures
    assert any("config map b1" in l for l in failures), failures
    assert "Still retrying" not in result.stderr
    # A run request the service refused with 503 never started a session: sent again,
    # one session per selection part.
    assert [b["input_parameters"]["stages"] for b in posted(sim, "b1", "run")] == \
        [["process-media"], ["process-media"], STAGES[1:]]


@pytest.mark.sim(speed=1, scenario={"step_duration": 2.0, "transition": 1.0,
                                    "stages": {"deliver-product": {"steps": 2, "duration": 15.0}}})
def test_twenty_second_gateway_outage_during_a_stage(sim):
    sim.make_media("o1")
    process = subprocess.Popen(vorl_run(sim, "o1"), env={**sim.env, **QUICK_RETRIES}, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=sim.root)
    try:
        begun = column("STAGE: pre-install-check") + " BEG"
        sim.wait_for(lambda: logged(sim, begun), timeout=180, what="pre-install-check to begin")
        sim.control("POST", "/scenario", {"faults": {"http_errors": [
            {"path": "/apis/.*", "status": 502, "seconds": 20}]}})
        started = time.monotonic()
        out, err = process.communicate(timeout=300)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, err[-4000:]
    assert time.monotonic() - started > 5
    assert_all_recorded(sim, err)
    warnings = [l for l in err.splitlines() if l.startswith("WARN Still retrying")]
    assert len(warnings) == 1, warnings
    assert "502" in warnings[0]
    assert any("Still retrying" in l for l in install_log(sim))
