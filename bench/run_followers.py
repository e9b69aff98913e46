"""`vorl run` itself following a stage of 100 pods (300 containers) on the
simulator: the program's peak resident memory, its CPU time, and the lines of
each container's log lost or repeated in its pod file.

    /usr/bin/python3 bench/run_followers.py [BUILD_DIR]

Starts the simulator (through tests/integration/conftest.py) with one stage of
100 steps that run at the same time, each step a pod whose `init`, `wait` and
`main` containers write their log over several seconds, and runs the built
`vorl run` on it. The peak is the program's own high-water mark (VmHWM), read
from /proc while it runs: kubectl and the other programs vorl starts are not
counted. Targets: peak RSS < 100 MB, 0 lines lost, 0 repeated.
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
import conftest  # noqa: E402
from test_backend_pod_logs import expected_results, raw_log  # noqa: E402

PODS = 100
STAGE = "pre-install-check"
CONTAINERS = ("init", "wait", "main")


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    """User and system CPU seconds of the process itself (not its children)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
    os.environ["VORL_BIN"] = os.path.abspath(os.path.join(build, "vorl"))
    conftest.VORL_BIN = os.environ["VORL_BIN"]
    with tempfile.TemporaryDirectory(prefix="vorl-bench-") as root:
        sim = conftest.Sim(root, speed=1, scenario={
            "pod_linger": 900,
            "stages": {STAGE: {"steps": PODS, "duration": 8, "log_lines": 40}}})
        try:
            sim.make_media("bench")
            cmd = [conftest.VORL_BIN, "-a", "bench", "-b", sim.base_dir, "-s", sim.vorl_state_dir,
                   "--log-dir", sim.log_dir, "-m", "bench", "run", "-r"]
            # The products first, as an install does; not measured.
            first = subprocess.run(cmd + ["process-media"], env=sim.env, cwd=sim.root,
                                   capture_output=True, text=True, timeout=600)
            if first.returncode != 0:
                raise SystemExit(f"vorl run -r process-media failed:\n{first.stderr[-3000:]}")
            cmd.append(STAGE)
            started = time.monotonic()
            process = subprocess.Popen(cmd, env=sim.env, cwd=sim.root, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            peak = {"hwm": 0, "threads": 0, "cpu": (0.0, 0.0)}

            def sample():
                while process.poll() is None:
                    peak["hwm"] = max(peak["hwm"], status_kb(process.pid, "VmHWM"))
                    peak["threads"] = max(peak["threads"], status_kb(process.pid, "Threads"))
                    peak["cpu"] = cpu_seconds(process.pid) or peak["cpu"]
                    time.sleep(0.05)

            sampler = threading.Thread(target=sample)
            sampler.start()
            out, err = process.communicate(timeout=900)
            sampler.join()
            elapsed = time.monotonic() - started
            if process.returncode != 0:
                print(err[-3000:], file=sys.stderr)
                raise SystemExit(f"vorl run ended with status {process.returncode}")

            runs = [d for d in os.listdir(sim.log_dir) if re.fullmatch(r"\d{14}", d)]
            argo_logs = os.path.join(sim.log_dir, sorted(runs)[-1], "argo_logs")
            pods = sorted({name.rsplit("-", 1)[0] for name in os.listdir(argo_logs)})
            lost = repeated = expected_total = 0
            for pod in pods:
                for container in CONTAINERS:
                    expected = [text for _, _, text in expected_results(raw_log(sim, pod, container))]
                    path = os.path.join(argo_logs, f"{pod}-{container}.txt")
                    try:
                        with open(path, encoding="utf-8") as f:
                            got = f.read().split("\n")[:-1]
                    except OSError:
                        got = []
                    expected_total += len(expected)
                    # Lost: expected lines missing from the file (counting
                    # duplicates); repeated: lines in the file beyond those.
                    remaining = list(got)
                    for line in expected:
                        if line in remaining:
                            remaining.remove(line)
                        else:
                            lost += 1
                    repeated += len(remaining)
            user, system = peak["cpu"]
            print(f"vorl run -r {STAGE}: {len(pods)} pods x {len(CONTAINERS)} containers followed, "
                  f"{expected_total} log lines written by the containers, {elapsed:.1f} s")
            print(f"lines lost: {lost}, repeated: {repeated}")
            print(f"peak RSS (VmHWM of vorl itself): {peak['hwm'] / 1024:.1f} MB   target < 100 MB")
            print(f"threads at most: {peak['threads']}; CPU: user {user:.2f} s, system {system:.2f} s")
            ok = len(pods) >= PODS and lost == 0 and repeated == 0 and peak["hwm"] < 100 * 1024
            print("met" if ok else "NOT met")
        finally:
            sim.stop()


if __name__ == "__main__":
    main()
