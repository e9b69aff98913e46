#!/usr/bin/python3
"""Generates the YAML writer's oracle corpus.

Writes one JSON document holding a list of cases. Each case is a value and the
text the reference writer (python3-yaml's safe_dump with its pure-Python
emitter) produces for it with sorted and unsorted keys and indents 2 and 4.
A second list, "typing", holds small documents `v: <plain scalar>` with the
value the reference loader (safe_load) reads for them; a third, "reading",
documents written in many styles with the value the reference loader reads.
JSON has no NaN or infinities, so a float that is not finite travels as the
object {"$float": ".nan" | ".inf" | "-.inf"}.

Usage: yaml_corpus.py OUTPUT.json [--count N] [--seed S] [--driver PROGRAM]

With --driver, runs PROGRAM OUTPUT.json afterwards and exits with its status.
"""
import argparse
import datetime
import json
import math
import random
import subprocess
import sys

import yaml

SETTINGS = [("s2", True, 2), ("s4", True, 4), ("u2", False, 2), ("u4", False, 4)]

# Texts that the implicit resolver may read as something other than text, or
# that sit right at the edge of a rule.
LOOKALIKES = """
0 00 01 08 09 017 0o17 0x 0x1F 0X1F 0xg 0b 0b101 0b102 0B1 -0b1 +0x1f 1_000 _1 1_ 1__0 +12 -0 +0 -
+ . .. ... .5 5. 1. 1.5 -1.5 +1.5 1e5 1E5 1.0e5 1.0e+5 1.0E-5 1.e+3 .1e+2 1.5e 1_0.5_0 0.0 -0.0 ._ _.1
1:30 190:20:30 1:60 1:59 1:5 01:30 -1:30 +1:30 1:30.5 1:2:3.5 1:2:3. 0:30 1::2 1:3a 12:
.inf .Inf .INF -.inf +.inf -.Inf .iNf inf Infinity -Infinity .nan .NaN .NAN -.nan nan NaN .Nan
yes Yes YES yEs no No NO nO true True TRUE tRUE false False FALSE on On ON oN off Off OFF y Y n N
~ null Null NULL nULL none None NONE nil = == << <<< < > ! & * | @ ` % ? , [ ] { } # -- --- ...
2001-12-14 2001-12-14t21:59:43.10-05:00 2023-06-01t10:00:03 2001-1-4 2001-12-14T21:59:43Z 20011214
1,000 1.000.000 123abc 0777 -0777 0x_ 0x_1 0b_ 1e+10 +.5 -.5 .5. 1.2.3 9223372036854775808
""".split()

LOOKALIKES += [
    "", " ", "  ", "\t", "\n", " a", "a ", " a ", "a  b", "a\tb", "\ta", "a\t", "2001-12-14 21:59:43.10 -5",
    "2001-12-14 21:59:43.10", "1 2", "a: b", "a:b", "a :b", "a #b", "a#b", "#a", "a: ", "a:", ":a", "-a",
    "- a", "-\ta", "?a", "? a", ":", "a,b", "a, b", "[a]", "{a: b}", "'a'", '"a"', "a'b", 'a"b', "a\\b",
    "\\", "'", '"', "a\nb", "a\n\nb", "a\n", "\na", "a \nb", "a\n b", "a\r\nb", "a\rb", "\x00", "a\x07b",
    "\x1b[0m", "\x7f", "\x85", "\u00a0", "\u2028", "\u2029", "\ufeff", "\ufeffa", "é", "naïve", "日本語",
    "\U0001F600", "a\U0001F600b", "\U00010000", "\uffff", "\ue000", "\x80", "\xff", "@a", "`a", "%a", "!a",
    "&a", "*a", "|a", ">a", "|", ">", "a|b", "a>b", "a!b", "a&b", "a*b", "a%b", "a@b", "a`b", "---a",
    "--- a", "...a", "... a", "a ---", "a...", "-1a", "- ", "? ", ": ", "a-", "a?", "a:1", "http://x/y",
    "C:\\path", "key=value", "$HOME", "~user", "~/x", "a~", "=a", "<<a",
]

