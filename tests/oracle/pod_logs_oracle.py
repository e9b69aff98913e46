"""Holds PodLogs::parse_str to the same rules written with Python's re, on a
generated corpus of log blocks.

    pod_logs_oracle.py DRIVER [--count N] [--seed S]

DRIVER reads a JSON list of blocks on standard input and prints the JSON list
of parse results (lists of [level, console, file]) of each.
"""
import argparse
import json
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pod_logs_rules import parse_str  # noqa: E402

STAMPS = ["2024-05-01T12:00:00.123456789Z", "2024-05-01T12:00:01Z", "2023-12-31T23:59:59.5Z",
          "12:00:00Z", "2024-5-1T1Z", "\u0663\u0660\u0662\u0664-05-01T00:00:00Z"]
CAPITALS = ["INFO", "ERROR", "WARNING", "NOTICE", "DEBUG", "ERR", "INF", "WRN", "DBG", "X",
            "ABCD", "Z", "ZZ", "CRITICAL"]
WORDS = ["starting", "done", "pod", "Zone", "retry", "a", "xyz", "value", "Z", "UTC",
         "nZ", "2", "1.5", "\u20ac", "\u2192", "_", "-", "="]
ESCAPES = ["\x1b[31m", "\x1b[0m", "\x1b[1;32m", "\x1bM", "\x1b[?25h", "\x1b[2K", "\x1b[", "\x1b",
           "\x1b\\", "\x1b[38;5;196m", "\x1b_"]
SPACES = [" ", " ", " ", "  ", "\t", "\u00a0", "\u2003", "\x1c", "\u3000", "\x0b", "\r"]
LEVELS = ["info", "INFO", "Info", "warning", "WARNING", "error", "Error", "notice", "debug",
          "fatal", "trace", "x_1", "\u0663"]


def fragment(rng):
    kind = rng.randrange(12)
    if kind == 0:
        return rng.choice(STAMPS)
    if kind == 1:
        return rng.choice(CAPITALS) + ":" * rng.choice([0, 0, 1, 2])
    if kind == 2:
        return rng.choice(["level", "LEVEL", "Level", "lvl"]) + "=" + rng.choice(LEVELS)
    if kind == 3:
        quote = rng.choice(['"', '"', "'"])
        body = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 4)))
        end = rng.choice(['"', '"', ""])
        return f"msg={quote}{body}{end}"
    if kind == 4:
        body = " ".join(rng.choice(WORDS + ['"q"', '\\"']) for _ in range(rng.randrange(0, 4)))
        return f'error="{body}"' + rng.choice(["", '"', ' tail"x"'])
    if kind == 5:
        return rng.choice(ESCAPES)
    if kind == 6:
        return rng.choice(['"', ":", "::", "Z", "Z ", '""'])
    return rng.choice(WORDS)


def line(rng):
    style = rng.randrange(5)
    parts = []
    if style == 0:  # what Kubernetes sends: its stamp, a blank, the pod's text
        parts = [rng.choice(STAMPS), " "]
    elif style == 1:  # a deployment tool's line
        parts = [rng.choice(STAMPS), " ", rng.choice(STAMPS), " ", rng.choice(CAPITALS[:9]),
                 rng.choice(SPACES)]
    for _ in range(rng.randrange(0, 9)):
        parts.append(fragment(rng))
        parts.append(rng.choice(SPACES + ["", "", ""]))
    return "".join(parts)


def block(rng):
    return "\n".join(line(rng) for _ in range(rng.choice([1, 1, 1, 2, 3])))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=20261216)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    blocks = [block(rng) for _ in range(args.count)]
    # Hand-written lines every run covers, whatever the generator makes.
    blocks += [
        "2024-05-01T12:00:00.1Z INFO: hello world",
        "2024-05-01T12:00:00.1Z 2024-05-01T12:00:00.2Z ERR failed error=\"bad \"thing\"\" x",
        "time=\"t\" level=Warning msg=\"careful now\" more",
        "\x1b[31m2024-05-01T12:00:00Z WARNING\x1b[0m watch out",
        "", "\n", "a\n\nb", "2024-05-01T00:00:00Z x\nlevel=error msg=\"e\"",
    ]
    answer = subprocess.run([args.driver], input=json.dumps(blocks).encode(),
                            capture_output=True, check=True)
    got = json.loads(answer.stdout)
    failures = 0
    for text, ours in zip(blocks, got):
        expected = [list(r) for r in parse_str(text)]
        if ours != expected:
            failures += 1
            if failures <= 10:
                print(f"MISMATCH for {text!r}\n  python: {expected!r}\n  vorl:   {ours!r}")
    if len(got) != len(blocks):
        print(f"driver returned {len(got)} results for {len(blocks)} blocks")
        failures += 1
    print(f"{len(blocks)} blocks, {failures} mismatches")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
