"""The status line of a followed run: drawn at the bottom of a real pseudo-terminal with
the stage, its steps and times and the usual duration, cut to the terminal's width,
cleared before the Ctrl-C menu and at exit; never in a pipe or in install.log, and off
with --no-status or the input file."""

import fcntl
import os
import re
import struct
import sys
import termios

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conftest import VORL_BIN  # noqa: E402
from pty_helpers import Terminal  # noqa: E402
from run_helpers import install_log  # noqa: E402

ERASE = "\r\x1b[K"
# A drawing of the status line: the erase sequence, then the line, which ends without a
# line feed (the cursor stays at its end until the next erase).
DRAWN = re.compile(re.escape(ERASE) + r"([^\r\n\x1b]+)(?=" + re.escape(ERASE) + r"|$)")

SLOW = {"step_duration": 4.0, "transition": 1.0,
        "stages": {"process-media": {"duration": 0.5}}}


def history_of_another_activity(sim, stage, duration):
    """A finished run of `stage` by the activity `other`, kept beside this one."""
    state = os.path.join(sim.root, "other", "state")
    os.makedirs(state)
    with open(os.path.join(state, "stage_hist.yaml"), "w") as f:
        f.write(f"status:\n  {stage}:\n    ran: true\n    succeeded: true\n"
                f"    duration: '{duration}'\nsummary: {{}}\n")


def run_argv(sim, *options, stages=("pre-install-check",)):
    sim.make_media("a1")
    return [VORL_BIN, "-a", "a1", "-b", sim.base_dir, "-s", sim.vorl_state_dir,
            "--log-dir", sim.log_dir, "-m", "a1", *options, "run", "-r", "process-media",
            *stages]


def in_terminal(sim, argv, columns=200):
    term = Terminal(argv, {**sim.env, "TERM": "xterm"}, sim.root)
    fcntl.ioctl(term.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    return term


def drawings(output):
    # The terminal echoes a typed Ctrl-C as "^C" where the cursor stands.
    return [m.group(1).removesuffix("^C") for m in DRAWN.finditer(output)]


@pytest.mark.sim(speed=1, scenario=SLOW)
def test_status_line_shows_the_stage_and_is_cleared_before_the_menu_and_at_exit(sim):
    history_of_another_activity(sim, "pre-install-check", "0:12:03")
    term = in_terminal(sim, run_argv(sim))
    try:
        stage = term.expect(r"STAGE: pre-install-check +\] BEG Argo workflow: ", timeout=180)
        drawn = term.expect(r"a1 \| stage 2/2 pre-install-check \| steps \d+/\d+", start=stage.end())
        term.expect(r"\] BEG ", start=drawn.end())
        # A second drawing a second later: the times move on.
        term.expect(re.escape(ERASE) + r"a1 \| stage 2/2", start=drawn.end() + 1, timeout=10)
        mark = len(term.output)
        term.ctrl_c()
        menu = term.expect(r"Would you like to abort this run\?", start=mark)
        term.expect(r"NOTE: All logging will be suspended when disconnected\.\n", start=mark)
        term.send("\n")
        answered = term.expect(r"Continuing\.\.\.\n", start=menu.end())
        status = term.wait()
    finally:
        term.kill()
    assert status == 0, term.output[-3000:]
    # The last drawing before the menu was erased before it.
    last_drawn = term.output.rfind("a1 | stage", 0, menu.start())
    assert last_drawn != -1
    assert term.output.rfind(ERASE, 0, menu.start()) > last_drawn
    # Nothing was drawn while the menu waited for its answer, although the step
    # followers went on writing.
    assert "a1 | stage" not in term.output[menu.start():answered.end()]

    lines = drawings(term.output)
    assert lines, term.output[-3000:]
    stage_lines = [line for line in lines if "pre-install-check" in line]
    assert stage_lines
    for line in stage_lines:
        assert re.fullmatch(r"a1 \| stage 2/2 pre-install-check \| steps \d+/\d+(, \d+ running)?"
                            r" \| stage \d:\d\d:\d\d, usually 0:12:03 \| install \d:\d\d:\d\d",
                            line), line
    # process-media has no estimate: none is shown.
    assert any(re.fullmatch(r"a1 \| stage 1/2 process-media \| steps \d+/\d+(, \d+ running)?"
                            r" \| stage \d:\d\d:\d\d \| install \d:\d\d:\d\d", line)
               for line in lines), lines
    # Cleared at exit: the last drawing is erased and nothing is drawn after it.
    last = term.output.rfind("a1 | stage")
    assert ERASE in term.output[last:]
    assert term.output.rstrip("\n").find("a1 | stage", last + 1) == -1
    # The log file never holds it.
    log = "\n".join(install_log(sim))
    assert "\x1b[K" not in log and "| stage" not in log


@pytest.mark.sim(speed=20)
def test_status_line_is_cut_to_a_narrow_terminal(sim):
    term = in_terminal(sim, run_argv(sim), columns=30)
    try:
        term.expect(r"STAGE: pre-install-check", timeout=180)
        status = term.wait()
    finally:
        term.kill()
    assert status == 0, term.output[-3000:]
    lines = drawings(term.output)
    assert lines
    # Cut to one column less than the terminal, never wrapped onto a second line.
    assert all(len(line) <= 29 for line in lines), lines
    assert "a1 | stage 2/2 pre-install-ch" in lines


@pytest.mark.sim(speed=20)
def test_no_status_line_in_a_pipe(sim):
    sim.make_media("a1")
    result = sim.vorl("-m", "a1", "run", "-r", "process-media", "pre-install-check",
                      activity="a1")
    assert result.returncode == 0, result.stderr
    assert "STAGE: pre-install-check" in result.stderr
    assert "\x1b[K" not in result.stderr and "\x1b[K" not in result.stdout
    assert "| stage" not in result.stderr


@pytest.mark.sim(speed=20)
@pytest.mark.parametrize("how", ["option", "input file"])
def test_no_status_turns_it_off_in_a_terminal(sim, how):
    if how == "option":
        argv = run_argv(sim, "--no-status")
    else:
        with open(os.path.join(sim.root, "in.yaml"), "w") as f:
            f.write("global:\n  no_status: true\n")
        argv = run_argv(sim, "-i", "in.yaml")
    term = in_terminal(sim, argv)
    try:
        term.expect(r"STAGE: pre-install-check +\] END ", timeout=180)
        status = term.wait()
    finally:
        term.kill()
    assert status == 0, term.output[-3000:]
    assert "\x1b[K" not in term.output