CHARS = (
    list("abcxyzABCXYZ0123456789") * 3
    + list(" \t\n-?:,[]{}#&*!|>'\"%@`.=~<+\\/")
    + ["\r", "\x00", "\x01", "\x1f", "\x7f", "\x85", "\xa0", "\xe9", "\u2028", "\ufeff", "\u00ff",
       "\u0100", "\u4e2d", "\U0001F600", "\U00010348"]
)

WORDS = ["alpha", "beta", "gamma", "delta", "x", "node", "value", "a-b", "c_d", "9", "on", "1.5", "é"]


def random_text(rng):
    kind = rng.random()
    if kind < 0.25:
        return rng.choice(LOOKALIKES)
    if kind < 0.45:
        # A look-alike with something glued to it.
        a = rng.choice(LOOKALIKES)
        b = rng.choice(CHARS + [" ", " #", ": ", "\n", "'", '"'])
        return a + b if rng.random() < 0.5 else b + a
    if kind < 0.7:
        return "".join(rng.choice(CHARS) for _ in range(rng.randint(1, 12)))
    if kind < 0.85:
        # Long texts: folding at the line width, with single and double blanks.
        n = rng.randint(8, 40)
        parts = []
        for _ in range(n):
            parts.append(rng.choice(WORDS + ["verylongwordwithoutanybreaks" * rng.randint(1, 4)]))
            parts.append(rng.choice([" ", " ", " ", "  ", "\n", " \n", "\n\n", "\t", " : "]))
        return "".join(parts).rstrip(rng.choice(["", " ", "\n"]))
    if kind < 0.92:
        return " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6)))
    return "x" * rng.randint(70, 100)


def random_float(rng):
    kind = rng.random()
    if kind < 0.1:
        return rng.choice([0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1e16, 1e17, 1e-4, 1e-5, 123456789012345678.0,
                           5e-324, 1.7976931348623157e308, 2.5, 100.0, 1e22, 1e100, 0.30000000000000004,
                           float("inf"), float("-inf"), float("nan")])
    if kind < 0.4:
        return rng.uniform(-1000, 1000)
    if kind < 0.7:
        return round(rng.uniform(-100, 100), rng.randint(0, 4))
    return rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30)


def random_scalar(rng):
    kind = rng.random()
    if kind < 0.55:
        return random_text(rng)
    if kind < 0.7:
        return rng.choice([0, 1, -1, 7, 1000, -123456, 2 ** 31, 2 ** 63 - 1, -2 ** 63, 2 ** 64 - 1,
                           rng.randint(-10 ** 12, 10 ** 12)])
    if kind < 0.85:
        return random_float(rng)
    if kind < 0.93:
        return rng.choice([True, False])
    return None


def random_key(rng):
    if rng.random() < 0.5:
        return rng.choice(WORDS + ["key", "name", "args", "func", "status", "x-y", "a_b"])
    return random_text(rng)


def random_value(rng, depth=0):
    kind = rng.random()
    if depth >= 4 or kind < 0.35:
        return random_scalar(rng)
    if kind < 0.45:
        return rng.choice([{}, []])
    if kind < 0.7:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(1, 5))]
    return {random_key(rng): random_value(rng, depth + 1) for _ in range(rng.randint(1, 6))}


class Tagged:
    """A scalar with an explicit tag; in the JSON corpus the object
    {"__tag__": tag} (plus "__text__" when the text is not empty), which is
    how our writer takes it."""

    def __init__(self, tag, text=""):
        self.tag = tag
        self.text = text


class TaggingDumper(yaml.SafeDumper):
    pass


TaggingDumper.add_representer(Tagged, lambda dumper, t: dumper.represent_scalar(t.tag, t.text))

TAGS = ["tag:yaml.org,2002:python/name:vorl.process_install", "tag:yaml.org,2002:python/name:__main__.process_abort",
        "!vorl.process_resume", "tag:example.com,2000:app/thing", "!a b"]


def random_tagged(rng):
    return Tagged(rng.choice(TAGS), rng.choice(["", "", "", "x", "1", "two words"]))


def to_json(value):
    if isinstance(value, Tagged):
        out = {"__tag__": value.tag}
        if value.text:
            out["__text__"] = value.text
        return out
    if isinstance(value, float) and not math.isfinite(value):
        return {"$float": ".nan" if math.isnan(value) else (".inf" if value > 0 else "-.inf")}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    return value


