"""Following an install without losing a stage or the session: every workflow of a session
followed and recorded even when it ended between two polls; workflow reads that fail for
a while are retried, a workflow gone for good ends the run with an error and status 1;
`resume` re-joins a session that runs on after a disconnect, submits the stages a killed
run never posted, and gives up on a workflow that no longer exists."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conftest import VORL_BIN  # noqa: E402
from pty_helpers import Terminal  # noqa: E402
from run_helpers import column, install_log, posted  # noqa: E402

STAGES = ["process-media", "pre-install-check", "deliver-product", "update-fenric-config",
          "update-kesh-config", "prepare-images", "management-nodes-rollout", "deploy-product",
          "post-install-service-check", "managed-nodes-rollout", "post-install-check"]
WORKFLOW_READS = "/apis/argoproj.io/v1alpha1/namespaces/argo/workflows/[^/]+"


def history(sim, activity="a1"):
    loader = type("Loader", (yaml.SafeLoader,), {})
    loader.add_multi_constructor("!", lambda loader, suffix, node: node.tag)
    with open(os.path.join(sim.vorl_state_dir, "activity_dict.yaml")) as f:
        return yaml.load(f, Loader=loader)[activity]["states"]


def stage_hist(sim):
    with open(os.path.join(sim.vorl_state_dir, "stage_hist.yaml")) as f:
        return yaml.safe_load(f)["status"]


def succeeded_stages(sim, activity="a1"):
    """The stages whose stage entry says Succeeded, in history order."""
    return [e["comment"][len("Run "):] for _, e in sorted(history(sim, activity).items())
            if e["status"] == "Succeeded" and (e["comment"] or "").startswith("Run ")]


def session_files(sim):
    return sorted(os.listdir(os.path.join(sim.vorl_state_dir, "sessions")))


def with_env(sim, **settings):
    return {**sim.env, **{key: str(value) for key, value in settings.items()}}


# At speed 20 several stages start and end between two session polls.
@pytest.mark.sim(speed=20)
def test_every_stage_of_a_fast_run_is_followed_and_recorded(sim):
    sim.make_media("a1")
    result = sim.vorl("-m", "a1", "run", "-bpcd", sim.make_bootprep_config(), activity="a1")
    assert result.returncode == 0, result.stderr
    for stage in STAGES:
        prefix = column("STAGE: " + stage)
        assert f"{prefix} BEG Argo workflow: " in result.stderr, stage
        assert f"{prefix} END Succeeded in " in result.stderr, stage
    # In the order the service ran them.
    begun = re.findall(r"STAGE: (\S+) +\] BEG Argo workflow", result.stderr)
    assert begun == STAGES
    assert succeeded_stages(sim) == STAGES
    assert all(stage_hist(sim)[stage]["ran"] is True and stage_hist(sim)[stage]["succeeded"] is True
               for stage in STAGES)
    # A session file each.
    files = session_files(sim)
    assert sorted(next(s for s in STAGES if f.endswith(f"-{s}.yaml")) for f in files) \
        == sorted(STAGES)
    # The steps of every stage have their lines too, also those of stages that had ended.
    assert re.search(r"\] BEG health-check", result.stderr)
    assert len(re.findall(r"\] END \S+ \[Succeeded\]", result.stderr)) >= 2 * len(STAGES)


@pytest.mark.sim(speed=8)
def test_failing_workflow_reads_are_retried(sim):
    # Every workflow read fails for a while in the middle of the run.
    sim.make_media("a1")
    env = with_env(sim, VORL_TEST_WORKFLOW_READ_WARN=2)
    process = subprocess.Popen(
        [VORL_BIN, "-a", "a1", "-b", sim.base_dir, "-s", sim.vorl_state_dir, "--log-dir",
         sim.log_dir, "-m", "a1", "run", "-bpcd", sim.make_bootprep_config(), "-r",
         "process-media", "pre-install-check", "deliver-product", "update-kesh-config"],
        env=env, cwd=sim.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sim.wait_for(lambda: any(r["path"].endswith("/history/run") and "deliver-product"
                             in str(r.get("body")) for r in sim.requests("gateway")),
                 timeout=120, what="the second session")
    sim.control("POST", "/scenario", {"faults": {"http_errors": [
        {"listener": "kube", "method": "GET", "path": WORKFLOW_READS, "status": 500,
         "count": 6}]}})
    stdout, stderr = process.communicate(timeout=300)
    assert process.returncode == 0, stderr
    failed = [r for r in sim.requests("kube") if r["status"] == 500
              and re.fullmatch(WORKFLOW_READS, r["path"])]
    assert len(failed) == 6
    assert succeeded_stages(sim) == ["process-media", "pre-install-check", "deliver-product",
                                     "update-kesh-config"]
    log = "\n".join(install_log(sim))
    assert re.search(r"WARN +Workflow \S+ could not be read for 2 seconds \(.*\)\. Still trying\.",
                     log), log
    assert "could not be read for 15 minutes" not in log


# deliver-product runs long enough to be followed before it is deleted.
@pytest.mark.sim(speed=4, scenario={"stages": {"deliver-product": {"duration": 16.0}},
                                    "faults": {"delete_workflow": ["deliver-product"]}})
def test_a_deleted_workflow_ends_the_run_with_an_error(sim):
    sim.make_media("a1")
    result = sim.vorl("-m", "a1", "run", "-r", "process-media", "pre-install-check",
                      "deliver-product", "deploy-product", activity="a1",
                      env=with_env(sim, VORL_TEST_WORKFLOW_NOT_FOUND_LIMIT=3))
    assert result.returncode == 1, result.stderr
    match = re.search(r"ERR +Workflow (a1-\S+-deliver-product-\S+) has not been found for 3 "
                      r"seconds \(.*not found\)\. .*vorl -a a1 resume", result.stderr)
    assert match, result.stderr
    # The process-media session completed; the one of the deleted workflow never does.
    assert result.stderr.count("END Completed") == 1
    # Not followed as if it had ended: no later stage, the stage entry failed with the cause.
    assert "STAGE: deploy-product" not in result.stderr
    entries = [e for e in history(sim).values() if e["workflow_id"] == match.group(1)]
    assert any(e["status"] == "Failed" for e in entries)
    assert "waiting_admin" not in [e["state"] for e in history(sim).values()]


SLOW = {"step_duration": 3.0, "transition": 1.0, "stages": {"process-media": {"duration": 0.5}}}


@pytest.mark.sim(speed=1, scenario=SLOW)
def test_resume_rejoins_the_session_after_a_disconnect(sim):
    sim.make_media("a1")
    stages = ["process-media", "pre-install-check", "deliver-product", "update-kesh-config",
              "prepare-images"]
    argv = [VORL_BIN, "-a", "a1", "-b", sim.base_dir, "-s", sim.vorl_state_dir,
            "--log-dir", sim.log_dir, "-m", "a1", "run", "-bpcd", sim.make_bootprep_config(),
            "-r", *stages]
    term = Terminal(argv, {**sim.env, "COLUMNS": "200"}, sim.root)
    try:
        stage = term.expect(r"STAGE: deliver-product +\] BEG Argo workflow: (\S+)", timeout=180)
        term.expect(r"\] BEG ", start=stage.end(), timeout=60)
        time.sleep(1.2)
        mark = len(term.output)
        term.ctrl_c()
        term.expect(r"NOTE: All logging will be suspended when disconnected\.\n", start=mark)
        term.send("d\n")
        term.expect(r"Use `vorl -a a1 resume` to re-connect\n", start=mark)
        assert term.wait() == 0
    finally:
        term.kill()

    def later_stage_runs():
        _, activity = sim.api("GET", "/activities/a1")
        _, session = sim.api("GET", f"/activities/a1/sessions/{activity['sessions'][-1]}")
        return any(w["stage"] == "update-kesh-config" for w in session["workflows"])

    sim.wait_for(later_stage_runs, timeout=120, what="the session's later stage")
    result = sim.vorl("resume", activity="a1")
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert "Unable to resume" not in output
    assert [b for b in posted(sim, "a1", "run")] and not [
        r for r in sim.requests("gateway") if r["path"].endswith("/history/resume")]
    # The stage it was disconnected from is not followed again; the rest are.
    assert "STAGE: deliver-product" not in output
    for stage in ("update-kesh-config", "prepare-images"):
        assert f"{column('STAGE: ' + stage)} END Succeeded in " in output, stage
    listing = sim.vorl("list-stages", activity="a1")
    assert listing.returncode == 0
    hist = stage_hist(sim)
    assert all(hist[stage]["succeeded"] is True for stage in stages), hist


@pytest.mark.sim(speed=8, scenario={"stages": {"pre-install-check": {"duration": 0.1,
                                                                      "steps": 1}}})
def test_restart_follows_a_stage_that_ends_at_once(sim):
    sim.make_media("a1")
    assert sim.vorl("-m", "a1", "run", "-r", "process-media", "pre-install-check",
                    activity="a1").returncode == 0
    before = succeeded_stages(sim)
    time.sleep(1.1)
    result = sim.vorl("restart", activity="a1")
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert f"{column('STAGE: pre-install-check')} END Succeeded in " in output
    assert succeeded_stages(sim) == before + ["pre-install-check"]


# A failed partial update ends the run after process-media, before the session of the
# remaining stages is posted, as a kill at that moment would.
@pytest.mark.sim(speed=8, scenario={"faults": {"http_errors": [
    {"method": "PATCH", "path": "/apis/vorl/v1/activities/a1", "status": 400, "count": 1}]}})
def test_resume_submits_the_stages_a_stopped_run_never_posted(sim):
    sim.make_media("a1")
    first = sim.vorl("-m", "a1", "run", "-r", "process-media", "pre-install-check",
                     "deliver-product", activity="a1")
    assert first.returncode == 1
    assert [b["input_parameters"]["stages"] for b in posted(sim, "a1", "run")] == [
        ["process-media"]]
    result = sim.vorl("resume", activity="a1")
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert "no failed session" not in output and "cannot be resumed" not in output
    assert [b["input_parameters"]["stages"] for b in posted(sim, "a1", "run")] == [
        ["process-media"], ["pre-install-check", "deliver-product"]]
    assert succeeded_stages(sim) == ["process-media", "pre-install-check", "deliver-product"]


@pytest.mark.sim(speed=1, scenario={**SLOW, "faults": {"delete_workflow": ["pre-install-check"]}})
def test_reattach_to_a_workflow_that_is_gone_ends_with_an_error(sim):
    sim.make_media("a1")
    out_path = os.path.join(sim.root, "first-run.out")
    with open(out_path, "w") as out:
        process = subprocess.Popen(
            [VORL_BIN, "-a", "a1", "-b", sim.base_dir, "-s", sim.vorl_state_dir, "--log-dir",
             sim.log_dir, "-m", "a1", "run", "-r", "process-media", "pre-install-check",
             "deliver-product"],
            env=sim.env, stdout=out, stderr=subprocess.STDOUT, cwd=sim.root)
    try:
        sim.wait_for(lambda: "STAGE: pre-install-check" in open(out_path).read(), timeout=180,
                     what="pre-install-check")
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait()
    workflow = re.search(r"STAGE: pre-install-check +\] BEG Argo workflow: (\S+)",
                         open(out_path).read()).group(1)
    sim.wait_for(lambda: sim.kubectl("-n", "argo", "get", f"Workflow/{workflow}").returncode != 0,
                 timeout=60, what="the workflow's deletion")
    result = sim.vorl("resume", activity="a1",
                      env=with_env(sim, VORL_TEST_WORKFLOW_NOT_FOUND_LIMIT=2))
    assert result.returncode == 1, result.stdout + result.stderr
    assert re.search(rf"Workflow {workflow} has not been found for 2 seconds", result.stderr)
