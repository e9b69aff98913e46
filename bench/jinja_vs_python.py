#!/usr/bin/python3
"""Renders the two templates per product of a 500-product site-variables
document (each stanza as YAML text, compiled and rendered as one template)
with our engine and with python3-jinja2, side by side in one run, checks that
both give the same texts, and prints both times and their ratio (target: ours
at least 20 times faster).

Usage: bench/jinja_vs_python.py [BUILD_DIR]      (default: build)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import jinja2


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    bench = os.path.join(build, "bench", "bench_jinja_render")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "site.json")
        subprocess.run([bench, "--write-document", path], check=True)
        with open(path, encoding="utf-8") as f:
            jobs = json.load(f)

    env = jinja2.Environment()
    for job in jobs:
        for part in ("defaults", "product"):
            expected = env.from_string(job[part + "_text"]).render(**job[part + "_vars"])
            if expected != job[part + "_out"]:
                sys.exit(f"outputs differ for {part} text:\n{job[part + '_text']}")
    best = None
    for _ in range(3):
        start = time.perf_counter()
        for job in jobs:
            env.from_string(job["defaults_text"]).render(**job["defaults_vars"])
            env.from_string(job["product_text"]).render(**job["product_vars"])
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)

    out = subprocess.run([bench, "--benchmark_filter=BM_RenderSiteVariables",
                          "--benchmark_repetitions=3", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    ours = min(b["real_time"] for b in runs) / 1000.0  # reported in ms

    print(f"products:            {len(jobs)} (2 templates each)")
    print(f"python3-jinja2:      {best * 1000:8.2f} ms")
    print(f"vorl::jinja::render: {ours * 1000:8.2f} ms")
    print(f"ratio:               {best / ours:8.1f}x (target >= 20x)")


if __name__ == "__main__":
    main()
