"""`vorl resume` and `vorl restart` against the simulator: resuming at the service after
a failed stage, the refusals, re-attaching to a running workflow after the first vorl was
killed with SIGKILL (also while process-media ran), the retry loop that gives up, and
restart with its comment forms."""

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


def vorl_args(sim, *args):
    return [VORL_BIN, "-a", "a1", "-b", sim.base_dir, "-s", sim.vorl_state_dir,
            "--log-dir", sim.log_dir, "-m", "a1", *args]


def run(sim, *stages, env=None):
    sim.make_media("a1")
    return sim.vorl("-m", "a1", "run", "-r", *stages, activity="a1", env=env)


def history(sim):
    loader = type("Loader", (yaml.SafeLoader,), {})
    loader.add_multi_constructor("!", lambda loader, suffix, node: node.tag)
    with open(os.path.join(sim.vorl_state_dir, "activity_dict.yaml")) as f:
        return yaml.load(f, Loader=loader)["a1"]["states"]


def bodies(sim, kind):
    return [r["body"] for r in sim.requests("gateway")
            if r["method"] == "POST" and r["path"].endswith(f"/activities/a1/history/{kind}")]


def run_killed_in(sim, stage, *stages):
    """Starts `run` of `stages` and kills it with SIGKILL once a step of `stage` began."""
    sim.make_media("a1")
    out_path = os.path.join(sim.root, "first-run.out")
    with open(out_path, "w") as out:
        process = subprocess.Popen(vorl_args(sim, "run", "-r", *stages), env=sim.env,
                                   stdout=out, stderr=subprocess.STDOUT, cwd=sim.root)
    pattern = re.compile(rf"STAGE: {stage} +\] BEG Argo workflow: (\S+)\n(.|\n)*\] BEG ")

    def began():
        with open(out_path) as f:
            return pattern.search(f.read())

    try:
        found = sim.wait_for(began, timeout=180, what=f"a step of {stage}")
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait()
    return found.group(1)


@pytest.mark.sim(speed=4, scenario={"faults": {"fail": [{"stage": "pre-install-check",
                                                         "phase": "Failed", "times": 1}]}})
def test_resume_at_the_service_after_a_failed_stage(sim):
    first = run(sim, "process-media", "pre-install-check", "deliver-product")
    assert first.returncode == 1, first.stderr
    result = sim.vorl("resume", "after", "fix", activity="a1")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Attempting to resume activity a1" in result.stdout + result.stderr
    assert bodies(sim, "resume") == [{"input_parameters": {}, "activity_name": "a1",
                                      "comment": "after fix"}]
    assert "STAGE: deliver-product" in result.stdout + result.stderr
    entries = list(history(sim).values())
    annotations = [e for e in entries if e["status"] == "resume"]
    # Each stage executed is annotated with the comment (status resume).
    assert annotations and all(e["comment"] == "after fix" for e in annotations)
    assert entries[-1]["status"] == "Succeeded"
    # resume adds no waiting_admin entry of its own.
    assert entries[-1]["state"] == "in_progress"


@pytest.mark.sim(speed=8)
def test_resume_refused_after_a_completed_run_warns(sim):
    assert run(sim, "process-media", "pre-install-check").returncode == 0
    result = sim.vorl("resume", activity="a1")
    assert result.returncode == 0
    assert "a1 cannot be resumed because it is either Completed or Aborted." in result.stderr


def test_resume_without_any_workflow_asks_the_service(sim):
    status, _ = sim.api("POST", "/activities", {"name": "a1", "input_parameters": {}})
    assert status == 201
    # Resuming lays out the site variables, which need the activity's media directory.
    result = sim.vorl("resume", activity="a1")
    assert result.returncode == 1
    assert "Could not determine the media_dir." in result.stderr
    assert bodies(sim, "resume") == []

    sim.make_media("a1")
    result = sim.vorl("resume", activity="a1")
    assert result.returncode == 0, result.stdout + result.stderr
    assert len(bodies(sim, "resume")) == 1
    assert "Unable to resume activity: " in result.stderr


