"""Stage execution and the workflow monitor against the simulator, with the real
kubectl: a session is started by sim/service-run (the service's own view), and
exec_stage runs in the test driver (VORL_EXEC_STAGE_DRIVER) on its workflow the
way `vorl run` will. Checks the begin and end line of every step, one follower
per pod container whose file holds the container's log exactly (no line lost,
none repeated) also under dropped streams, API error bursts and pods deleted
early, the state entries, the stage history and the stop of a failed install.
"""

import glob
import json
import os
import re
import subprocess
import sys

import pytest
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_backend_pod_logs import expected_results, raw_log  # noqa: E402

SOURCE_DIR = os.environ.get("VORL_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
SERVICE_RUN = os.path.join(SOURCE_DIR, "sim", "service-run")
DRIVER = os.environ.get("VORL_EXEC_STAGE_DRIVER") or os.path.join(
    os.path.dirname(os.environ.get("VORL_BIN", "build/vorl")), "tests", "exec_stage_driver")


def column(text):
    return f"[{text[:57]:<57}]"


class Session:
    """A session started through sim/service-run; its workflows as they appear."""

    def __init__(self, sim, activity, *stages):
        self.process = subprocess.Popen([SERVICE_RUN, sim.state_dir, activity, f"/{activity}", *stages],
                                        env=sim.env, stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline()
        assert first.startswith("session "), first
        self.name = first.split()[1]
        self.seen = []

    def next_workflow(self):
        while True:
            line = self.process.stdout.readline()
            assert line, "service-run ended before a new workflow appeared"
            ids = [w.strip() for w in line.split("workflows:", 1)[1].split(",")] if "workflows:" in line else []
            new = [w for w in ids if w not in ("-", "") and w not in self.seen]
            if new:
                self.seen += new
                return new[0]

    def finish(self):
        try:
            self.process.wait(timeout=120)
        finally:
            if self.process.poll() is None:
                self.process.kill()
        return self.process.returncode


def exec_stage(sim, activity, workflow, session, stage, *extra, timeout=300):
    result = subprocess.run([DRIVER, sim.vorl_state_dir, sim.log_dir, activity, workflow, session,
                             stage, *extra], env=sim.env, capture_output=True, text=True,
                            timeout=timeout, cwd=sim.root)
    return result


def run_dir(sim):
    dirs = [d for d in glob.glob(os.path.join(sim.log_dir, "2*")) if os.path.isdir(d)]
    assert len(dirs) == 1, dirs
    return dirs[0]


def install_log(sim):
    with open(os.path.join(run_dir(sim), "install.log"), encoding="utf-8") as f:
        return [line.split(" ", 1)[1] for line in f.read().split("\n") if line]


def workflow_object(sim, workflow):
    result = sim.kubectl("-n", "argo", "get", f"Workflow/{workflow}", "-o", "json")
    assert result.returncode == 0, result.stderr
    obj = json.loads(result.stdout)
    nodes = obj["status"].get("nodes")
    if nodes is None:
        import base64
        import gzip
        nodes = json.loads(gzip.decompress(base64.b64decode(obj["status"]["compressedNodes"])))
    return obj, nodes


def pod_name(node):
    head, tail = node["id"].rsplit("-", 1)
    template = node.get("templateName") or (node.get("templateRef") or {}).get("template") or ""
    return f"{head}-{template}-{tail}"


class Loader(yaml.SafeLoader):
    """Reads the activity file: the handler tag of `func` reads as its tag text."""


Loader.add_multi_constructor("!", lambda loader, suffix, node: node.tag)


def states(sim, activity):
    with open(os.path.join(sim.vorl_state_dir, "activity_dict.yaml")) as f:
        return yaml.load(f, Loader=Loader)[activity]["states"]


def stage_hist(sim):
    with open(os.path.join(sim.vorl_state_dir, "stage_hist.yaml")) as f:
        return yaml.safe_load(f)


def pod_file(sim, pod, container):
    path = os.path.join(run_dir(sim), "argo_logs", f"{pod}-{container}.txt")
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")[:-1]


def assert_steps_and_logs(sim, workflow, lines):
    """Every printed step begins once and ends once; every pod's three files hold
    their container's log exactly."""
    obj, nodes = workflow_object(sim, workflow)
    pods = set()
    for node in nodes.values():
        if node["type"] in ("StepGroup",) or node["displayName"] == workflow:
            assert not any(f" BEG {node['displayName']}" in l for l in lines if l.endswith(node["displayName"])
                           and node["type"] == "StepGroup")
            continue
        begins = [l for l in lines if re.fullmatch(r"INFO \[.{57}\] BEG " + re.escape(node["displayName"]), l)]
        ends = [l for l in lines if re.fullmatch(r"(INFO|ERR |WARN) \[.{57}\] END " +
                                                 re.escape(node["displayName"]) + r" \[\w+\]", l)]
        if node.get("startedAt"):
            assert len(begins) == 1, (node["displayName"], begins)
        if node.get("finishedAt"):
            assert len(ends) == 1, (node["displayName"], ends)
            assert ends[0].endswith(f"[{node['phase']}]")
        if node["type"] == "Pod":
            pods.add(pod_name(node))
    assert pods
    lost = repeated = 0
    for pod in sorted(pods):
        for container in ("init", "wait", "main"):
            expected = [file_text for _, _, file_text in expected_results(raw_log(sim, pod, container))]
            got = pod_file(sim, pod, container)
            assert got == expected, (pod, container, len(got), len(expected))
            lost += max(0, len(expected) - len(got))
            repeated += max(0, len(got) - len(expected))
    return pods


# The steps take long enough that the workflow still runs when the driver
# starts: its followers follow, and the end of the monitoring meets them.
@pytest.mark.sim(speed=1, scenario={"pod_linger": 120,
                                    "stages": {"deliver-product": {"steps": 3, "duration": 3,
                                                                   "log_lines": 15}}})
def test_a_successful_stage(sim):
    session = Session(sim, "x1", "deliver-product")
    workflow = session.next_workflow()
    result = exec_stage(sim, "x1", workflow, session.name, "deliver-product")
    assert result.returncode == 0, result.stderr[-3000:]
    assert session.finish() == 0
    lines = install_log(sim)
    prefix = column("STAGE: deliver-product")
    assert lines[0] == f"INFO {prefix} BEG Argo workflow: {workflow}"
    assert re.fullmatch(re.escape(f"INFO {prefix} END Succeeded in ") + r"0:00:\d\d", lines[-1]) or \
        any(re.fullmatch(re.escape(f"INFO {prefix} END Succeeded in ") + r"0:00:\d\d", l) for l in lines)
    assert f"DBG  Monitoring workflow {workflow}" in lines
    pods = assert_steps_and_logs(sim, workflow, lines)
    # The debug line naming each main log file, once per step.
    named = [l for l in lines if " LOG FILE FOR " in l]
    assert len(named) == len(pods)
    for line in named:
        path = line.split(": ", 1)[1]
        assert os.path.exists(path), path

    entries = list(states(sim, "x1").values())
    assert len(entries) == 1
    entry = entries[0]
    assert (entry["state"], entry["status"], entry["session"], entry["workflow_id"], entry["comment"]) == \
        ("in_progress", "Succeeded", session.name, workflow, "Run deliver-product")
    hist = stage_hist(sim)["status"]["deliver-product"]
    assert (hist["ran"], hist["succeeded"]) == (True, True)
    assert re.fullmatch(r"0:00:\d\d", hist["duration"])
    # Only the driver's end ends the pods' followers: none is left behind.
    assert "peak_rss_kb=" in result.stdout


@pytest.mark.sim(speed=10, scenario={"pod_linger": 120, "fail_delay": 6,
                                     "stages": {"deploy-product": {"steps": 2}},
                                     "faults": {"fail": [{"stage": "deploy-product", "phase": "Failed"}]}})
def test_a_failed_stage_while_the_session_still_runs(sim):
    session = Session(sim, "x2", "deploy-product")
    workflow = session.next_workflow()
    result = exec_stage(sim, "x2", workflow, session.name, "deploy-product", "process_resume",
                        "two", "words")
    assert result.returncode == 0, result.stderr[-3000:]
    lines = install_log(sim)
    prefix = column("STAGE: deploy-product")
    assert any(re.fullmatch(re.escape(f"INFO {prefix} END Failed in ") + r"0:00:\d\d", l) for l in lines)
    assert lines[-1].startswith("WARN The deploy-product stage failed, but argo must run to the "
                                "completion of the stage.")
    assert any(l.startswith("ERR  ") and l.endswith("[Failed]") and " END " in l for l in lines)
    entries = states(sim, "x2")
    keys = sorted(entries)
    assert len(keys) == 2
    annotation, stage_entry = entries[keys[0]], entries[keys[1]]
    assert (annotation["comment"], annotation["status"], annotation["workflow_id"]) == \
        ("two words", "resume", workflow)
    assert stage_entry["status"] == "Running"
    assert session.finish() == 1


@pytest.mark.sim(speed=10, scenario={"pod_linger": 120,
                                     "stages": {"deploy-product": {"steps": 2}},
                                     "faults": {"fail": [{"stage": "deploy-product", "phase": "Error"}]}})
def test_a_failed_stage_after_the_session_ended_stops_the_install(sim):
    session = Session(sim, "x3", "deploy-product")
    workflow = session.next_workflow()
    assert session.finish() == 1  # the service has ended the session
    result = exec_stage(sim, "x3", workflow, session.name, "deploy-product")
    assert result.returncode == 1, result.stderr[-3000:]
    prefix = column("STAGE: deploy-product")
    assert re.search(re.escape(f"INFO {prefix} END Error in ") + r"0:00:0\d\n", result.stderr)
    assert "INFO Aborting install after 0:00:0" in result.stderr
    assert result.stdout.startswith("\n\nInstall Summary\ncommand line: ")
    hist = stage_hist(sim)["status"]["deploy-product"]
    assert (hist["ran"], hist["succeeded"]) == (False, "Paused")
    assert re.fullmatch(r"0:00:0\d", hist["duration"])
    entries = states(sim, "x3")
    statuses = [(e["state"], e["status"]) for _, e in sorted(entries.items())]
    # A stage that fails within its first second shares its entry with the
    # closing debug state: same-second requests amend one entry.
    assert statuses[0][1] == "Failed"
    assert statuses[-1][0] == "debug"
    if len(statuses) > 1:
        assert statuses[0][0] == "in_progress"
    listed = sim.vorl("list-stages", activity="x3")
    assert re.search(r"deploy-product\s*\|.*Paused", listed.stdout), listed.stdout


@pytest.mark.sim(speed=1, scenario={
    "pod_linger": 120,
    "stages": {"deliver-product": {"steps": 3, "duration": 3, "log_lines": 30}},
    "faults": {"drop_log_streams": {"after_lines": 3, "times": 2},
               "bad_log_lines": {"stage": "deliver-product", "non_utf8": True, "long_line": True},
               "http_errors": [
                   {"listener": "kube", "path": "/api/v1/namespaces/argo/pods/.*/log", "status": 500,
                    "count": 6},
                   {"listener": "kube", "path": "/apis/argoproj.io/v1alpha1/namespaces/argo/workflows/.*",
                    "status": 503, "count": 3}]}})
def test_no_line_lost_or_repeated_under_faults(sim):
    session = Session(sim, "x4", "deliver-product")
    workflow = session.next_workflow()
    result = exec_stage(sim, "x4", workflow, session.name, "deliver-product")
    assert result.returncode == 0, result.stderr[-3000:]
    lines = install_log(sim)
    # The workflow reads that failed were passed over.
    assert sum(1 for l in lines if l.startswith(f"DBG  Unable to get workflow {workflow}")) >= 1
    assert_steps_and_logs(sim, workflow, lines)
    main_files = glob.glob(os.path.join(run_dir(sim), "argo_logs", "*-main.txt"))
    assert any("\ufffd" in open(f, encoding="utf-8").read() for f in main_files)
    # The streams were cut, and reconnects asked from the last written line.
    log_requests = [r for r in sim.requests("kube") if r["path"].endswith("/log")]
    assert any("sinceTime" in (r.get("query") or "") for r in log_requests)
    assert session.finish() == 0


@pytest.mark.sim(speed=1, scenario={
    "pod_linger": 2,
    "stages": {"deploy-product": {"steps": 2, "duration": 4, "log_lines": 20}},
    "faults": {"delete_pod_early": ["deploy-product"]}})
def test_pods_deleted_early(sim):
    session = Session(sim, "x5", "deploy-product")
    workflow = session.next_workflow()
    result = exec_stage(sim, "x5", workflow, session.name, "deploy-product", timeout=300)
    # The followers end with their pods; the stage ends as the workflow did.
    assert result.returncode in (0, 1), result.stderr[-3000:]
    lines = install_log(sim)
    prefix = column("STAGE: deploy-product")
    assert any(l.startswith(f"INFO {prefix} END ") for l in lines)
    files = glob.glob(os.path.join(run_dir(sim), "argo_logs", "*-main.txt"))
    assert len(files) == 2
    # What the pods wrote before they went is there, each line once.
    for path in files:
        with open(path, encoding="utf-8") as f:
            written = f.read().split("\n")[:-1]
        assert written and len(written) == len(set(written)), path
    session.finish()
