"""`vorl abort` against the simulator: the abort body as the service received it, the
`abort` entry in the history, the answer that comes too late (a shortened limit), a
refused request, and the subcommand without an activity."""

import json
import os
import time

import pytest
import yaml


def abort_requests(sim, activity="a1"):
    return [r for r in sim.requests("gateway")
            if r["method"] == "POST" and r["path"].endswith(f"/activities/{activity}/history/abort")]


def history(sim):
    with open(os.path.join(sim.vorl_state_dir, "activity_dict.yaml")) as f:
        text = f.read()
    # func is kept as a tagged scalar; plain data is all these tests need.
    loader = yaml.SafeLoader
    loader.add_multi_constructor("!", lambda loader, suffix, node: node.tag)
    return yaml.load(text, Loader=loader)["a1"]["states"]


def running_session(sim, activity="a1"):
    sim.make_media(activity)
    status, answer = sim.api("POST", "/activities", {"name": activity, "input_parameters": {}})
    assert status == 201, answer
    status, answer = sim.api("POST", f"/activities/{activity}/history/run",
                             {"input_parameters": {"stages": ["pre-install-check", "deliver-product"],
                                                   "media_dir": f"/{activity}"}})
    assert status == 201, answer
    return answer["name"]


@pytest.mark.sim(speed=2)
def test_forced_abort_with_comment_words(sim):
    session = running_session(sim)
    result = sim.vorl("abort", "-f", "now", "please", activity="a1")
    assert result.returncode == 0, result.stderr
    assert "Aborted activity a1" in result.stdout + result.stderr
    (request,) = abort_requests(sim)
    assert request["body"] == {"input_parameters": {}, "name": "a1", "comment": "now please",
                               "force": True}
    # The service stops the session at once.
    sim.wait_for(lambda: sim.api("GET", f"/activities/a1/sessions/{session}")[1]["current_state"]
                 == "aborted", what="the aborted session")
    entries = list(history(sim).values())
    assert entries[-1]["status"] == "abort"
    assert entries[-1]["comment"] == "now please"
    assert entries[-1]["state"] is None and entries[-1]["workflow_id"] is None


@pytest.mark.sim(speed=2)
def test_abort_without_force_sends_force_false_and_empty_comment(sim):
    running_session(sim)
    result = sim.vorl("abort", activity="a1")
    assert result.returncode == 0, result.stderr
    (request,) = abort_requests(sim)
    assert request["body"] == {"input_parameters": {}, "name": "a1", "comment": "", "force": False}


@pytest.mark.sim(speed=2, scenario={"faults": {"abort_delay": 4}})
def test_answer_too_late_warns_and_records_the_abort(sim):
    running_session(sim)
    started = time.monotonic()
    result = sim.vorl("abort", "late", activity="a1", env={"VORL_TEST_ABORT_TIMEOUT": "1"})
    assert time.monotonic() - started < 4
    assert result.returncode == 0, result.stderr
    output = result.stdout + result.stderr
    assert "Timed out sending an abort request." in output
    assert "Ensure the argo workflow for a1 is not running." in output
    assert "Aborted activity a1" in output
    entries = list(history(sim).values())
    assert entries[-1]["status"] == "abort" and entries[-1]["comment"] == "late"


def test_refused_abort_is_an_error(sim):
    # The service does not know the activity: 404.
    result = sim.vorl("abort", activity="a1")
    assert result.returncode == 1
    assert "Unable to abort activity a1: " in result.stderr
    assert "404" in result.stderr
    assert "Aborted activity" not in result.stdout + result.stderr
    assert all(e["status"] != "abort" for e in history(sim).values())


def test_abort_needs_an_activity(sim):
    result = sim.vorl("abort", dirs=False)
    assert result.returncode == 1
    assert "needs an activity" in result.stderr
    assert abort_requests(sim) == []
