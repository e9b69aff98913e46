"""Why a step makes no progress: Argo's message of a waiting step, printed once per
change at warning level, and the stall notice of a step that stays quiet, against the
simulator's Pending and silent steps."""

import re

import pytest

from run_helpers import install_log


def run(sim, env=None):
    sim.make_media("a1")
    return sim.vorl("-m", "a1", "run", "-r", "process-media", "pre-install-check",
                    activity="a1", env=env)


PULL = 'ImagePullBackOff: Back-off pulling image "vorl-step:latest"'


@pytest.mark.sim(speed=20, scenario={"faults": {"pending_step": {
    "stage": "pre-install-check", "seconds": 4,
    "message": ["Unschedulable: 0/5 nodes are available: 5 Insufficient memory.", PULL]}}})
def test_message_of_a_pending_step_is_printed_once_per_change(sim):
    result = run(sim)
    assert result.returncode == 0, result.stderr
    messages = re.findall(r"^WARN (\[[^\]]*\]) MESSAGE (\S+): (.*)$", result.stderr, re.M)
    assert [(step, text) for _, step, text in messages] == [
        ("health-check-k8s[0]", "Unschedulable: 0/5 nodes are available: 5 Insufficient memory."),
        ("health-check-k8s[0]", PULL)], result.stderr
    # Under the step's label, as its begin line.
    label = messages[0][0]
    assert re.search(rf"^INFO {re.escape(label)} BEG health-check-k8s\[0\]$", result.stderr,
                     re.M)
    assert sum(line.endswith(f"MESSAGE health-check-k8s[0]: {PULL}")
               for line in install_log(sim)) == 1
    # The step ran once its wait was over.
    assert re.search(r"END health-check-k8s\[0\] \[Succeeded\]", result.stderr)
    assert "QUIET" not in result.stderr


@pytest.mark.sim(speed=20, scenario={"faults": {"silent_step": {
    "stage": "pre-install-check", "seconds": 9}}})
def test_quiet_step_gets_stall_notices_saying_its_streams_are_connected(sim):
    result = run(sim, env={"VORL_TEST_STALL_FIRST_SECONDS": "3",
                           "VORL_TEST_STALL_EVERY_SECONDS": "3"})
    assert result.returncode == 0, result.stderr
    notices = re.findall(r"^INFO \[([^\]]*)\] QUIET (\S+): (.*)$", result.stderr, re.M)
    assert notices, result.stderr
    assert {step for _, step, _ in notices} == {"quiet-step"}
    for _, _, text in notices:
        assert re.fullmatch(r"no log line, message or phase change for 0:00:0\d \(phase Running\); "
                            r"its log streams are connected", text), text
    # The first after three quiet seconds, then every three seconds, not on every poll.
    assert 1 <= len(notices) <= 3, notices
    assert re.search(r"END quiet-step \[Succeeded\]", result.stderr)
