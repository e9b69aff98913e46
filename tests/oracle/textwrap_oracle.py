"""Compares our dedent, strip, wrap, fill and `formatted` with Python's
textwrap on a generated corpus, byte for byte.

Usage: textwrap_oracle.py PATH/TO/textwrap_driver
"""

import json
import random
import subprocess
import sys
import tempfile
import textwrap

SEED = 20261216
TEXTS = 4000

WORDS = [
    "the", "a", "option", "vorl", "Hello", "goof-ball", "well-known", "a-b", "ab-cd",
    "abc-d-ef", "x-1", "1-x", "re-re-run", "--bootprep-config-management", "-b", "--",
    "---", "-", "a--b", "foo--bar", "Hello!--world", "end.", "end!", "what?", "(paren)",
    "'quote'--x", "co-op-", "-lead", "trail-", "a-", "ab-c", "abc-", "e.g.", "U.S.A.",
    'done."', "it's", "2-3", "ab12-cd", "a_b-c_d", "x--1", "ab---cd", "a-b-c-d-e",
    "ab-c-de", "\u00fcber-gro\u00df", "na\u00efve-ish", "\u00c4rger", "\u65e5\u672c-\u8a9e\u30c6",
    "\u0661\u0662\u0663-\u0664\u0665", "x\u0663-yz", "ab\u0661-cd", "\u00e9-\u00e8-\u00ea",
    "\u20ac-sign", "\u2014dash", "x\u2014y", "nbsp\u00a0word", "\u00a0", "\u2003em",
    "a\u0301b-cd", "\U0001d400\U0001d401-\U0001d402\U0001d403", "bad\udcffbyte",
    "\udcc3\udca4-ab", "/etc/dovra/upgrade/mirel", "--media-dir", "<directory>",
    "product_vars.yaml", "\u00bd-half", "\u2460-one",
]
SEPARATORS = [" "] * 12 + ["  ", "   ", "\t", " \t", "\t ", "\n", "\r\n", "\x0b", "\x0c",
                           "\n\n", "\r", "\u00a0 ", " \u3000 "]
ALPHABET = "abcdefXYZ-----_.,!?'\"12\u00e9\u0663\u00df\u2014"
INDENTS = ["", " ", "  ", "    ", "\t", "\t ", " \t", "        ", "  \t  "]


def random_word(rng):
    kind = rng.random()
    if kind < 0.55:
        return rng.choice(WORDS)
    if kind < 0.9:
        return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 12)))
    # Long words, sometimes with hyphens inside.
    letters = "abcdefghij" + ("-" if rng.random() < 0.5 else "")
    return "".join(rng.choice(letters) for _ in range(rng.randint(20, 130)))


def paragraph(rng):
    text = rng.choice(["", "", "", " ", "  ", "\t", "\n"])
    for _ in range(rng.randint(0, 40)):
        text += random_word(rng) + rng.choice(SEPARATORS)
    if rng.random() < 0.5:
        text = text.rstrip(" ")
    return text


def indented_block(rng):
    """Source-like lines: a common indent plus extra, blank and blank-ish lines."""
    common = rng.choice(INDENTS)
    lines = []
    for _ in range(rng.randint(1, 8)):
        r = rng.random()
        if r < 0.1:
            lines.append("")
        elif r < 0.2:
            lines.append(rng.choice(["  ", "\t", " \t ", "      "]))
        else:
            extra = rng.choice(["", "", "", " ", "  ", "\t"])
            words = " ".join(random_word(rng) for _ in range(rng.randint(1, 12)))
            lines.append(common + extra + words)
    if rng.random() < 0.3:
        lines[0] = lines[0].lstrip(" \t")
    text = "\n".join(lines)
    return rng.choice(["", "\n"]) + text + rng.choice(["", "\n", "\n    "])