@pytest.mark.parametrize("subcommand", ["resume", "restart"])
def test_unknown_activity(sim, subcommand):
    result = sim.vorl(subcommand, activity="a1")
    assert result.returncode == 0
    assert "Activity a1 does not exist." in result.stderr
    assert bodies(sim, subcommand) == []


@pytest.mark.sim(speed=1, scenario={"step_duration": 3.0, "transition": 1.0,
                                    "stages": {"process-media": {"duration": 0.5}}})
def test_reattach_after_kill_follows_the_session_to_its_end(sim):
    workflow = run_killed_in(sim, "pre-install-check", "process-media", "pre-install-check",
                             "deliver-product")
    before = history(sim)
    result = sim.vorl("resume", activity="a1")
    assert result.returncode == 0, result.stdout + result.stderr
    # The running workflow's steps are printed, then the session is followed on.
    assert re.search(r"\] (BEG|END) health-check", result.stderr), result.stderr
    assert "STAGE: deliver-product" in result.stdout + result.stderr
    assert bodies(sim, "resume") == [] and len(bodies(sim, "run")) == 2
    after = history(sim)
    assert set(before) <= set(after)
    assert any(e["workflow_id"] == workflow for e in after.values())
    stages_done = [e["comment"] for e in after.values() if e["status"] == "Succeeded"]
    assert "Run deliver-product" in stages_done


@pytest.mark.sim(speed=1, scenario={"step_duration": 3.0, "transition": 1.0})
def test_reattach_to_process_media_submits_the_remaining_stages(sim):
    run_killed_in(sim, "process-media", "process-media", "pre-install-check")
    result = sim.vorl("resume", activity="a1")
    assert result.returncode == 0, result.stdout + result.stderr
    runs = [body["input_parameters"]["stages"] for body in bodies(sim, "run")]
    assert runs == [["process-media"], ["pre-install-check"]]
    # The activity stages file stays as the first run wrote it.
    with open(os.path.join(sim.vorl_state_dir, "a1_stages.yaml")) as f:
        assert yaml.safe_load(f) == ["process-media", "pre-install-check"]
    assert "STAGE: pre-install-check" in result.stdout + result.stderr


@pytest.mark.sim(speed=1, scenario={"step_duration": 3.0, "transition": 1.0,
                                    "stages": {"process-media": {"duration": 0.5}},
                                    "faults": {"fail": [{"stage": "deliver-product",
                                                         "phase": "Failed", "times": 0}]}})
def test_reattach_retries_then_gives_up(sim):
    run_killed_in(sim, "pre-install-check", "process-media", "pre-install-check",
                  "deliver-product", "deploy-product")
    result = sim.vorl("resume", activity="a1")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr.count("Giving up on executing stages.") == 1
    assert "STAGE: deliver-product" in result.stdout + result.stderr
    # Three remaining stages make three attempts: the first ends at the failed stage, the
    # two later ones find the session ended in debug; then the loop gives up.
    newest = sorted(d for d in os.listdir(sim.log_dir) if d.isdigit())[-1]
    with open(os.path.join(sim.log_dir, newest, "install.log")) as f:
        log = f.read()
    attempts = re.findall(r"Aborting install after|No more workflows found for session|"
                          r"Giving up on executing stages\.", log)
    assert attempts == ["Aborting install after"] + ["No more workflows found for session"] * 2 \
        + ["Giving up on executing stages."], attempts


# Slow enough that the restarted session still runs once the site variables are laid out
# (a clone of the recipe repository).
@pytest.mark.sim(speed=2)
def test_restart_follows_the_new_session(sim, tmp_path):
    assert run(sim, "process-media", "pre-install-check").returncode == 0
    result = sim.vorl("restart", "-f", "once", "more", activity="a1")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Attempting to restart activity a1" in result.stdout + result.stderr
    assert bodies(sim, "restart") == [{"input_parameters": {}, "comment": "once more",
                                       "activity_name": "a1", "force": True}]
    # The service restarts the last session's stages.
    assert "STAGE: pre-install-check" in result.stdout + result.stderr

    # A comment from the input file is one text, sent unchanged.
    with open(os.path.join(sim.root, "in.yaml"), "w") as f:
        f.write("restart:\n    comment: 'one  text, as written'\n")
    result = sim.vorl("-i", "in.yaml", "restart", activity="a1")
    assert result.returncode == 0, result.stdout + result.stderr
    assert bodies(sim, "restart")[-1] == {"input_parameters": {}, "comment": "one  text, as written",
                                          "activity_name": "a1", "force": False}


