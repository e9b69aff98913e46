"""The activity service driven with plain HTTPS requests: sessions, stages as Argo
workflows, process-media, pod logs, and the faults a scenario can inject."""

import base64
import gzip
import json
import time

import pytest
import yaml

RUNNING = ("in_progress", "transitioning")


def start(sim, activity, stages, media=True, **params):
    if media:
        sim.make_media(activity)
    status, _ = sim.api("POST", "/activities", {"name": activity, "input_parameters": {}})
    assert status == 201
    status, session = sim.api("POST", f"/activities/{activity}/history/run",
                              {"input_parameters": {"stages": stages, "media_dir": f"/{activity}",
                                                    "force": False, **params}})
    assert status == 201, session
    assert activity in session["name"]
    return session["name"]


def follow(sim, activity, session, timeout=120):
    """Poll the session until it ends; returns (states seen in order, last answer)."""
    states, answer = [], None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, answer = sim.api("GET", f"/activities/{activity}/sessions/{session}")
        assert status == 200, answer
        if not states or states[-1] != answer["current_state"]:
            states.append(answer["current_state"])
        if answer["current_state"] not in RUNNING:
            return states, answer
        time.sleep(0.05)
    pytest.fail(f"session {session} still running after {timeout} s: {states}")


def workflow(sim, name):
    result = sim.kubectl("-n", "argo", "get", f"Workflow/{name}", "-o", "yaml")
    assert result.returncode == 0, result.stderr
    return yaml.safe_load(result.stdout)


def node_map(obj):
    status = obj["status"]
    if "compressedNodes" in status:
        return json.loads(gzip.decompress(base64.b64decode(status["compressedNodes"])))
    return status["nodes"]


def test_three_stage_run(sim):
    stages = ["process-media", "pre-install-check", "update-kesh-config"]
    session = start(sim, "a1", stages)
    states, answer = follow(sim, "a1", session)
    assert states[0] == "in_progress" and states[-1] == "completed"
    assert "transitioning" in states
    ids = [w["id"] for w in answer["workflows"]]
    assert len(ids) == 3 and all(session in i for i in ids)

    for stage, wf_id in zip(stages, ids):
        obj = workflow(sim, wf_id)
        labels = obj["metadata"]["labels"]
        assert labels["stage"] == stage
        assert labels["workflows.argoproj.io/phase"] == "Succeeded"
        nodes = node_map(obj)
        root = nodes[wf_id]
        assert root["displayName"] == wf_id and root["phase"] == "Succeeded"
        types = {n["type"] for n in nodes.values()}
        assert {"StepGroup", "Pod"} <= types
        for node in nodes.values():
            assert node["name"].startswith(wf_id) and node["finishedAt"]
            if node["type"] == "Pod":
                key = [a for a in node["outputs"]["artifacts"] if a["name"] == "main-logs"][0]["s3"]["key"]
                head, _, tail = node["id"].rpartition("-")
                template = node.get("templateName") or node["templateRef"]["template"]
                assert key.split("/")[-2] == f"{head}-{template}-{tail}"

    pm_nodes = node_map(workflow(sim, ids[0]))
    extracts = sorted(n["name"].split(".", 2)[2] for n in pm_nodes.values()
                      if n["displayName"].startswith("extract-tar-file"))
    assert extracts == ["extract-tar-file-kestrel", "extract-tar-file-osprey", "extract-tar-file-wren"]

    status, activity = sim.api("GET", "/activities/a1")
    assert activity["products"] == [{"name": "kestrel", "version": "1.11.0"},
                                    {"name": "osprey", "version": "2.0.1"},
                                    {"name": "wren", "version": "1.0.0"}]
    assert activity["activity_state"] == "wait_for_admin"
    assert activity["input_parameters"]["stages"] == stages

    # Pod logs: every kesh-update line came through, with the artifact line of the report.
    kesh = [n for n in node_map(workflow(sim, ids[2])).values() if n["displayName"] == "kesh-update[0]"][0]
    pod = kesh["outputs"]["artifacts"][0]["s3"]["key"].split("/")[-2]
    logs = sim.kubectl("logs", "-n", "argo", pod, "-c", "main", "--timestamps")
    assert logs.returncode == 0, logs.stderr
    assert "INFO Successfully created KESH configuration kestrel-config-1.11.0" in logs.stdout
    assert 'level=warning msg="Retrying' in logs.stdout and "\x1b[32m" in logs.stdout
    for container in ("init", "wait"):
        assert sim.kubectl("logs", "-n", "argo", pod, "-c", container).stdout.count("level=info") >= 3
    sessions = sim.api("GET", "/activities/a1/sessions")[1]
    assert [s["input_parameters"]["stages"] for s in sessions] == [stages]


