#!/usr/bin/python3
"""Reads the same 5 MB workflow document with our YAML reader and with
python3-yaml's safe_load on its C loader, side by side in one run, and prints
both speeds and their ratio (target: ours at least 20 times faster).

Usage: bench/yaml_vs_python.py [BUILD_DIR]      (default: build)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import yaml


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    bench = os.path.join(build, "bench", "bench_yaml_parse")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "workflow.yaml")
        subprocess.run([bench, "--write-document", path], check=True)
        with open(path, "rb") as f:
            data = f.read()
        megabytes = len(data) / 1e6

        best = None
        for _ in range(2):
            start = time.perf_counter()
            yaml.load(data, Loader=yaml.CSafeLoader)
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
        python_rate = megabytes / best

        out = subprocess.run([bench, "--benchmark_filter=BM_ParseWorkflow",
                              "--benchmark_repetitions=3", "--benchmark_format=json"],
                             check=True, capture_output=True, text=True).stdout
        runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
        ours_rate = max(b["bytes_per_second"] for b in runs) / 1e6

    print(f"document:                {megabytes:.2f} MB")
    print(f"python3-yaml CSafeLoader: {python_rate:8.2f} MB/s ({best * 1000:.0f} ms)")
    print(f"vorl::yaml::load:         {ours_rate:8.2f} MB/s ({megabytes / ours_rate * 1000:.0f} ms)")
    print(f"ratio:                    {ours_rate / python_rate:8.1f}x (target >= 20x)")


if __name__ == "__main__":
    main()
