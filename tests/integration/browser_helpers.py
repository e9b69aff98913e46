"""Loading a page in headless Chromium (Debian's `chromium`): the DOM as the browser
parsed it, every console message it logged, and a screenshot read back as pixels."""

import html.parser
import os
import shutil
import struct
import subprocess
import zlib

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def _run(args, home, timeout=180):
    env = dict(os.environ, HOME=home)
    # Root in a container has no user namespace for the sandbox.
    cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
           "--disable-extensions", "--disable-background-networking",
           f"--user-data-dir={os.path.join(home, 'profile')}",
           "--enable-logging=stderr", "--v=0"] + args
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)


def console_lines(stderr):
    """The page's console messages (errors, CSP violations, failed loads) as Chromium
    logs them: a line with CONSOLE in its prefix."""
    return [line for line in stderr.splitlines() if ":CONSOLE" in line]


def load(path, home):
    """(serialized DOM, console lines) of the page at `path`."""
    result = _run(["--dump-dom", "file://" + os.path.abspath(path)], home)
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout, console_lines(result.stderr)


def screenshot(path, png, home, width=1400, height=1000):
    result = _run([f"--screenshot={png}", f"--window-size={width},{height}",
                   "--hide-scrollbars", "file://" + os.path.abspath(path)], home)
    assert result.returncode == 0 and os.path.isfile(png), result.stderr[-2000:]
    return console_lines(result.stderr)


def png_pixels(png):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG."""
    with open(png, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, channels)])
        previous = line
    return width, height, rows


class Elements(html.parser.HTMLParser):
    """Every start tag of a document with its attributes, in order."""

    def __init__(self, text):
        super().__init__()
        self.tags = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def with_class(self, tag, name):
        return [a for t, a in self.tags if t == tag and name in (a.get("class") or "").split()]
