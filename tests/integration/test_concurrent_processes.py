"""Two vorl processes on one activity, against the simulator with the real kubectl:
annotations from a second terminal while a stage is followed (every entry of both
survives, in the activity file and the stage history), and the refusal of a second
follower of the same activity (run, resume, restart) naming the first one, while the
subcommands meant for a second terminal still work."""

import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_exec_stage import DRIVER, Session, stage_hist, states  # noqa: E402

ANNOTATIONS = 200


def annotation_time(n):
    # Distinct seconds long before the run: each annotation is its own entry.
    return f"2026-01-01 10:{n // 60:02d}:{n % 60:02d}"


def follow(sim, activity, workflow, session, stage):
    return subprocess.Popen([DRIVER, sim.vorl_state_dir, sim.log_dir, activity, workflow, session,
                             stage], env=sim.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, cwd=sim.root)


@pytest.mark.sim(speed=1, scenario={"pod_linger": 120,
                                    "stages": {"deliver-product": {"steps": 4, "duration": 22,
                                                                   "log_lines": 5}}})
def test_annotations_while_a_stage_is_followed_are_all_kept(sim):
    os.makedirs(sim.log_dir, exist_ok=True)
    session = Session(sim, "c1", "deliver-product")
    workflow = session.next_workflow()
    driver = follow(sim, "c1", workflow, session.name, "deliver-product")
    try:
        # The follower's first entry is on disk: it has read the file before
        # any annotation and will write it again when the stage ends.
        sim.wait_for(lambda: os.path.exists(os.path.join(sim.vorl_state_dir, "activity_dict.yaml"))
                     and any(e["workflow_id"] == workflow for e in states(sim, "c1").values()),
                     timeout=60)
        during = 0
        for n in range(ANNOTATIONS):
            result = sim.vorl("activity", "paused", "--time", annotation_time(n), "--create",
                              "--comment", f"note {n}", activity="c1")
            assert result.returncode == 0, result.stderr
            during += driver.poll() is None
        out, err = driver.communicate(timeout=300)
        assert driver.returncode == 0, err[-3000:]
    finally:
        if driver.poll() is None:
            driver.kill()
    assert session.finish() == 0
    assert during > 0, "the stage ended before the annotations began"

    entries = states(sim, "c1")
    notes = {e["comment"] for e in entries.values() if e["state"] == "paused"}
    assert notes == {f"note {n}" for n in range(ANNOTATIONS)}
    stage_entries = [e for e in entries.values() if e["workflow_id"] == workflow]
    assert len(stage_entries) == 1
    assert (stage_entries[0]["state"], stage_entries[0]["status"]) == ("in_progress", "Succeeded")
    # An annotation made after the workflow finished may close the history
    # (waiting_admin at the workflow's finish time), as any load does.
    others = [e for e in entries.values() if e["state"] != "paused" and e["workflow_id"] != workflow]
    assert all(e["state"] == "waiting_admin" for e in others), others
    assert len(entries) == ANNOTATIONS + 1 + len(others)
    hist = stage_hist(sim)
    assert (hist["status"]["deliver-product"]["ran"], hist["status"]["deliver-product"]["succeeded"]) \
        == (True, True)
    print(f"{ANNOTATIONS} annotations, {during} of them while the stage was followed")


@pytest.mark.sim(speed=1, scenario={"pod_linger": 120,
                                    "stages": {"deliver-product": {"steps": 3, "duration": 6}}})
def test_a_second_follower_is_refused_naming_the_first(sim):
    os.makedirs(sim.log_dir, exist_ok=True)
    session = Session(sim, "c2", "deliver-product")
    workflow = session.next_workflow()
    driver = follow(sim, "c2", workflow, session.name, "deliver-product")
    try:
        lock = os.path.join(sim.vorl_state_dir, ".follow.lock")
        sim.wait_for(lambda: os.path.exists(lock) and open(lock).read().startswith(f"{driver.pid}\n"),
                     timeout=60)
        # The follower writes its stage history and its stage entry just after taking the
        # claim: let it, so that the listings below only see what the refused runs write.
        activity_file = os.path.join(sim.vorl_state_dir, "activity_dict.yaml")
        sim.wait_for(lambda: os.path.exists(os.path.join(sim.vorl_state_dir, "stage_hist.yaml"))
                     and os.path.exists(activity_file) and workflow in open(activity_file).read(),
                     timeout=60)
        for subcommand in (["run"], ["resume"], ["restart"]):
            before = sorted(os.listdir(sim.vorl_state_dir))
            result = sim.vorl(*subcommand, activity="c2")
            assert result.returncode == 1, (subcommand, result.stderr)
            assert f"Activity c2 is already being followed by vorl process {driver.pid} (" in \
                result.stderr, result.stderr
            assert sorted(os.listdir(sim.vorl_state_dir)) == before, "a refused run wrote files"
        # Runs that start in one second share their log directory, and the
        # end-of-run report repeats the errors of that log: leave the second
        # of the refusals behind.
        time.sleep(1.1)
        # Meant for a second terminal: never refused for the follower.
        for subcommand in (["activity"], ["ls"], ["la"], ["abort"], ["workflow"],
                           ["activity", "paused", "--comment", "from here"]):
            result = sim.vorl(*subcommand, activity="c2")
            assert "already being followed" not in result.stdout + result.stderr, subcommand
        assert driver.poll() is None, "the follower must still be running for this test"
        out, err = driver.communicate(timeout=300)
        assert driver.returncode == 0, err[-3000:]
    finally:
        if driver.poll() is None:
            driver.kill()
    assert session.finish() == 0
    # Once the first has gone, the next follower is no longer refused (it
    # ends at its own validation here).
    result = sim.vorl("run", "-e", "no-such-stage", activity="c2")
    assert result.returncode == 1
    assert "already being followed" not in result.stderr
    comments = [e["comment"] for e in states(sim, "c2").values()]
    assert "from here" in comments
