"""Compare vorl's word splitting with shlex.split on a generated corpus.

Usage: shellsplit_oracle.py DRIVER [COUNT] [SEED]
"""
import json
import random
import shlex
import subprocess
import sys

# Pieces chosen to hit every rule: separators, both quotes, backslashes in
# and out of quotes, characters a shell would expand, comment signs and
# characters outside ASCII (also outside the BMP).
PIECES = [
    " ", "  ", "\t", "\n", "\r", "\r\n", "'", '"', "\\", "\\\\", '\\"', "\\'",
    "''", '""', "#", " #x", "$HOME", "${X}", "$(ls)", "`id`", "*", "?", "[a-z]",
    "~", ";", "|", "&", ">", "<", "(", ")", "=", "a", "b", "word", "x=y",
    "jsonpath='{.data.vorl_activity}'", "ä", "€", "日本", "\U0001F600", "\v", "\f",
    "\x00", "\\\n", "-o", "--flag=", "'a b'", '"a b"', '"a\\b"', '"\\$x"',
]


def random_text(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 12)))


def expected(text):
    try:
        return {"words": shlex.split(text)}
    except ValueError as e:
        return {"error": str(e)}


def main():
    driver = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20231
    rng = random.Random(seed)
    fixed = ["", " ", "a", "a  b", "'", '"', "\\", 'a"b\\', "'a\\", "x''y", '""', "a\\ b"]
    corpus = fixed + [random_text(rng) for _ in range(count)]
    stdin = "".join(json.dumps(t) + "\n" for t in corpus)
    proc = subprocess.run([driver], input=stdin.encode(), stdout=subprocess.PIPE, check=True)
    got = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    if len(got) != len(corpus):
        print(f"driver answered {len(got)} of {len(corpus)} inputs")
        return 1
    failures = 0
    errors = 0
    for text, ours in zip(corpus, got):
        want = expected(text)
        errors += "error" in want
        if ours != want:
            failures += 1
            if failures <= 20:
                print(f"MISMATCH {text!r}: ours {ours!r}, shlex {want!r}")
    print(f"{len(corpus)} strings ({errors} refused by shlex), {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
