"""Compare the runner's UTF-8 check and trim with bytes.decode and str.rstrip.

Usage: output_lines_oracle.py DRIVER [COUNT] [SEED]
"""
import random
import subprocess
import sys

# Every white-space character str.rstrip knows, some look-alikes that are not
# white space, valid characters of every length, and malformed sequences.
SPACES = [chr(c) for c in range(0x110000) if chr(c).isspace()]
OTHERS = ["a", "Z", "0", "\u200b", "\u180e", "\ufeff", "\u00e4", "\u20ac", "\U0001F600",
          "\U0010FFFF", "\ud7ff", "\ue000", "\x00", "\x7f"]
BAD = [b"\xff", b"\x80", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x9f\xbf", b"\xed\xa0\x80",
       b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf8\x88\x80\x80\x80", b"\xe2\x82", b"\xc3"]


def random_bytes(rng):
    out = b""
    for _ in range(rng.randint(0, 10)):
        r = rng.random()
        if r < 0.45:
            out += rng.choice(SPACES).encode()
        elif r < 0.95:
            out += rng.choice(OTHERS).encode()
        else:
            out += rng.choice(BAD)
    return out


def expected(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return "invalid"
    return "valid " + text.rstrip().encode().hex()


def main():
    driver = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 8191)
    corpus = [s.encode() for s in SPACES] + [b"a" + s.encode() for s in SPACES]
    corpus += BAD + [random_bytes(rng) for _ in range(count)]
    stdin = "".join(data.hex() + "\n" for data in corpus)
    proc = subprocess.run([driver], input=stdin.encode(), stdout=subprocess.PIPE, check=True)
    got = proc.stdout.decode().splitlines()
    if len(got) != len(corpus):
        print(f"driver answered {len(got)} of {len(corpus)} inputs")
        return 1
    failures = 0
    invalid = 0
    for data, ours in zip(corpus, got):
        want = expected(data)
        invalid += want == "invalid"
        if ours != want:
            failures += 1
            if failures <= 20:
                print(f"MISMATCH {data!r}: ours {ours!r}, python {want!r}")
    print(f"{len(corpus)} byte strings ({invalid} invalid UTF-8), {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
