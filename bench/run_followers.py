"""`vorl run` itself following one stage of N pods (3 containers each) on the
simulator: the program's peak resident memory, its most threads, its CPU time
(and per log line), the log lines, and the lines of each container's log lost
or repeated in its pod file. One table row per design measured.

    /usr/bin/python3 bench/run_followers.py PODS [--build DIR] [--old VORL]
                                           [--http 1.1|2] [--timeout SECONDS]

PODS is the number of step pods that run at the same time (100, 300, 1000).
`--old VORL` measures that binary too, first, on a simulator of its own (for
instance vorl built from an earlier commit in a scratch directory). `--http 2`
lets the simulator's Kubernetes API offer HTTP/2 (python3-h2), as a real API
server does; the default is HTTP/1.1. A design that has not finished after
`--timeout` seconds (default 900) is stopped and shown as not done.

Starts the simulator (through tests/integration/conftest.py) with one stage of
PODS steps, each a pod whose `init`, `wait` and `main` containers write their
log over several seconds, and runs `vorl run` on it. The peak is the program's
own high-water mark (VmHWM), read from /proc while it runs: kubectl and the
other programs vorl starts are not counted; the simulator's CPU is shown beside
it, to tell whether the simulator kept up. Targets at 1,000 pods: peak RSS
< 100 MB, at most 16 threads, CPU per log line <= 30 us, 0 lost, 0 repeated.
"""
import argparse
import concurrent.futures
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
    """User plus system CPU seconds of the process itself (not its children)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def measure(vorl, pods, http, timeout):
    """One run of `vorl` on a fresh simulator: a dict of the figures."""
    with tempfile.TemporaryDirectory(prefix="vorl-bench-") as root:
        sim = conftest.Sim(root, speed=1, scenario={
            "pod_linger": 900, "http2": http == "2",
            "stages": {STAGE: {"steps": pods, "duration": 8, "log_lines": 40}}})
        try:
            sim.make_media("bench")
            cmd = [vorl, "-a", "bench", "-b", sim.base_dir, "-s", sim.vorl_state_dir,
                   "--log-dir", sim.log_dir, "-m", "bench", "run", "-r"]
            # The products first, as an install does; not measured.
            first = subprocess.run(cmd + ["process-media"], env=sim.env, cwd=sim.root,
                                   capture_output=True, text=True, timeout=600)
            if first.returncode != 0:
                raise SystemExit(f"vorl run -r process-media failed:\n{first.stderr[-3000:]}")
            sim_cpu_before = cpu_seconds(sim.process.pid) or 0.0
            started = time.monotonic()
            with open(os.path.join(root, "vorl.err"), "w") as err:
                process = subprocess.Popen(cmd + [STAGE], env=sim.env, cwd=sim.root,
                                           stdout=subprocess.DEVNULL, stderr=err)
            peak = {"hwm": 0, "threads": 0, "cpu": 0.0}

            def sample():
                while process.poll() is None:
                    peak["hwm"] = max(peak["hwm"], status_kb(process.pid, "VmHWM"))
                    peak["threads"] = max(peak["threads"], status_kb(process.pid, "Threads"))
                    peak["cpu"] = cpu_seconds(process.pid) or peak["cpu"]
                    time.sleep(0.05)

            sampler = threading.Thread(target=sample)
            sampler.start()
            try:
                process.wait(timeout=timeout)
                done = True
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                done = False
            sampler.join()
            elapsed = time.monotonic() - started
            sim_cpu = (cpu_seconds(sim.process.pid) or 0.0) - sim_cpu_before
            figures = {"pods": pods, "hwm_mb": peak["hwm"] / 1024, "threads": peak["threads"],
                       "cpu": peak["cpu"], "elapsed": elapsed, "sim_cpu": sim_cpu, "done": done}
            if not done:
                return figures
            if process.returncode != 0:
                with open(os.path.join(root, "vorl.err")) as f:
                    print(f.read()[-3000:], file=sys.stderr)
                raise SystemExit(f"vorl run ended with status {process.returncode}")

            runs = [d for d in os.listdir(sim.log_dir) if re.fullmatch(r"\d{14}", d)]
            argo_logs = os.path.join(sim.log_dir, sorted(runs)[-1], "argo_logs")
            followed = sorted({name.rsplit("-", 1)[0] for name in os.listdir(argo_logs)})
            pairs = [(pod, c) for pod in followed for c in CONTAINERS]
            # What each container wrote, as the API gives it (kubectl, a few at once).
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                raws = list(pool.map(lambda pair: raw_log(sim, *pair), pairs))
            lost = repeated = lines = 0
            for (pod, container), raw in zip(pairs, raws):
                expected = [text for _, _, text in expected_results(raw)]
                path = os.path.join(argo_logs, f"{pod}-{container}.txt")
                try:
                    with open(path, encoding="utf-8") as f:
                        got = f.read().split("\n")[:-1]
                except OSError:
                    got = []
                lines += len(expected)
                # Lost: expected lines missing from the file (counting
                # duplicates); repeated: lines in the file beyond those.
                remaining = {}
                for line in got:
                    remaining[line] = remaining.get(line, 0) + 1
                for line in expected:
                    if remaining.get(line, 0) > 0:
                        remaining[line] -= 1
                    else:
                        lost += 1
                repeated += sum(remaining.values())
            figures.update(followed=len(followed), lines=lines, lost=lost, repeated=repeated)
            return figures
        finally:
            sim.stop()


def row(design, http, f):
    if not f["done"]:
        return (f"| {design} | HTTP/{http} | {f['pods']:,} | {f['hwm_mb']:.0f} MB | {f['threads']:,} "
                f"| {f['cpu']:.1f} s, not done after {f['elapsed']:.0f} s | — | — | — "
                f"| {f['sim_cpu']:.0f} s |")
    per_line = f["cpu"] / f["lines"] * 1e6 if f["lines"] else 0
    return (f"| {design} | HTTP/{http} | {f['pods']:,} | {f['hwm_mb']:.0f} MB | {f['threads']:,} "
            f"| {f['cpu']:.2f} s ({per_line:.0f} µs/line) | {f['lines']:,} "
            f"| {f['lost']} / {f['repeated']} | {f['elapsed']:.0f} s | {f['sim_cpu']:.0f} s |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("pods", type=int)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--old", help="an earlier vorl binary to measure as well")
    parser.add_argument("--http", choices=("1.1", "2"), default="1.1")
    parser.add_argument("--timeout", type=float, default=900)
    args = parser.parse_args()

    new = os.path.abspath(os.path.join(args.build, "vorl"))
    os.environ["VORL_BIN"] = new
    conftest.VORL_BIN = new
    designs = ([("old", os.path.abspath(args.old))] if args.old else []) + [("new", new)]
    print("| design | API | pods | peak RSS | threads | vorl CPU | lines | lost / repeated "
          "| wall | simulator CPU |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for design, vorl in designs:
        print(row(design, args.http, measure(vorl, args.pods, args.http, args.timeout)),
              flush=True)


if __name__ == "__main__":
    main()