def random_options(rng):
    options = {"width": rng.choice([1, 2, 3, 5, 8, 10, 12, 15, 20, 30, 45, 60, 70, 76, 78, 100])}
    if rng.random() < 0.3:
        options["initial_indent"] = rng.choice(["", " ", "* ", "\t", "\u00bb\u00bb ", "    "])
    if rng.random() < 0.4:
        options["subsequent_indent"] = rng.choice(["", " ", "    ", "\t", "\u2014 "])
    for flag, chance in [("expand_tabs", 0.2), ("replace_whitespace", 0.2),
                         ("fix_sentence_endings", 0.3), ("break_long_words", 0.3),
                         ("drop_whitespace", 0.2), ("break_on_hyphens", 0.3)]:
        if rng.random() < chance:
            default = flag not in ("fix_sentence_endings",)
            options[flag] = not default
    if rng.random() < 0.2:
        options["tabsize"] = rng.choice([0, 1, 4])
    # An indent as wide as the line makes the reference loop for ever on many
    # texts; ours terminates (a unit test covers it), so leave such widths out.
    indent = max(len(options.get("initial_indent", "")), len(options.get("subsequent_indent", "")))
    options["width"] = max(options["width"], indent + 1)
    return options


NAMED_OPTIONS = {
    "default": {},
    "activity report": {"width": 45, "break_on_hyphens": False, "break_long_words": False},
    "bootprep commands": {"width": 76, "subsequent_indent": "    ", "break_on_hyphens": False},
    "narrow hyphenated": {"width": 12},
}


def to_bytes(text):
    return text.encode("utf-8", "surrogateescape")


def hexed(text):
    return to_bytes(text).hex()


def reference(op, text, options):
    # What the driver sees are the bytes; read them back the same way, so that
    # escaped halves of a valid sequence become the character they spell.
    text = to_bytes(text).decode("utf-8", "surrogateescape")
    if op == "wrap":
        return [hexed(line) for line in textwrap.wrap(text, **options)]
    if op == "fill":
        return hexed(textwrap.fill(text, **options))
    if op == "dedent":
        return hexed(textwrap.dedent(text))
    if op == "strip":
        return hexed(text.strip())
    if op == "formatted":
        return hexed(textwrap.fill(textwrap.dedent(text).strip(), width=78,
                                   break_on_hyphens=False, break_long_words=False))
    raise ValueError(op)


def requests_for(rng):
    texts = []
    for i in range(TEXTS):
        texts.append(indented_block(rng) if i % 3 == 0 else paragraph(rng))
    requests = []
    for text in texts:
        for options in NAMED_OPTIONS.values():
            requests.append(("wrap", text, options))
        requests.append(("wrap", text, random_options(rng)))
        requests.append(("fill", text, random_options(rng)))
        for op in ("dedent", "strip", "formatted"):
            requests.append((op, text, {}))
    return requests


def driver_options(options):
    result = dict(options)
    for key in ("initial_indent", "subsequent_indent"):
        if key in result:
            result[key] = hexed(result[key])
    return result


def ranges(predicate):
    result, start = [], None
    for c in range(0x110001):
        inside = c < 0x110000 and predicate(chr(c))
        if inside and start is None:
            start = c
        elif not inside and start is not None:
            result.append([start, c - 1])
            start = None
    return result


def check_classes(driver):
    out = subprocess.run([driver, "--classes"], check=True, capture_output=True, text=True)
    ours_word, ours_digit = (json.loads(line) for line in out.stdout.splitlines())
    failures = 0
    for name, ours, predicate in [
            ("word characters", ours_word,
             lambda ch: ch.isalnum() or ch == "_"),
            ("decimal digits", ours_digit, lambda ch: ch.isdecimal())]:
        expected = ranges(predicate)
        if ours != expected:
            failures += 1
            diff = [r for r in expected if r not in ours][:5]
            extra = [r for r in ours if r not in expected][:5]
            print(f"{name}: ranges differ; missing {diff}, extra {extra}")
    return failures


def main():
    driver = sys.argv[1]
    rng = random.Random(SEED)
    requests = requests_for(rng)
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump([{"op": op, "text": hexed(text), "options": driver_options(options)}
                   for op, text, options in requests], f)
        f.flush()
        out = subprocess.run([driver, f.name], check=True, capture_output=True, text=True)
    results = json.loads(out.stdout)
    assert len(results) == len(requests)
    failures = 0
    for (op, text, options), got in zip(requests, results):
        expected = reference(op, text, options)
        if got != expected:
            failures += 1
            if failures <= 10:
                print(f"MISMATCH {op} {options!r}\n  text:     {text!r}")
                def show(value):
                    if isinstance(value, list):
                        return [bytes.fromhex(v) for v in value]
                    return bytes.fromhex(value)
                print(f"  expected: {show(expected)!r}\n  got:      {show(got)!r}")
    failures += check_classes(driver)
    print(f"{len(requests)} requests, {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
