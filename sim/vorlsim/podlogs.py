"""What the pods' containers write, and the timed log buffer of one container.

Every step pod has three containers: `init` and `wait` (Argo's own executor) and
`main` (the step's work). A container's lines are laid out in time when its step is
planned; a line becomes readable at its due moment, so a log follower sees lines
arrive one by one while the step runs. The lines cover every shape vorl's pod-log
rules tell apart: a level word after the time stamp (with and without colons),
`level=... msg="..."` lines, deployment-tool lines with `INF`/`ERR` and `error="..."`,
colour escape sequences, plain lines, and the artifact lines of the end-of-run report.
"""

import bisect
import functools
import threading

# Main-container lines. {ts} is the container's own time stamp, {step} the step's
# display name; Kubernetes puts its own time stamp in front of each when asked.
MAIN_SHAPES = [
    "INFO: Starting {step} in stage {stage}",
    "{ts} NOTICE Checking prerequisites for {step}",
    'time="{ts}" level=info msg="Reading configuration for {step}"',
    "ok: [mgmt-m001] => (item={step})",
    "\x1b[1;32mINFO\x1b[0m: \x1b[32mTask {step} is progressing\x1b[0m",
    "{ts} INF Applying chart {step} namespace=services",
    'time="{ts}" level=warning msg="Retrying {step}: resource busy" attempt=1',
    "DEBUG Loaded 12 inventory entries for {step}",
    "WARNING: {step} uses a deprecated option",
    "PLAY RECAP *********************************************************",
    "{ts} INFO:: Step {step} finished its work",
]

FAIL_LINES = [
    "ERROR: {step} failed: exit status 2",
    'time="{ts}" level=error msg="step {step} failed" exitCode=2',
    '{ts} ERR Release failed error="release {step} failed: \\"timed out waiting for the condition\\""',
]

INIT_LINES = [
    'time="{ts}" level=info msg="Starting Workflow Executor" version=v3.5.5',
    'time="{ts}" level=info msg="Downloading input artifacts"',
    'time="{ts}" level=info msg="Alloc=8466 TotalAlloc=14630 Sys=23653 NumGC=3 Goroutines=7"',
]

WAIT_LINES = [
    'time="{ts}" level=info msg="Starting deadline monitor"',
    'time="{ts}" level=info msg="Main container completed" error="<nil>"',
    'time="{ts}" level=info msg="Saving logs"',
    'time="{ts}" level=info msg="S3 Save path: {key}"',
]

NON_UTF8_LINE = b"INFO: bytes that are not UTF-8 follow: \xff\xfe\xc3\x28 end"
LONG_LINE_BYTES = 2 * 1024 * 1024 + 512 * 1024


def main_lines(stage, step, count, preface=(), failing=False):
    """Texts of a main container: the step's own lines first (artifact lines and the
    like), then `count` lines cycling through the shapes, then the failure lines of a
    failing step."""
    texts = list(preface)
    for i in range(max(0, count)):
        texts.append(MAIN_SHAPES[i % len(MAIN_SHAPES)].replace("{stage}", stage).replace("{step}", step))
    if failing:
        texts += [t.replace("{step}", step) for t in FAIL_LINES]
    return texts


class ContainerLog:
    """One container's log: (due moment, text template) pairs, readable from their due moment.

    `start` is when the container starts (before it, a log request is refused as by a real
    API server); `end` is when it ends (a follower's stream ends there).
    """

    def __init__(self, name, start, end, clock):
        self.name = name
        self.start = start
        self.end = end
        self.clock = clock
        self.cond = threading.Condition()
        self._dues = []
        self._texts = []
        self.streams_opened = 0

    def spread(self, texts, first, last):
        """Lay out texts evenly between two moments."""
        n = len(texts)
        for i, text in enumerate(texts):
            due = first + (last - first) * (i + 1) / (n + 1) if n else first
            self._dues.append(due)
            self._texts.append(text)

    def append_at(self, due, text):
        i = bisect.bisect_right(self._dues, due)
        self._dues.insert(i, due)
        self._texts.insert(i, text)

    def cut(self, moment):
        """The container ends at `moment` (abort, deleted pod): later lines never come."""
        with self.cond:
            if moment < self.end:
                self.end = moment
            i = bisect.bisect_right(self._dues, moment)
            del self._dues[i:]
            del self._texts[i:]
            self.cond.notify_all()

    def render(self, index, timestamps):
        """Line `index` as bytes with its line feed, the Kubernetes time stamp in front if asked."""
        due = self._dues[index]
        text = self._texts[index]
        if isinstance(text, str):
            data = text.replace("{ts}", self.clock.iso(due)).encode()
        else:
            data = text
        if timestamps:
            data = self.clock.rfc3339_nano(due).encode() + b" " + data
        return data + b"\n"

    def first_index_since(self, moment):
        return bisect.bisect_left(self._dues, moment)

    def due_until(self, moment):
        """Index one past the last line due at `moment`."""
        return bisect.bisect_right(self._dues, moment)

    def next_due(self, index):
        return self._dues[index] if index < len(self._dues) else None

    def __len__(self):
        return len(self._dues)


@functools.lru_cache(maxsize=1)
def long_line():
    """One shared line longer than 2 MiB (shared, so a hundred pods cost no more memory)."""
    return b"INFO: long line " + b"x" * LONG_LINE_BYTES