def test_eleven_stage_session_time(sim):
    """The full install a test can afford; the time is printed for the record (pytest -s)."""
    stages = ["process-media", "pre-install-check", "deliver-product", "update-fenric-config",
              "update-kesh-config", "prepare-images", "management-nodes-rollout", "deploy-product",
              "post-install-service-check", "managed-nodes-rollout", "post-install-check"]
    started = time.monotonic()
    session = start(sim, "full", stages)
    states, answer = follow(sim, "full", session, timeout=300)
    print(f"eleven-stage session at speed 20: {time.monotonic() - started:.1f} s")
    assert states[-1] == "completed"
    assert [w["stage"] for w in answer["workflows"]] == stages
    record = json.loads(sim.kubectl("get", "configmaps", "-n", "argo", "full", "-o",
                                    "jsonpath={.data.vorl_activity}").stdout)
    assert "script_stdout" in record["operation_outputs"]["stage_params"]["post-install-check"]

    # The printed steps' names meet every branch of vorl's step label rules.
    branches = set()
    for entry in answer["workflows"]:
        for node in node_map(workflow(sim, entry["id"])).values():
            if node["type"] != "StepGroup" and node["displayName"] != entry["id"]:
                branches.add(label_branch(entry["stage"], node["name"]))
    assert branches == {"extract-tar-file", "second", "display", "dash-piece", "no-dash", "third",
                        "bracket-piece", "strip"}


def label_branch(stage, name):
    """Which rule of the step label function a node name meets."""
    parts = name.split(".", 2)
    if stage == "process-media":
        if len(parts) < 3:
            return "display"
        return "extract-tar-file" if parts[2].startswith("extract-tar-file") else "second"
    if len(parts) < 2:
        return "display"
    if stage in ("deliver-product", "update-fenric-config", "deploy-product",
                 "post-install-service-check", "post-install-check"):
        return "dash-piece" if "-" in parts[1] else "no-dash"
    if stage.endswith("nodes-rollout"):
        return "third" if len(parts) == 3 else "display"
    if stage == "pre-install-check" and parts[1].endswith("]"):
        return "bracket-piece"
    return "strip"


@pytest.mark.sim(scenario={"fail_delay": 3.0,
                           "faults": {"fail": [{"stage": "pre-install-check", "phase": "Error"}]}})
def test_failed_stage_ends_in_debug_and_resume_continues_from_it(sim):
    stages = ["pre-install-check", "deliver-product"]
    session = start(sim, "f1", stages, media=False)

    def failed_but_still_running():
        state = sim.control("GET", "/state")
        wf = state["workflows"][state["sessions"][session]["workflows"][0]["id"]]
        return wf["completed"] and state["sessions"][session]["current_state"] == "in_progress"
    # For fail_delay seconds the session still runs after its stage failed.
    sim.wait_for(failed_but_still_running, what="a failed stage in a running session")
    states, answer = follow(sim, "f1", session)
    assert states[-1] == "debug"
    failed = answer["workflows"][-1]["id"]
    obj = workflow(sim, failed)
    assert obj["metadata"]["labels"]["workflows.argoproj.io/phase"] == "Error"
    assert any(n["phase"] == "Error" and n["type"] == "Pod" for n in node_map(obj).values())
    assert len(answer["workflows"]) == 1

    status, resumed = sim.api("POST", "/activities/f1/history/resume",
                              {"input_parameters": {}, "activity_name": "f1", "comment": "after fix"})
    assert status == 200 and resumed["name"] == session
    # The new workflow is listed before the answer, so a client never takes the failed one.
    assert resumed["workflows"][-1]["id"] != failed
    states, answer = follow(sim, "f1", session)
    assert states[-1] == "completed"
    assert [w["stage"] for w in answer["workflows"]] == ["pre-install-check", "pre-install-check",
                                                         "deliver-product"]
    status, refused = sim.api("POST", "/activities/f1/history/resume",
                              {"input_parameters": {}, "activity_name": "f1", "comment": ""})
    assert status == 400


@pytest.mark.sim(speed=1, scenario={"step_duration": 0.5, "transition": 0.5,
                                    "stages": {"deliver-product": {"duration": 60}}})
def test_abort_now_and_after_the_current_stage(sim):
    session = start(sim, "ab", ["pre-install-check", "deliver-product", "deploy-product"], media=False)
    sim.wait_for(lambda: any("-deliver-product-" in p for p in sim.control("GET", "/state")["pods"]),
                 timeout=60, what="a deliver-product pod")
    status, _ = sim.api("POST", "/activities/ab/history/abort",
                        {"input_parameters": {}, "name": "ab", "comment": "now", "force": True})
    assert status == 200
    states, answer = follow(sim, "ab", session)
    assert states[-1] == "aborted"
    stopped = workflow(sim, answer["workflows"][-1]["id"])
    assert stopped["metadata"]["labels"]["workflows.argoproj.io/phase"] == "Failed"
    # The running step ended Failed; the later step groups never started.
    pods = [n for n in node_map(stopped).values() if n["type"] == "Pod"]
    assert [n["phase"] for n in pods] == ["Failed"]
    assert sim.api("GET", "/activities/ab")[1]["activity_state"] == "wait_for_admin"

    # Without force the running stage finishes and no further stage starts.
    status, restarted = sim.api("POST", "/activities/ab/history/restart",
                                {"input_parameters": {}, "comment": "", "activity_name": "ab", "force": False})
    assert status == 201
    assert restarted["input_parameters"]["stages"] == ["pre-install-check", "deliver-product", "deploy-product"]
    sim.api("POST", "/activities/ab/history/abort",
            {"input_parameters": {}, "name": "ab", "comment": "", "force": None})
    states, answer = follow(sim, "ab", restarted["name"])
    assert states[-1] == "aborted"
    assert [w.get("phase") for w in answer["workflows"]] == ["Succeeded"]


