"""The Ctrl-C menu of a running `vorl run`, in a real pseudo-terminal against the
simulator: each answer, the abort request as the service received it, later interrupts
repeating the answer, the disconnect that leaves the run going and no follower behind."""

import os
import sys
import time

import pytest
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conftest import VORL_BIN  # noqa: E402
from pty_helpers import Terminal  # noqa: E402

MENU = """\
Would you like to abort this run?
    Enter Y, y, or yes to abort after the current stage completes.
    Enter F, f, or force to abort the current stage immediately.
    Enter D, d, or disconnect to exit the VORL CLI.  The install will continue in the \
background, however no logs will be collected.

    Enter <return> to resume monitoring.
    NOTE: The VORL CLI will remain connected until Argo completes the abort process.  Use \
the disconnect option to exit the VORL CLI immediately.
    NOTE: All logging will be suspended when disconnected.
"""

# Slow enough that a stage is still running when the menu is answered.
SLOW = {"step_duration": 4.0, "transition": 1.0,
        "stages": {"process-media": {"duration": 0.5}}}


def start_run(sim, *stages, interrupt_in=None, options=()):
    """`run` of process-media and `stages`, ready to be interrupted once a step of
    `interrupt_in` (the first of `stages` by default) has begun (its followers are
    running)."""
    sim.make_media("a1")
    argv = [VORL_BIN, "-a", "a1", "-b", sim.base_dir, "-s", sim.vorl_state_dir,
            "--log-dir", sim.log_dir, "-m", "a1", "run", *options, "-r", "process-media", *stages]
    term = Terminal(argv, {**sim.env, "COLUMNS": "200"}, sim.root)
    stage = term.expect(rf"STAGE: {interrupt_in or stages[0]} +\] BEG Argo workflow: ",
                        timeout=180)
    term.expect(r"\] BEG ", start=stage.end(), timeout=60)
    # History entries are keyed by the second: an abort entry in the second the
    # stage entry was made would amend that entry instead.
    time.sleep(1.2)
    return term


def open_menu(term):
    mark = len(term.output)
    term.ctrl_c()
    term.expect(r"NOTE: All logging will be suspended when disconnected\.\n", start=mark)
    assert MENU in term.output[mark:]
    return mark


def abort_bodies(sim):
    return [r["body"] for r in sim.requests("gateway")
            if r["method"] == "POST" and r["path"].endswith("/activities/a1/history/abort")]


def session_state(sim):
    status, activity = sim.api("GET", "/activities/a1")
    status, session = sim.api("GET", f"/activities/a1/sessions/{activity['sessions'][-1]}")
    return session["current_state"]


def history(sim):
    loader = type("Loader", (yaml.SafeLoader,), {})
    loader.add_multi_constructor("!", lambda loader, suffix, node: node.tag)
    with open(os.path.join(sim.vorl_state_dir, "activity_dict.yaml")) as f:
        return yaml.load(f, Loader=loader)["a1"]["states"]


@pytest.mark.sim(speed=1, scenario={**SLOW, "faults": {"abort_delay": 2}})
def test_yes_aborts_after_the_stage_and_follows_the_run_to_its_end(sim):
    term = start_run(sim, "pre-install-check", "deliver-product")
    try:
        mark = open_menu(term)
        term.send("y\n")
        answered = term.expect(r"Aborting after the current stage completes\.\n", start=mark)
        # A Ctrl-C while the abort request waits for its answer neither cuts the
        # request short nor opens the menu: the answer is repeated afterwards.
        time.sleep(0.5)
        term.ctrl_c()
        aborted = term.expect(r"Aborted activity a1", start=answered.end())
        term.expect(r"Aborting after the current stage completes\.\n", start=aborted.end())
        assert "Unable to abort" not in term.output
        # A later interrupt only repeats the answer.
        mark = len(term.output)
        term.ctrl_c()
        term.expect(r"Aborting after the current stage completes\.\n", start=mark)
        status = term.wait()
    finally:
        term.kill()
    assert abort_bodies(sim) == [{"input_parameters": {}, "name": "a1", "comment": "",
                                  "force": False}]
    assert "Would you like to abort" not in term.output[mark:]
    # Followed until the service ended the session after the current stage.
    assert session_state(sim) == "aborted"
    assert status == 0, term.output[-3000:]
    assert "STAGE: deliver-product" not in term.output
    statuses = [entry["status"] for entry in history(sim).values()]
    assert "abort" in statuses


