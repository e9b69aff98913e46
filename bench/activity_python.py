"""python3-yaml's safe_load + safe_dump of an activity file, for comparison
with bench_activity, which runs this script on the file it measured.

    /usr/bin/python3 bench/activity_python.py FILE [ROUNDS]

The file's `func` values carry the handler tag, which safe_load refuses, so
the safe loader and dumper are extended by exactly that tag and nothing else.
Prints the best and median time of a load + dump round in milliseconds, for
the pure-Python safe classes and, when present, the libyaml-backed ones.
"""

import statistics
import sys
import time

import yaml


class Handler(str):
    """A handler reference: the tag text."""


def make_classes(loader_base, dumper_base):
    class Loader(loader_base):
        pass

    class Dumper(dumper_base):
        pass

    def construct(loader, suffix, node):
        return Handler(node.tag)

    def represent(dumper, value):
        return dumper.represent_scalar(str(value), "")

    Loader.add_multi_constructor("!", construct)
    Dumper.add_representer(Handler, represent)
    return Loader, Dumper


def measure(text, loader, dumper, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        data = yaml.load(text, Loader=loader)
        out = yaml.dump(data, Dumper=dumper, default_flow_style=False, allow_unicode=False)
        times.append((time.perf_counter() - start) * 1000)
    return min(times), statistics.median(times), len(out)


def main():
    path = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with open(path, encoding="utf-8") as f:
        text = f.read()
    variants = [("python3-yaml safe_load+safe_dump (pure Python)", yaml.SafeLoader, yaml.SafeDumper)]
    if hasattr(yaml, "CSafeLoader"):
        variants.append(("python3-yaml CSafeLoader+CSafeDumper (libyaml)", yaml.CSafeLoader,
                         yaml.CSafeDumper))
    print(f"activity file: {len(text) / 1e6:.2f} MB")
    for name, loader_base, dumper_base in variants:
        loader, dumper = make_classes(loader_base, dumper_base)
        best, median, size = measure(text, loader, dumper, rounds)
        same = "same text" if size == len(text) else f"{size} bytes written"
        print(f"{name}: best {best:.0f} ms, median {median:.0f} ms ({same})")


if __name__ == "__main__":
    main()
