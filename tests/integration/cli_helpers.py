"""Running the built vorl for the command-line tests: a clean environment, a
fixed terminal width, a kubectl that finds no cluster, and every directory
under the test's own temporary directory."""

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

VORL_BIN = os.environ.get("VORL_BIN", "vorl")


@dataclass
class Result:
    returncode: int
    stdout: str
    stderr: str


def clean_env(tmp_path: Path, **extra: str) -> dict:
    env = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith("VORL_") and key not in ("DOVRA_FORMAT", "COLUMNS")
    }
    env["VORL_BIN"] = VORL_BIN
    env["COLUMNS"] = "80"
    # kubectl must fail at once instead of looking for a cluster.
    env["KUBECONFIG"] = str(tmp_path / "no-such-kubeconfig")
    env["HOME"] = str(tmp_path)
    env.update(extra)
    return env


def run_vorl(tmp_path: Path, *args: str, env: dict | None = None, **extra_env: str) -> Result:
    env = env if env is not None else clean_env(tmp_path, **extra_env)
    process = subprocess.run(
        [VORL_BIN, *args],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        errors="replace",
        timeout=120,
    )
    return Result(process.returncode, process.stdout, process.stderr)


def install_log(log_dir: Path) -> str:
    """The install log of the single run that wrote into log_dir."""
    runs = [p for p in log_dir.iterdir() if p.is_dir()]
    assert len(runs) == 1, runs
    return (runs[0] / "install.log").read_text()