@pytest.mark.sim(speed=1, scenario=SLOW)
def test_force_aborts_at_once_and_prints_its_text_only_later(sim):
    term = start_run(sim, "pre-install-check", "deliver-product")
    try:
        mark = open_menu(term)
        term.send("F\n")
        term.expect(r"Bye!\n", start=mark)
        assert "Forcing an immediate abort." not in term.output[mark:]
        mark = len(term.output)
        term.ctrl_c()
        term.expect(r"Forcing an immediate abort\.\n", start=mark)
        term.wait()
    finally:
        term.kill()
    assert abort_bodies(sim) == [{"input_parameters": {}, "name": "a1", "comment": "",
                                  "force": True}]
    assert session_state(sim) == "aborted"
    # Followed until the aborted workflow ended: its end line was printed.
    assert "END Argo workflow" in term.output or "[Failed]" in term.output, term.output[-3000:]


@pytest.mark.sim(speed=1, scenario=SLOW)
def test_disconnect_leaves_the_run_going(sim):
    term = start_run(sim, "pre-install-check", "deliver-product")
    try:
        mark = open_menu(term)
        term.send("d\n")
        term.expect(r"Bye!\n", start=mark)
        # The followers were stopped and joined before the goodbye.
        try:
            tasks = os.listdir(f"/proc/{term.pid}/task")
        except FileNotFoundError:
            tasks = None
        status = term.wait()
    finally:
        term.kill()
    after = term.output[mark:]
    assert "Attempting to exit the CLI cleanly.\n" in after
    assert "Use `vorl -a a1 resume` to re-connect\n" in after
    assert status == 0
    if tasks is not None:
        assert len(tasks) == 1, tasks
    assert abort_bodies(sim) == []
    assert session_state(sim) in ("in_progress", "transitioning")
    # The activity file is whole.
    assert any(entry["state"] == "in_progress" for entry in history(sim).values())


@pytest.mark.sim(speed=1, scenario=SLOW)
def test_disconnect_ends_with_the_report_of_the_run_so_far(sim):
    # The configuration stage before the interrupted one announced what it created.
    term = start_run(sim, "update-kesh-config", "prepare-images", interrupt_in="prepare-images",
                     options=("-bpcd", sim.make_bootprep_config()))
    try:
        mark = open_menu(term)
        term.send("d\n")
        bye = term.expect(r"Bye!\n", start=mark)
        status = term.wait()
    finally:
        term.kill()
    assert status == 0
    report = term.output[bye.end():]
    assert "\nArtifacts created:\n" in report, report
    assert "Successfully created KESH configuration kestrel-config-1.11.0" in report
    assert "Error Summary:" not in report


@pytest.mark.sim(speed=1, scenario=SLOW)
def test_other_answers_continue(sim):
    term = start_run(sim, "pre-install-check")
    try:
        for answer in (" y\n", "\n", "nope\n"):
            mark = open_menu(term)
            if answer == " y\n":
                # The log followers go on writing while the menu waits.
                menu_end = len(term.output)
                term.expect(r"\]       \S", start=menu_end, timeout=10)
            term.send(answer)
            term.expect(r"Continuing\.\.\.\n", start=mark)
        status = term.wait()
    finally:
        term.kill()
    assert status == 0, term.output[-3000:]
    assert abort_bodies(sim) == []
    assert session_state(sim) == "completed"
