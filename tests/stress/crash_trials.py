#!/usr/bin/python3
"""Crash trials: vorl is killed (SIGKILL) at random moments while it writes its state
files, and after every kill each file must still be whole: present, not empty, and
read back as the YAML it was before or after the write (never a part of it).

The files and the commands that write them:
  activity_dict.yaml   vorl -a A activity paused --comment ...   (a history of ~1 MB,
                       so that a write takes long enough to be cut)
  stage_hist.yaml      vorl -a A run -s <stage> -e no-such-stage  (records the skipped stage)
  the -w input file    vorl -i FILE -w -a A run -b <stage> ...

Each kill comes after a random delay between 0 and the command's usual run time
(measured first), so it lands anywhere in start-up, the write or the rename. At the
end one more write of each file must clear every temporary file the killed
processes left (`.<file>.tmp<pid>-<n>`).

    tests/stress/crash_trials.py --vorl build/vorl [--trials 1000] [--seed N]

Needs no cluster. Prints the counts and exits 1 when any file was found damaged or a
temporary file was left after the clean-up write.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import yaml

Loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


class TagLoader(Loader):
    """Reads the activity file: the handler tag of `func` reads as its tag text."""


TagLoader.add_multi_constructor("!", lambda loader, suffix, node: node.tag)

STAGES = ["process-media", "pre-install-check", "deliver-product", "update-fenric-config",
          "update-kesh-config", "prepare-images", "management-nodes-rollout", "deploy-product",
          "post-install-service-check", "managed-nodes-rollout", "post-install-check"]


def check_activity_file(path, activity):
    data = yaml.load(open(path, "rb").read(), Loader=TagLoader)
    assert isinstance(data, dict) and list(data) == [activity], "not the activity's mapping"
    assert isinstance(data[activity]["states"], dict) and data[activity]["states"], "no states"
    return len(data[activity]["states"])


def check_stage_hist(path, activity):
    data = yaml.load(open(path, "rb").read(), Loader=Loader)
    assert list(data) == ["status", "summary"], "not status and summary"
    assert set(STAGES) <= set(data["status"]), "a stage entry is missing"
    return len(data["status"])


def check_input_file(path, activity):
    data = yaml.load(open(path, "rb").read(), Loader=Loader)
    assert isinstance(data, dict) and data["global"]["activity"] == activity, "no global section"
    assert "run" in data, "no run section"
    return len(data)


class Trials:
    def __init__(self, vorl, root, rng):
        self.vorl = vorl
        self.root = root
        self.rng = rng
        self.state = os.path.join(root, "state")
        self.log = os.path.join(root, "log")
        os.makedirs(self.state)
        os.makedirs(self.log)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("VORL_", "KUBECONFIG", "DOVRA_"))}
        self.counts = {}
        self.damaged = []

    def command(self, kind, n):
        base = [self.vorl, "-a", "crash", "-b", os.path.join(self.root, "base"), "-s", self.state,
                "--log-dir", self.log]
        if kind == "activity_dict.yaml":
            return base + ["activity", "paused", "--time", f"2026-02-01 {n // 3600 % 24:02d}:"
                           f"{n // 60 % 60:02d}:{n % 60:02d}", "--create", "--comment", f"trial {n}"]
        if kind == "stage_hist.yaml":
            # The skipped stage is recorded, then the unknown end stage ends
            # the program at validation, before any run begins.
            return base + ["run", "-s", self.rng.choice(STAGES), "-e", "no-such-stage"]
        stage = self.rng.choice(STAGES)
        return [self.vorl, "-i", os.path.join(self.state, "input.yaml"), "-w", "-a", "crash",
                "run", "-b", stage, "-rv", f"/trial-{n}/" + "x" * self.rng.randrange(2000)]

    def path(self, kind):
        return os.path.join(self.state, "input.yaml" if kind == "input file" else kind)

    def check(self, kind):
        check = {"activity_dict.yaml": check_activity_file, "stage_hist.yaml": check_stage_hist,
                 "input file": check_input_file}[kind]
        path = self.path(kind)
        if not os.path.exists(path):
            return "missing"
        if os.path.getsize(path) == 0:
            return "empty"
        try:
            check(path, "crash")
        except Exception as error:  # noqa: BLE001 - any failure to read back is damage
            return f"unreadable: {type(error).__name__}: {str(error)[:200]}"
        return None

    def run_once(self, kind, n):
        return subprocess.run(self.command(kind, n), env=self.env, cwd=self.root,
                              capture_output=True, timeout=120)

    def prepare(self):
        # A long history, written the way vorl writes it: by vorl.
        path = self.path("activity_dict.yaml")
        result = self.run_once("activity_dict.yaml", 0)
        assert result.returncode == 0, result.stderr.decode()
        text = open(path).read()
        entry = text[text.index("    '2026-02-01t"):]
        lines = [text[:text.index("    '2026-02-01t")]]
        for i in range(1, 2500):
            lines.append(entry.replace("t00:00:00", f"t{i // 3600 % 24:02d}:{i // 60 % 60:02d}:"
                                       f"{i % 60:02d}").replace("2026-02-01", "2026-01-01"))
        open(path, "w").write("".join(lines))
        check_activity_file(path, "crash")
        for kind in ("stage_hist.yaml", "input file"):
            result = self.run_once(kind, 0)
            assert self.check(kind) is None, (kind, result.stderr.decode())

    def usual_time(self, kind):
        times = []
        for n in range(3):
            start = time.monotonic()
            self.run_once(kind, 100000 + n)
            times.append(time.monotonic() - start)
        return sorted(times)[1]

    def trial(self, kind, n, limit):
        process = subprocess.Popen(self.command(kind, n), env=self.env, cwd=self.root,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(self.rng.uniform(0, limit))
        killed = process.poll() is None
        if killed:
            process.send_signal(signal.SIGKILL)
        process.wait()
        counts = self.counts.setdefault(kind, {"trials": 0, "killed": 0, "damaged": 0,
                                               "temporaries left": 0})
        counts["trials"] += 1
        counts["killed"] += killed
        problem = self.check(kind)
        if problem:
            counts["damaged"] += 1
            self.damaged.append((kind, n, problem))
            # Start the next trial from a whole file again.
            self.prepare()

    def temporaries(self, kind):
        name = os.path.basename(self.path(kind))
        return [n for n in os.listdir(self.state) if n.startswith(f".{name}.tmp")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--vorl", required=True)
    parser.add_argument("--trials", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    root = tempfile.mkdtemp(prefix="vorl-crash-trials-")
    failed = False
    try:
        trials = Trials(os.path.abspath(args.vorl), root, rng)
        trials.prepare()
        kinds = ["activity_dict.yaml", "stage_hist.yaml", "input file"]
        limits = {kind: trials.usual_time(kind) for kind in kinds}
        for n in range(args.trials):
            kind = kinds[n % 3]
            trials.trial(kind, 200000 + n, limits[kind])
        for kind in kinds:
            trials.counts[kind]["temporaries left"] = len(trials.temporaries(kind))
            # The next successful write clears what the killed writers left.
            result = trials.run_once(kind, 900000)
            left = trials.temporaries(kind)
            trials.counts[kind]["after one more write"] = len(left)
            # The stage history's writer ends at validation by design (status 1).
            expected = 1 if kind == "stage_hist.yaml" else 0
            if result.returncode != expected or left or trials.check(kind):
                print(f"  {kind}: the write after the trials: status {result.returncode}, "
                      f"left {left}, check {trials.check(kind)}\n{result.stderr.decode()[-2000:]}")
                failed = True
        print(f"crash trials (seed {seed}); usual run times: "
              + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in limits.items()))
        for kind, counts in trials.counts.items():
            print(f"  {kind}: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
        for kind, n, problem in trials.damaged[:20]:
            print(f"  DAMAGED {kind} after trial {n}: {problem}")
        failed = failed or bool(trials.damaged)
        total = sum(c["trials"] for c in trials.counts.values())
        print(f"{total - len(trials.damaged)} passed, {len(trials.damaged)} failed")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
