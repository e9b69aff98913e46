"""Compares our semantic version reading and `highest` choice with
python3-semver on a generated corpus: numeric and alphanumeric pre-release
identifiers, build metadata, leading zeros, invalid texts and ties, which
must keep their input order (the last of equal versions is the highest, as a
stable sort leaves it).

Usage: semver_oracle.py PATH/TO/semver_driver
"""

import functools
import json
import random
import subprocess
import sys

import semver

SEED = 20261217
LISTS = 6000

NUMBERS = ["0", "1", "2", "9", "10", "11", "99", "100", "01", "00", "007",
           "18446744073709551616", "99999999999999999999999"]
IDENTIFIERS = ["alpha", "beta", "rc", "a", "b", "A", "Z", "x-y", "-", "--", "0a", "a0",
               "1a", "alpha1", "rc1", "0", "1", "2", "10", "11", "01", "00", "9", "-1"]
BUILDS = ["build", "5", "001", "exp.sha.5114f85", "20130313144700", "x-y", "0.0"]
BROKEN = ["", "1", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-", "1.2.3+", "1.2.3-a..b",
          "1.2.3+a..b", "1.2.3-a_b", "1.2.3 ", " 1.2.3", "1.2.3-+", "latest", "1.4",
          "1.2.3-a+b+c", "1.2.-3", "-1.2.3", "1..2", "1.2.3-ä", "1.2.3+ä", "a.b.c",
          "1.2.3-.a", "1.2.3-a."]


def identifier(rng):
    return rng.choice(IDENTIFIERS)


def version(rng):
    kind = rng.random()
    if kind < 0.12:
        return rng.choice(BROKEN)
    core = ".".join(rng.choice(NUMBERS[:8] if rng.random() < 0.85 else NUMBERS)
                    for _ in range(3))
    text = core
    if rng.random() < 0.55:
        text += "-" + ".".join(identifier(rng) for _ in range(rng.randint(1, 4)))
    if rng.random() < 0.3:
        text += "+" + rng.choice(BUILDS)
    return text


def family(rng):
    """A few versions that share a core, so that pre-releases and ties meet."""
    core = ".".join(rng.choice(["0", "1", "2", "10"]) for _ in range(3))
    items = []
    for _ in range(rng.randint(2, 6)):
        text = core
        if rng.random() < 0.7:
            text += "-" + ".".join(identifier(rng) for _ in range(rng.randint(1, 3)))
        if rng.random() < 0.4:
            text += "+" + rng.choice(BUILDS)
        items.append(text)
    return items


def reference(texts):
    """Validity per text and the index of the highest, as the program's
    Python ancestor computes it: skip what does not parse, stable-sort the
    rest by precedence, take the last."""
    valid, parsed = [], []
    for index, text in enumerate(texts):
        try:
            info = semver.VersionInfo.parse(text)
        except ValueError:
            valid.append(False)
            continue
        valid.append(True)
        parsed.append((index, info))
    ordered = sorted(parsed, key=functools.cmp_to_key(lambda a, b: a[1].compare(b[1])))
    return valid, (ordered[-1][0] if ordered else None)


def main():
    driver = sys.argv[1]
    rng = random.Random(SEED)
    cases = [["1.2.3", "1.10.0", "1.9.9"], ["2.0.0-rc.1", "1.9.0"], ["2.0.0", "2.0.0-rc.1"],
             ["2.0.0-alpha.10", "2.0.0-alpha.9"], ["1.4", "latest"], [],
             ["1.0.0+a", "1.0.0+b"], ["1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                                      "1.0.0-rc.1", "1.0.0"]]
    for _ in range(LISTS):
        if rng.random() < 0.5:
            cases.append(family(rng))
        else:
            cases.append([version(rng) for _ in range(rng.randint(1, 6))])
        rng.shuffle(cases[-1])
    request = "".join(json.dumps(c) + "\n" for c in cases)
    result = subprocess.run([driver], input=request, capture_output=True, text=True, check=True)
    answers = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(answers) == len(cases), (len(answers), len(cases))
    failures = 0
    for texts, answer in zip(cases, answers):
        valid, highest = reference(texts)
        if answer != {"valid": valid, "highest": highest}:
            failures += 1
            if failures <= 10:
                print(f"MISMATCH {texts!r}: ours {answer}, python3-semver "
                      f"{{'valid': {valid}, 'highest': {highest}}}")
    print(f"semver oracle: {len(cases)} lists, {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
