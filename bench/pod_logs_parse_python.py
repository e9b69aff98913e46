"""parse_str throughput next to the same rules written with Python's re, in
one run, on the realistic mix in bench/pod_logs_lines.txt:

    /usr/bin/python3 bench/pod_logs_parse_python.py [BUILD_DIR]

Runs build/bench/bench_pod_logs_parse (one core) and times the Python rules
on the same lines, one line per call, then prints both rates and their ratio.
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "oracle"))
from pod_logs_rules import parse_str  # noqa: E402


def python_rate(lines, seconds=3.0):
    count = 0
    start = time.perf_counter()
    while True:
        for line in lines:
            parse_str(line)
        count += len(lines)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return count / elapsed


def vorl_rate(build_dir):
    binary = os.path.join(build_dir, "bench", "bench_pod_logs_parse")
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=2"],
                         capture_output=True, check=True, text=True)
    rates = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        rates[b["name"]] = b["items_per_second"]
    return rates


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
    with open(os.path.join(HERE, "pod_logs_lines.txt"), encoding="utf-8") as f:
        lines = f.read().split("\n")[:-1]
    ours = vorl_rate(build_dir)
    theirs = python_rate(lines)
    print(f"corpus: {len(lines)} realistic lines, one per call")
    for name, rate in ours.items():
        print(f"vorl   {name:<24} {rate:>14,.0f} lines/s   {rate / theirs:6.1f} x Python")
    print(f"python {'re, same rules':<24} {theirs:>14,.0f} lines/s")


if __name__ == "__main__":
    main()
