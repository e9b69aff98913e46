#!/usr/bin/python3
"""Side-by-side check of the simulator's pod-log streaming under load.

    /usr/bin/python3 bench/sim_log_streams.py [followers-per-container-set=100]

Starts a simulator, runs a stage with 100 parallel step pods, and follows all three
containers of every pod at once (300 streams, as vorl's monitor does for 100 pods).
Prints, for one follower and for all 300, how late lines arrive after the moment they
were written (their Kubernetes time stamp), counting the lines written while the stream
was open: the simulator must not stall when many streams are open.
"""

import os
import statistics
import sys
import tempfile
import threading
import time
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from conftest import Sim  # noqa: E402
from test_sim_logs import LogStream  # noqa: E402


def lateness(sim, pods, containers):
    lags, lock = [], threading.Lock()

    def follow(pod, container):
        for _ in range(600):
            stream = LogStream(sim, pod, container, follow="true", timestamps="true")
            if stream.status == 200:
                break
            stream.json()
            time.sleep(0.05)
        # Lines written before the stream was open arrive in a burst at connection; only
        # lines written while it was open tell whether the simulator keeps up.
        connected = time.time()
        mine = []
        wall_minus_mono = time.time() - time.monotonic()
        for arrived, line in stream.lines():
            stamp = line.split(b" ", 1)[0].decode()
            written = datetime.fromisoformat(stamp[:26] + "+00:00").timestamp()
            if written >= connected:
                mine.append(arrived + wall_minus_mono - written)
        with lock:
            lags.extend(mine)

    threads = [threading.Thread(target=follow, args=(p, c)) for p in pods for c in containers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sorted(lags)


def run(pods_wanted, containers, label):
    with tempfile.TemporaryDirectory() as root:
        sim = Sim(root, speed=1, scenario={"pod_linger": 600, "stages": {"pre-install-check": {
            "steps": pods_wanted, "duration": 8, "log_lines": 40}}})
        try:
            sim.api("POST", "/activities", {"name": "b", "input_parameters": {}})
            sim.api("POST", "/activities/b/history/run",
                    {"input_parameters": {"stages": ["pre-install-check"], "media_dir": "/b"}})
            pods = sim.wait_for(lambda: len(p := [x for x in sim.control("GET", "/state")["pods"]
                                                  if "verify-nodes" in x]) == pods_wanted and p,
                                timeout=120)
            lags = lateness(sim, pods, containers)
        finally:
            sim.stop()
    q = statistics.quantiles(lags, n=100)
    print(f"{label:<28} lines {len(lags):>6}  lateness median {statistics.median(lags) * 1000:7.1f} ms"
          f"  p99 {q[98] * 1000:7.1f} ms  max {lags[-1] * 1000:7.1f} ms")


if __name__ == "__main__":
    pods = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    run(1, ["main"], "1 stream")
    run(pods, ["init", "wait", "main"], f"{pods * 3} streams")