def edge_cases(rng):
    # Keys around the length where a key stops standing alone, in ASCII and
    # with characters outside it (counted as characters, not bytes).
    for n in range(118, 128):
        yield {"k" * n: 1}
        yield {"\u00e9" * n: [1]}
    # Texts whose words end around the line width, for every style.
    for n in range(70, 90):
        for tail in ["", "'", "\t", "\n"]:
            text = "w" * (n - 10) + " " + "x" * 9 + " y" + tail
            yield {"key": text}
            yield [[text]]
    # Tagged scalars, as the activity file keeps its handler reference.
    for _ in range(200):
        yield {"args": {"func": random_tagged(rng), "level": "INFO"}, "state": random_text(rng)}


def corpus(rng, count):
    # Every look-alike on its own, as a value and as a key, then edge cases and
    # random trees.
    for text in LOOKALIKES:
        yield text
        yield {text: text}
        yield [text]
    yield from edge_cases(rng)
    for _ in range(count):
        yield random_value(rng)


NUMBERISH = list("0123456789") * 3 + list("_:.+-eE") * 2 + list("xbo") + ["inf", "nan", "Inf", "NaN"]


def typing_cases(rng, count):
    """Plain scalars as the reference loader types them: the look-alikes and
    random number-like texts. Texts it cannot load (for example `=` or
    `0b_`) are left out; timestamps are expected to stay text."""
    texts = [t for t in LOOKALIKES if t and t == t.strip()]
    texts += ["".join(rng.choice(NUMBERISH) for _ in range(rng.randint(1, 10))) for _ in range(count)]
    for text in texts:
        doc = "v: " + text + "\n"
        try:
            loaded = yaml.safe_load(doc)
        except (yaml.YAMLError, ValueError):
            continue
        if not isinstance(loaded, dict) or "v" not in loaded:
            continue
        value = loaded["v"]
        if isinstance(value, (datetime.date, datetime.datetime)):
            value = text
        elif isinstance(value, int) and not isinstance(value, bool) and abs(value) >= 2 ** 63:
            continue
        elif isinstance(value, (list, dict)):
            continue
        yield {"doc": doc, "value": to_json(value)}


def reading_cases(rng, count):
    """Documents in the many forms the reference dumper can write them (flow
    style, canonical form with explicit tags, every scalar style, narrow and
    wide lines, unicode on, explicit document markers) with the value the
    reference loader reads from them."""
    for _ in range(count):
        value = random_value(rng)
        options = {
            "default_flow_style": rng.choice([True, False, None]),
            "canonical": rng.random() < 0.1,
            "allow_unicode": rng.random() < 0.5,
            "width": rng.choice([10, 40, 80, 300]),
            "indent": rng.randint(2, 8),
            "explicit_start": rng.random() < 0.3,
            "explicit_end": rng.random() < 0.2,
            "default_style": rng.choice([None, None, None, "'", '"', "|", ">"]),
            "sort_keys": rng.random() < 0.5,
        }
        try:
            doc = yaml.safe_dump(value, **options)
            loaded = yaml.safe_load(doc)
        except yaml.YAMLError:
            continue
        yield {"doc": doc, "value": to_json(loaded)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=20231)
    parser.add_argument("--driver")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    cases = []
    for value in corpus(rng, args.count):
        dumps = {}
        for name, sort_keys, indent in SETTINGS:
            # safe_dump with a representer for Tagged; plain data is written
            # exactly as safe_dump writes it.
            dumps[name] = yaml.dump(value, Dumper=TaggingDumper, default_flow_style=False,
                                    allow_unicode=False, sort_keys=sort_keys, indent=indent)
        cases.append({"value": to_json(value), "dumps": dumps})
    typing = list(typing_cases(rng, args.count))
    reading = list(reading_cases(rng, args.count // 3))
    with open(args.output, "w", encoding="utf-8") as f:
        json.dump({"cases": cases, "typing": typing, "reading": reading}, f, ensure_ascii=True)
    if args.driver:
        sys.exit(subprocess.run([args.driver, args.output]).returncode)


if __name__ == "__main__":
    main()
