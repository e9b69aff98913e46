"""What a long upgrade meets besides the cluster: SIGTERM, a closed terminal (SIGHUP),
a console that goes away under `vorl run | tee`, a full log disk, writers killed
halfway through a state file, damaged files and overlong names."""

import glob
import os
import signal
import subprocess
import sys
import time

import pytest
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conftest import VORL_BIN  # noqa: E402
from pty_helpers import Terminal  # noqa: E402
from run_helpers import column, install_log, run_dirs  # noqa: E402

# Slow enough that a stage is still running when the signal comes.
SLOW = {"step_duration": 4.0, "transition": 1.0, "stages": {"process-media": {"duration": 0.5}}}
HINT = "Use `vorl -a a1 resume` to re-connect"


def run_argv(sim, activity, *stages, log_dir=None):
    return [VORL_BIN, "-a", activity, "-b", sim.base_dir, "-s", sim.vorl_state_dir,
            "--log-dir", log_dir or sim.log_dir, "-m", activity, "run", "-r", *stages]


def start_in_terminal(sim, stage="pre-install-check"):
    sim.make_media("a1")
    term = Terminal(run_argv(sim, "a1", "process-media", stage, "deliver-product"),
                    {**sim.env, "COLUMNS": "200"}, sim.root)
    begun = term.expect(rf"STAGE: {stage} +\] BEG Argo workflow: ", timeout=180)
    term.expect(r"\]       \S", start=begun.end(), timeout=60)  # a follower is writing
    return term


def pod_files(sim):
    return sorted(glob.glob(os.path.join(run_dirs(sim)[-1], "argo_logs", "*.txt")))


def assert_pod_files_whole(sim):
    files = pod_files(sim)
    assert files
    written = 0
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        assert data == b"" or data.endswith(b"\n"), f"{path} ends mid-line: {data[-80:]!r}"
        written += len(data)
    assert written > 0


def wait_for_exit(pid, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.1)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise AssertionError(f"still running after {timeout} s")


@pytest.mark.sim(speed=1, scenario=SLOW)
def test_sigterm_disconnects_with_report_and_hint(sim):
    term = start_in_terminal(sim)
    try:
        mark = len(term.output)
        os.kill(term.pid, signal.SIGTERM)
        status = term.wait()
    finally:
        term.kill()
    assert status == 128 + signal.SIGTERM
    after = term.output[mark:]
    assert "ERR  Received SIGTERM: disconnecting." in after, after
    assert HINT in after
    # The end-of-run report ran and names why following stopped.
    assert "Error Summary:" in after and "   Received SIGTERM: disconnecting." in after, after
    log = install_log(sim)
    assert any(l.startswith("ERR  Received SIGTERM") for l in log)
    assert any(l.endswith(HINT) for l in log)
    assert_pod_files_whole(sim)
    # The run goes on in the cluster; nothing was asked of the service.
    assert not [r for r in sim.requests("gateway") if r["path"].endswith("/history/abort")]


@pytest.mark.sim(speed=1, scenario=SLOW)
def test_closed_terminal_disconnects_into_the_log(sim):
    term = start_in_terminal(sim)
    try:
        os.close(term.fd)  # the SSH session drops: the terminal hangs up
        status = wait_for_exit(term.pid)
        term.status = status
    finally:
        term.kill()
    assert status == 128 + signal.SIGHUP
    log = install_log(sim)
    assert any(l.startswith("ERR  Received SIGHUP: disconnecting.") for l in log), log[-20:]
    assert any(l.endswith(HINT) for l in log)
    assert_pod_files_whole(sim)


@pytest.mark.sim(speed=2)
def test_ctrl_c_to_a_tee_pipeline_leaves_the_run_followed(sim, tmp_path):
    # `vorl run 2>&1 | tee run.log`: Ctrl-C reaches the whole pipeline and ends tee.
    sim.make_media("t1")
    tee = subprocess.Popen(["tee", str(tmp_path / "run.log")], stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, process_group=0)
    # Standard input stays open and silent, as a terminal nobody types at.
    vorl = subprocess.Popen(run_argv(sim, "t1", "process-media", "pre-install-check", "deliver-product"),
                            env=sim.env, cwd=sim.root, stdin=subprocess.PIPE, stdout=tee.stdin,
                            stderr=subprocess.STDOUT, process_group=tee.pid)
    tee.stdin.close()
    try:
        begun = column("STAGE: pre-install-check") + " BEG"
        sim.wait_for(lambda: os.path.exists(tmp_path / "run.log") and
                     begun in (tmp_path / "run.log").read_text(), timeout=180, what="a stage")
        os.killpg(tee.pid, signal.SIGINT)
        tee.wait(timeout=30)
        status = vorl.wait(timeout=300)
    finally:
        for p in (vorl, tee):
            if p.poll() is None:
                p.kill()
                p.wait()
    assert status in (0, 1), status  # 1: what was printed did not all reach standard output
    log = install_log(sim)
    gone = [l for l in log if "The console is gone" in l]
    assert len(gone) == 1, gone
    assert "Broken pipe" in gone[0]
    for stage in ("process-media", "pre-install-check", "deliver-product"):
        assert any(column(f"STAGE: {stage}") + " END Succeeded" in l for l in log), stage
    with open(os.path.join(sim.vorl_state_dir, "stage_hist.yaml")) as f:
        assert yaml.safe_load(f)["status"]["deliver-product"]["succeeded"] is True


