"""Whole runs of `vorl run` on the simulator: all eleven stages succeed; a failing stage
stops the run; a stage fails while the session goes on. Each ends with the install
summary between two lines of dashes and the end-of-run report drawn from install.log."""

import glob
import os
import sys

import pytest
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_helpers import column, install_log, run_dirs  # noqa: E402

STAGES = ["process-media", "pre-install-check", "deliver-product", "update-fenric-config",
          "update-kesh-config", "prepare-images", "management-nodes-rollout", "deploy-product",
          "post-install-service-check", "managed-nodes-rollout", "post-install-check"]
DASHES = "----------------"


class Loader(yaml.SafeLoader):
    """Reads the activity file: the handler tag of `func` reads as its tag text."""


Loader.add_multi_constructor("!", lambda loader, suffix, node: node.tag)


def last_state(sim, activity):
    with open(os.path.join(sim.vorl_state_dir, "activity_dict.yaml")) as f:
        states = yaml.load(f, Loader=Loader)[activity]["states"]
    return states[sorted(states)[-1]]


def stage_hist(sim):
    with open(os.path.join(sim.vorl_state_dir, "stage_hist.yaml")) as f:
        return yaml.safe_load(f)["status"]


def summary_block(stdout):
    lines = stdout.split("\n")
    first = lines.index(DASHES)
    last = lines.index(DASHES, first + 1)
    return lines[first + 1:last]


# A cluster slow enough that every stage is seen running.
@pytest.mark.sim(speed=2)
def test_full_run_succeeds(sim):
    sim.make_media("full")
    result = sim.vorl("-m", "full", "run", "-bpcd", sim.make_bootprep_config(), activity="full")
    assert result.returncode == 0, result.stderr
    for stage in STAGES:
        assert f"{column('STAGE: ' + stage)} END Succeeded in " in result.stderr, stage
    assert all(entry["succeeded"] is True for entry in stage_hist(sim).values())
    assert last_state(sim, "full")["state"] == "waiting_admin"
    summary = summary_block(result.stdout)
    assert summary[0] == "Install Summary"
    assert "activity: full" in summary
    # The report: the artifacts the pods announced, and no errors.
    assert "\nArtifacts created:\n" in result.stdout
    assert "Successfully created KESH configuration kestrel-config-1.11.0" in result.stdout
    assert "Creation of image mirel-compute-x86 (id 3f9c) started" in result.stdout
    assert "Error Summary:" not in result.stdout
    # A session file per workflow, one log file per pod container.
    assert len(os.listdir(os.path.join(sim.vorl_state_dir, "sessions"))) == len(STAGES)
    pod_logs = glob.glob(os.path.join(run_dirs(sim)[-1], "argo_logs", "*-main.txt"))
    assert len(pod_logs) >= len(STAGES)
    assert os.path.isfile(os.path.join(run_dirs(sim)[-1], "curr_stages.yaml"))
    log = install_log(sim)
    assert log[-1].startswith("INFO " + f"[ACTIVITY: {'full':<47}] END Completed in ")

    listing = sim.vorl("list-stages", activity="full")
    assert listing.returncode == 0
    assert listing.stdout.count("Succeeded") >= len(STAGES)


@pytest.mark.sim(speed=4, scenario={"faults": {"fail": [{"stage": "deliver-product"}]}})
def test_failing_stage_stops_the_run(sim):
    sim.make_media("bad")
    result = sim.vorl("-m", "bad", "run", "-r", "process-media", "pre-install-check",
                      "deliver-product", "deploy-product", activity="bad")
    assert result.returncode == 1
    assert f"{column('STAGE: deliver-product')} END Failed in " in result.stderr
    assert column("STAGE: deploy-product") not in result.stderr
    assert stage_hist(sim)["deliver-product"]["succeeded"] == "Paused"
    assert last_state(sim, "bad")["state"] == "debug"
    assert "\nInstall Summary\n" in "\n" + result.stdout
    # The end-of-run report lists the failed step once.
    report = result.stdout.split("\nError Summary:\n", 1)[1]
    failed = [line for line in report.split("\n") if "[Failed]" in line]
    assert failed and len(failed) == len(set(failed))
    assert "END [0] [Failed]" not in report


@pytest.mark.sim(speed=4, scenario={"continue_after_failure": True,
                                    "faults": {"fail": [{"stage": "pre-install-check"}]}})
def test_stage_fails_while_the_session_goes_on(sim):
    sim.make_media("cont")
    result = sim.vorl("-l", "DEBUG", "-m", "cont", "run", "-r", "process-media",
                      "pre-install-check", "deliver-product", activity="cont")
    # The session goes on to its next workflow, then ends in debug: status 1.
    assert result.returncode == 1
    assert ("WARN The pre-install-check stage failed, but argo must run to the completion of "
            "the stage.") in result.stderr
    assert f"{column('STAGE: deliver-product')} END Succeeded in " in result.stderr
    session = [line for line in result.stderr.split("\n") if "No more workflows found" in line]
    assert len(session) == 2  # both sessions ended; the second in debug
    assert "Error Summary:" in result.stdout