def test_restart_refused_is_an_error(sim):
    status, _ = sim.api("POST", "/activities", {"name": "a1", "input_parameters": {}})
    assert status == 201
    result = sim.vorl("restart", activity="a1")
    assert result.returncode == 1
    assert "Unable to restart activity a1: " in result.stderr


def session_vars(sim):
    with open(os.path.join(sim.vorl_state_dir, "session_vars.yaml"), "rb") as f:
        return f.read()


@pytest.mark.parametrize("again", ["resume", "restart"])
@pytest.mark.sim(speed=4, scenario={"faults": {"fail": [{"stage": "update-kesh-config",
                                                         "times": 2}]}})
def test_resume_and_restart_render_with_the_runs_inputs(sim, tmp_path, again):
    site = tmp_path / "site.yaml"
    site.write_text("kestrel:\n  working_branch: site-branch\n")
    other = tmp_path / "other.yaml"
    other.write_text("kestrel:\n  working_branch: other-branch\n")
    sim.make_media("a1")
    first = sim.vorl("-m", "a1", "run", "-r", "process-media", "update-fenric-config",
                     "update-kesh-config", "-bpcd", sim.make_bootprep_config(), "-sv", site,
                     activity="a1")
    assert first.returncode == 1, first.stderr[-3000:]
    rendered = session_vars(sim)
    assert b"working_branch: site-branch" in rendered
    with open(os.path.join(sim.vorl_state_dir, "site_inputs.yaml")) as f:
        recorded = yaml.safe_load(f)
    bpcd = os.path.join(sim.root, "bootprep-config")
    assert recorded == {
        "recipe_vars": os.path.join(bpcd, "product_vars.yaml"),
        "site_vars": str(site),
        "bootprep_config_dir": bpcd,
        "bootprep_config_managed": os.path.join(bpcd, "bootprep",
                                                "compute-and-wopa-bootprep.yaml"),
        "bootprep_config_management": os.path.join(bpcd, "bootprep", "management-bootprep.yaml"),
        "mask_recipe_prods": None}
    os.remove(os.path.join(sim.vorl_state_dir, "session_vars.yaml"))

    # The stage fails once more, after session_vars.yaml was rendered again.
    result = sim.vorl(again, activity="a1")
    assert result.returncode == 1, result.stderr[-3000:]
    assert session_vars(sim) == rendered
    assert "pulled from" not in result.stderr
    assert (f"INFO Using --site-vars {site} as recorded by the run in "
            f"{sim.vorl_state_dir}/site_inputs.yaml") in result.stderr
    assert f"INFO Using --recipe-vars {bpcd}/product_vars.yaml as recorded" in result.stderr

    # Given anew, an input replaces the recorded one; the others stay.
    result = sim.vorl(again, "-sv", other, activity="a1")
    assert result.returncode == 0, result.stderr[-3000:]
    assert session_vars(sim) == rendered.replace(b"site-branch", b"other-branch")
    assert f"INFO Using --site-vars {other} as given to this command" in result.stderr

    # A recorded file that is gone is a problem named before anything is sent.
    site.unlink()
    before = len(sim.requests("gateway"))
    result = sim.vorl(again, activity="a1")
    assert result.returncode == 1
    assert (f"ERR  \t1: --site-vars {site} of the run (recorded in {sim.vorl_state_dir}/"
            "site_inputs.yaml) no longer exists; give it again with --site-vars"
            in result.stderr.splitlines())
    assert not [r for r in sim.requests("gateway")[before:]
                if r["method"] == "POST" and r["path"].startswith("/apis/")]
