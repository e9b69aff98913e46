"""Secrets (the Keycloak client secret, the bearer token, the git password) stay out
of every file under the base directory, every console output at --level DEBUG and
every child process's command line, for each subcommand that reads them or starts
kubectl or git: the command lines of all processes are sampled while vorl runs."""

import glob
import os
import re
import subprocess
import threading

import pytest

from conftest import VORL_BIN

TOKEN_SHAPE = re.compile(r"(?<![A-Za-z0-9_-])[A-Za-z0-9_-]{43}(?![A-Za-z0-9_-])")


class CommandLines(threading.Thread):
    """Samples /proc/*/cmdline until stopped: every command line seen, once."""

    def __init__(self):
        super().__init__(daemon=True)
        self.seen = set()
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            for pid in os.listdir("/proc"):
                if pid.isdigit():
                    try:
                        with open(f"/proc/{pid}/cmdline", "rb") as f:
                            line = f.read()
                    except OSError:
                        continue
                    if line:
                        self.seen.add(line.replace(b"\0", b" ").decode(errors="replace"))


def run_watched(sim, args, timeout=120):
    """vorl at --level DEBUG with its command lines and every other process's sampled."""
    watch = CommandLines()
    watch.start()
    cmd = [VORL_BIN, "--level", "DEBUG", "-a", "s1", "-b", sim.base_dir, "-s", sim.vorl_state_dir,
           "--log-dir", sim.log_dir, *args]
    try:
        result = subprocess.run(cmd, env=sim.env, capture_output=True, text=True, timeout=timeout,
                                cwd=sim.root)
        out, err = result.stdout, result.stderr
    except subprocess.TimeoutExpired as expired:  # a long run: what it printed still counts
        out = (expired.stdout or b"").decode(errors="replace")
        err = (expired.stderr or b"").decode(errors="replace")
    finally:
        watch.stop.set()
        watch.join()
    return out, err, watch.seen


# Every subcommand that reads a secret or starts kubectl or git; those not built
# yet end at once and are checked all the same.
SUBCOMMANDS = [
    ["la"],
    ["activity"],
    ["activity", "paused", "--comment", "checked"],
    ["ls"],
    ["workflow"],
    ["run", "-r", "deliver-product"],
    ["resume"],
    ["restart"],
    ["abort"],
]


@pytest.mark.sim(speed=50)
@pytest.mark.parametrize("args", SUBCOMMANDS, ids=lambda a: "-".join(a[:2]))
def test_secrets_reach_no_file_console_or_command_line(sim, args):
    os.makedirs(sim.log_dir, exist_ok=True)
    assert sim.api("POST", "/activities", {"name": "s1", "input_parameters": {}},
                   sim.token())[0] == 201
    os.makedirs(sim.vorl_state_dir, exist_ok=True)
    # A running entry: loading the history asks the cluster (kubectl) for it.
    with open(os.path.join(sim.vorl_state_dir, "activity_dict.yaml"), "w") as f:
        f.write("s1:\n  start: '2026-01-01t10:00:00'\n  states:\n    '2026-01-01t10:00:00':\n"
                "      state: in_progress\n      status: Running\n      workflow_id: s1-wf\n"
                "      session: null\n      comment: null\n      command: null\n      args: {}\n")
    secrets = {
        "client secret": sim.secret_value("default", "admin-client-auth", "client-secret"),
        "git password": sim.secret_value("services", "fenric-user-credentials", "fenric_password"),
        "a bearer token": sim.token(),
    }
    out, err, command_lines = run_watched(sim, args)

    texts = {"stdout": out, "stderr": err}
    for path in glob.glob(os.path.join(sim.base_dir, "**", "*"), recursive=True):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                texts[path] = f.read().decode(errors="replace")
    assert any(p.endswith("install.log") for p in texts)
    for where, text in texts.items():
        for name, value in secrets.items():
            assert value not in text, f"the {name} in {where}"
        # vorl's own token is not known here, but its shape is: the simulated
        # Keycloak hands out 43 URL-safe characters.
        assert not TOKEN_SHAPE.search(text), f"something like a token in {where}"
    # Command lines of every process (other tests' too, so only the values
    # known here are looked for).
    for line in command_lines:
        for name, value in secrets.items():
            assert value not in line, f"the {name} in the command line {line[:200]}"
    if args[0] == "activity":
        # The sampling sees the children it must check.
        assert any("kubectl" in line and "s1-wf" in line for line in command_lines), command_lines
