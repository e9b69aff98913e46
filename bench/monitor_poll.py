"""Poll cost of the workflow monitor against kubectl's, side by side in one run.

    /usr/bin/python3 bench/monitor_poll.py [BUILD_DIR]

Starts the simulator with two workflows: 10,000 nodes served as
status.compressedNodes and 1,000 nodes served plain (status.nodes). For each,
measures the CPU time (user + system) of `kubectl -n argo get Workflow/<id> -o
yaml` over several runs, saves its output, and runs build/bench/
bench_monitor_poll on that output: vorl's own CPU per poll (parse the YAML,
decode the node map, index and walk the nodes; nothing new to print). Target:
vorl's poll ≤ 10 % of the kubectl CPU that fetched the same object.
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
import conftest  # noqa: E402

KUBECTL_RUNS = 7
WORKFLOWS = {
    # stage: (nodes, compressed)
    "deploy-product": (10000, True),
    "update-kesh-config": (1000, False),
}


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def kubectl_cpu(sim, workflow, out_path):
    """Median CPU seconds of one kubectl fetch; its output is saved."""
    samples = []
    for _ in range(KUBECTL_RUNS):
        before = children_cpu()
        result = subprocess.run(["kubectl", "-n", "argo", "get", f"Workflow/{workflow}", "-o", "yaml"],
                                env=sim.env, capture_output=True, check=True)
        samples.append(children_cpu() - before)
    with open(out_path, "wb") as f:
        f.write(result.stdout)
    return statistics.median(samples), len(result.stdout)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
    bench = os.path.join(build, "bench", "bench_monitor_poll")
    scenario = {"compress_nodes_over": 1000000, "stages": {
        stage: {"steps": 3, "duration": 1.0, "nodes": nodes, "compress": compressed}
        for stage, (nodes, compressed) in WORKFLOWS.items()}}
    keep = os.environ.get("VORL_BENCH_KEEP")  # a directory to keep the saved objects in
    with tempfile.TemporaryDirectory(prefix="vorl-bench-") as root:
        sim = conftest.Sim(root, speed=50, scenario=scenario)
        try:
            names = {}
            for stage in WORKFLOWS:
                activity = f"poll-{stage}"
                sim.api("POST", "/activities", {"name": activity, "input_parameters": {}})
                status, session = sim.api("POST", f"/activities/{activity}/history/run", {
                    "input_parameters": {"stages": [stage], "media_dir": f"/{activity}"}})
                assert status == 201, session

                def done(activity=activity, name=session["name"]):
                    _, s = sim.api("GET", f"/activities/{activity}/sessions/{name}")
                    return s["current_state"] == "completed" and s["workflows"][0]["id"]
                names[stage] = sim.wait_for(done, timeout=300, what=f"the {stage} workflow")

            rows, files = [], []
            for stage, workflow in names.items():
                nodes, compressed = WORKFLOWS[stage]
                path = os.path.join(keep or root, f"{nodes}-nodes-{'compressed' if compressed else 'plain'}.yaml")
                cpu, size = kubectl_cpu(sim, workflow, path)
                rows.append((os.path.basename(path)[:-5], size, cpu))
                files.append(path)
        finally:
            sim.stop()

        out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_min_time=1"],
                             env={**os.environ, "VORL_BENCH_WORKFLOWS": ":".join(files)},
                             capture_output=True, text=True, check=True)
        results = {b["name"]: b["cpu_time"] for b in json.loads(out.stdout)["benchmarks"]}

    print(f"{'object':<24} {'YAML bytes':>10} {'kubectl CPU':>12} {'vorl poll':>10} "
          f"{'(parse':>8} {'decode)':>8} {'ratio':>7}  target <= 10 %")
    worst = 0.0
    for name, size, cpu in rows:
        poll_ms = results[f"poll/{name}"]
        ratio = poll_ms / (cpu * 1000)
        worst = max(worst, ratio)
        print(f"{name:<24} {size:>10} {cpu * 1000:>9.1f} ms {poll_ms:>7.1f} ms "
              f"{results[f'parse/{name}']:>6.1f} {results[f'decode/{name}']:>7.1f} "
              f"{ratio * 100:>6.1f} %")
    print("met" if worst <= 0.10 else "NOT met")


if __name__ == "__main__":
    main()