def test_patch_keeps_site_parameters_and_requests_need_a_token(sim):
    sim.api("POST", "/activities", {"name": "p1", "input_parameters": {}})
    site = {"global": {}, "products": {"kestrel": {"version": "1.11.0"}}}
    assert sim.api("PATCH", "/activities/p1",
                   {"input_parameters": {"stages": [], "media_dir": "/p1"}, "site_parameters": site})[0] == 200
    assert sim.api("PATCH", "/activities/p1", {"input_parameters": {"stages": ["deploy-product"]}})[0] == 200
    activity = sim.api("GET", "/activities/p1")[1]
    assert activity["site_parameters"] == site
    assert activity["input_parameters"] == {"stages": ["deploy-product"]}

    assert sim.api("GET", "/activities", token=None)[0] == 401
    assert sim.api("GET", "/activities", token="forged")[0] == 401
    assert sim.api("GET", "/activities/nosuch")[0] == 404
    assert sim.api("POST", "/activities", {"name": "Bad_Name", "input_parameters": {}})[0] == 400
    assert sim.api("POST", "/activities", {"name": "p1", "input_parameters": {}})[0] == 409


def test_faults_set_through_the_control_endpoint(sim):
    sim.token()
    sim.control("POST", "/scenario", {"faults": {
        "http_errors": [{"method": "GET", "path": "/apis/vorl/v1/activities", "status": 503, "count": 2}],
        "session_as_list": 2}})
    assert [sim.api("GET", "/activities")[0] for _ in range(3)] == [503, 503, 200]

    sim.control("POST", "/scenario", {"faults": {"undecided_state": 60}})
    session = start(sim, "q1", ["process-media"], media=False)
    status, answer = sim.api("GET", f"/activities/q1/sessions/{session}")
    assert isinstance(answer, list) and len(answer) == 2 and answer[0]["name"] == session
    assert answer[0]["current_state"] is None

    sim.control("POST", "/scenario", {"faults": {"refuse_tokens": True}})
    assert sim.api("GET", "/activities")[0] == 401
    sim.control("POST", "/scenario", {"faults": {"refuse_tokens": False, "keycloak_down": True}})
    sim._token = None
    with pytest.raises(AssertionError):
        sim.token()
    state = sim.control("GET", "/state")
    assert session in state["sessions"]


@pytest.mark.sim(scenario={"faults": {"no_products": True}})
def test_no_products_found(sim):
    session = start(sim, "np", ["process-media"])
    states, _ = follow(sim, "np", session)
    assert states[-1] == "completed"
    assert sim.api("GET", "/activities/np")[1]["products"] == []


@pytest.mark.sim(scenario={"stages": {"deploy-product": {"nodes": 10000}},
                           "faults": {"omit_step": ["deploy-product"]}})
def test_large_workflow_arrives_compressed(sim):
    session = start(sim, "big", ["deploy-product"], media=False)
    states, answer = follow(sim, "big", session)
    obj = workflow(sim, answer["workflows"][0]["id"])
    assert "nodes" not in obj["status"]
    nodes = node_map(obj)
    assert len(nodes) == 10000
    assert [n["phase"] for n in nodes.values() if n["displayName"] == "optional-check"] == ["Omitted"]


@pytest.mark.sim(scenario={"workflow_start_delay": 2.0,
                           "faults": {"list_workflows_together": 2}})
def test_slow_start_and_workflows_listed_together(sim):
    session = start(sim, "slow", ["pre-install-check", "deliver-product"], media=False)
    status, answer = sim.api("GET", f"/activities/slow/sessions/{session}")
    assert answer["current_state"] == "in_progress" and answer["workflows"] == []
    seen = set()
    while True:
        answer = sim.api("GET", f"/activities/slow/sessions/{session}")[1]
        seen.add(len(answer["workflows"]))
        if answer["current_state"] not in RUNNING:
            break
        time.sleep(0.05)
    assert seen == {0, 2}


@pytest.mark.sim(speed=1, scenario={"faults": {"abort_delay": 1.5}})
def test_slow_abort_answer_after_the_abort_took_effect(sim):
    session = start(sim, "sa", ["pre-install-check", "deliver-product"], media=False)
    begun = time.monotonic()
    status, answer = sim.api("POST", "/activities/sa/history/abort",
                             {"input_parameters": {}, "name": "sa", "comment": "", "force": True})
    assert status == 200 and answer["aborted_sessions"] == [session]
    assert time.monotonic() - begun >= 1.5
    states, _ = follow(sim, "sa", session)
    assert states[-1] == "aborted"
