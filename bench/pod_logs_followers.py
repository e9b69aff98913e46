"""300 pod log followers (100 pods x 3 containers) streaming from the simulator
at once, in one process: peak resident memory, CPU time, and lines lost.

    /usr/bin/python3 bench/pod_logs_followers.py [BUILD_DIR]

Uses the simulator (sim/vorl-sim, through tests/integration/conftest.py) and
the follower driver build/tests/pod_logs_follow_driver, which runs PodLogs
followers exactly as the workflow monitor does.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
import conftest  # noqa: E402

PODS = 100
LINES = {"init": 3, "wait": 4, "main": 20}  # what the simulator's steps write


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
    driver = os.path.join(build, "tests", "pod_logs_follow_driver")
    with tempfile.TemporaryDirectory(prefix="vorl-bench-") as root:
        sim = conftest.Sim(root, speed=1, scenario={
            "pod_linger": 600,
            "stages": {"pre-install-check": {"steps": PODS, "duration": 6, "log_lines": LINES["main"]}}})
        try:
            sim.api("POST", "/activities", {"name": "bench", "input_parameters": {}})
            sim.api("POST", "/activities/bench/history/run",
                    {"input_parameters": {"stages": ["pre-install-check"], "media_dir": "/bench"}})
            pods = sim.wait_for(lambda: len(p := [x for x in sim.control("GET", "/state")["pods"]
                                                  if "verify-nodes" in x]) == PODS and p,
                                timeout=120, what=f"{PODS} pods")
            log_dir = os.path.join(root, "followers")
            pairs = [f"{p}/{c}" for p in pods for c in LINES]
            started = time.monotonic()
            process = subprocess.Popen([driver, log_dir, "20260101000000", "30", *pairs],
                                       env=sim.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
            assert process.stdout.readline() == b"started\n"
            argo_logs = os.path.join(log_dir, "20260101000000", "argo_logs")
            peak = 0

            def missing():
                short = 0
                for pair in pairs:
                    pod, container = pair.split("/")
                    path = os.path.join(argo_logs, f"{pod}-{container}.txt")
                    try:
                        with open(path, "rb") as f:
                            have = len(set(f.read().split(b"\n")[:-1]))
                    except OSError:
                        have = 0
                    short += max(0, LINES[container] - have)
                return short

            deadline = time.monotonic() + 300
            lost = None
            while time.monotonic() < deadline:
                peak = max(peak, rss_kb(process.pid))
                lost = missing()
                if lost == 0:
                    break
                time.sleep(0.5)
            streamed = time.monotonic() - started
            process.stdin.write(b"stop\n")
            process.stdin.flush()
            out, _ = process.communicate(timeout=120)
            stats = dict(item.split("=") for item in out.decode().split("\n")[1].split())
            print(f"followers: {len(pairs)} ({PODS} pods x {len(LINES)} containers), "
                  f"{sum(LINES.values()) * PODS} lines expected")
            print(f"lines lost: {lost}")
            print(f"all lines in their files after {streamed:.1f} s")
            print(f"peak RSS: {max(peak, int(stats['peak_rss_kb'])) / 1024:.1f} MB "
                  f"(sampled {peak / 1024:.1f} MB, getrusage {int(stats['peak_rss_kb']) / 1024:.1f} MB)")
            print(f"CPU: user {stats['cpu_user_s']} s, system {stats['cpu_sys_s']} s")
        finally:
            sim.stop()


if __name__ == "__main__":
    main()