@pytest.fixture
def small_tmpfs(tmp_path):
    mount_point = tmp_path / "logs"
    mount_point.mkdir()
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount_point)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {result.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)])


@pytest.mark.sim(speed=2, scenario={"log_lines": 40})
def test_full_log_disk_is_said_at_once_and_following_goes_on(sim, small_tmpfs):
    sim.make_media("d1")
    process = subprocess.Popen(
        run_argv(sim, "d1", "process-media", "pre-install-check", "deliver-product",
                 log_dir=str(small_tmpfs)),
        env=sim.env, cwd=sim.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        err_lines = []
        # Wait for a stage's pod lines, then fill the disk.
        while True:
            line = process.stderr.readline()
            assert line, "the run ended early:\n" + "".join(err_lines[-40:])
            err_lines.append(line)
            if column("STAGE: pre-install-check") + " BEG" in line:
                break
        with open(small_tmpfs / "filler", "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        filled = time.monotonic()
        said = None
        for line in process.stderr:
            err_lines.append(line)
            if said is None and line.startswith("ERR  Unable to write"):
                said = time.monotonic() - filled
        process.wait(timeout=300)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    text = "".join(err_lines)
    assert said is not None, text[-4000:]
    # At once: with the next log line, not at the next state write.
    assert said < 5, said
    assert "No space left on device" in text
    failures = [l for l in err_lines if l.startswith("ERR  Unable to write to ")
                and l.rstrip().endswith("install.log: No space left on device.  Following goes on; "
                                        "what cannot be written is lost.")]
    assert len(failures) == 1, failures
    assert process.returncode == 0, text[-4000:]
    assert column("STAGE: deliver-product") + " END Succeeded" in text


def test_overlong_activity_name_is_refused_before_any_request(sim):
    name = "a" * 200
    sim.make_media(name)
    result = sim.vorl("-m", name, "run", "-r", "process-media", activity=name)
    assert result.returncode == 1
    assert (f"Activity {name} invalid. Names must be at most 63 characters long; this one has "
            "200") in result.stderr
    assert not [r for r in sim.requests("gateway") if r["path"].startswith("/apis/")]
    # 63 characters are fine.
    assert sim.vorl("list-stages", activity="b" * 63).returncode == 0


def plant_stale_temporaries(directory, only=None):
    """Temporaries that a writer killed halfway left beside every file of `directory`
    (or those named in `only`)."""
    dead = subprocess.Popen(["true"])
    dead.wait()
    planted = []
    for name in os.listdir(directory):
        if name.startswith(".") or not os.path.isfile(os.path.join(directory, name)):
            continue
        if only is not None and name not in only:
            continue
        for pid in (dead.pid, os.getppid()):  # os.getppid(): a process id reused since
            path = os.path.join(directory, f".{name}.tmp{pid}-0")
            with open(path, "w") as f:
                f.write("half")
            os.utime(path, (1_000_000_000, 1_000_000_000))
            planted.append(path)
    return planted


@pytest.mark.sim(speed=4)
def test_the_next_write_of_each_state_file_clears_what_killed_writers_left(sim):
    sim.make_media("k1")
    stages = ["process-media", "pre-install-check"]
    assert sim.vorl("-m", "k1", "run", "-r", *stages, activity="k1").returncode == 0
    sessions = os.path.join(sim.vorl_state_dir, "sessions")
    media = os.path.join(sim.media_base, "k1")
    # The git helper script is no state file: written only when the recipe is fetched.
    state_files = [n for n in os.listdir(sim.vorl_state_dir) if n != "askpass.sh"]
    planted = (plant_stale_temporaries(sim.vorl_state_dir, only=state_files)
               + plant_stale_temporaries(sessions)
               + plant_stale_temporaries(media, only=["session_vars.yaml"]))
    names = {os.path.basename(p).split(".tmp")[0] for p in planted}
    for expected in (".activity_dict.yaml", ".stage_hist.yaml", ".k1_stages.yaml",
                     ".session_vars.yaml", ".media_versions.yaml"):
        assert expected in names, names
    result = sim.vorl("-m", "k1", "run", "-r", *stages, activity="k1")
    assert result.returncode == 0, result.stderr[-3000:]
    left = [p for p in planted if os.path.exists(p)]
    assert left == [], left


@pytest.mark.sim(speed=1, scenario=SLOW)
def test_stage_history_damaged_mid_run_is_kept_as_a_numbered_copy(sim):
    sim.make_media("h1")
    process = subprocess.Popen(run_argv(sim, "h1", "process-media", "pre-install-check"),
                               env=sim.env, cwd=sim.root, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        begun = column("STAGE: pre-install-check") + " BEG"
        sim.wait_for(lambda: any(begun in l for l in install_log(sim)) if run_dirs(sim) else False,
                     timeout=180, what="pre-install-check to begin")
        path = os.path.join(sim.vorl_state_dir, "stage_hist.yaml")
        with open(path, "w") as f:
            f.write("status: [damaged by hand\n")
        out, err = process.communicate(timeout=300)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, err[-3000:]
    with open(path + ".0") as f:
        assert f.read() == "status: [damaged by hand\n"
    with open(path) as f:
        status = yaml.safe_load(f)["status"]
    assert status["pre-install-check"]["succeeded"] is True
    assert f"kept as {path}.0" in err
