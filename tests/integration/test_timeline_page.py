"""`activity --html FILE`: the timeline page of an activity, loaded in headless
Chromium. For an activity made the way the demo makes its own (an annotation, then a
run of every stage on the simulator) and for a prepared activity of 200 sessions: no
console message, one bar per stage entry with the outcome class its history gives it,
the steps the monitor kept, and a screenshot that shows something."""

import datetime
import os
import random
import sys

import pytest
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_helpers import CHROMIUM, Elements, load, png_pixels, screenshot  # noqa: E402

pytestmark = pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="chromium is not installed")

FINAL = {"Succeeded", "Failed", "restart", "resume", "abort"}


class Loader(yaml.SafeLoader):
    """Reads the activity file: the handler tag of `func` reads as its tag text."""


Loader.add_multi_constructor("!", lambda loader, suffix, node: node.tag)


def states(sim, activity):
    with open(os.path.join(sim.vorl_state_dir, "activity_dict.yaml")) as f:
        return yaml.load(f, Loader=Loader)[activity]["states"]


def kept_summaries(sim):
    directory = os.path.join(sim.vorl_state_dir, "steps")
    out = {}
    for name in os.listdir(directory) if os.path.isdir(directory) else []:
        with open(os.path.join(directory, name)) as f:
            out[name[:-len(".yaml")]] = yaml.safe_load(f)
    return out


def expected_bars(entries, summaries):
    """Stage entry key -> outcome class, by the page's rules: the status (or, when it is
    not final, the phase the monitor kept), aborted when an abort entry follows before
    the next stage entry."""
    keys = sorted(entries)

    def is_stage(e):
        return (e.get("workflow_id") and e.get("status") not in ("resume", "restart", "abort")
                and (e.get("state") == "in_progress" or str(e.get("comment") or "").startswith("Run ")))

    stage_keys = [k for k in keys if is_stage(entries[k])]
    out = {}
    for n, key in enumerate(stage_keys):
        entry = entries[key]
        status = entry.get("status") or ""
        kept = summaries.get(entry["workflow_id"])
        if kept and status not in FINAL and kept.get("phase"):
            status = kept["phase"]
        outcome = {"Succeeded": "succeeded", "Failed": "failed", "Error": "failed",
                   "": "running", "Running": "running", "Pending": "running",
                   "n/a": "running"}.get(status, "unknown")
        following = stage_keys[n + 1] if n + 1 < len(stage_keys) else None
        if outcome != "succeeded" and any(
                entries[k].get("status") == "abort" for k in keys
                if k > key and (following is None or k < following)):
            outcome = "aborted"
        out[key] = outcome
    return out


def check_page(sim, activity, page, expected, steps_expected):
    home = os.path.join(sim.root, "chromium-home")
    os.makedirs(home, exist_ok=True)
    with open(page, encoding="utf-8") as f:
        source = f.read()
    assert "<script" not in source.lower()

    dom, console = load(page, home)
    assert console == []
    parsed = Elements(dom)
    bars = parsed.with_class("g", "stage")
    assert len(bars) == len(expected)
    shown = {}
    for bar in bars:
        classes = bar["class"].split()
        outcomes = [c for c in classes if c in ("succeeded", "failed", "aborted", "running", "unknown")]
        assert len(outcomes) == 1, classes
        shown[bar["data-start"]] = outcomes[0]
    assert shown == expected
    assert len(parsed.with_class("rect", "step")) == steps_expected
    assert parsed.with_class("rect", "state")
    assert [t for t, a in parsed.tags if t == "title"]

    png = os.path.join(sim.root, os.path.basename(page) + ".png")
    assert screenshot(page, png, home) == []
    width, height, rows = png_pixels(png)
    pixels = [p for row in rows[::4] for p in row[::4]]
    white = sum(1 for p in pixels if p == (255, 255, 255))
    assert white < 0.97 * len(pixels), "the screenshot is blank"
    # Bars in the outcome colours can be seen (succeeded green #2e8b57).
    assert any(abs(p[0] - 0x2e) < 8 and abs(p[1] - 0x8b) < 8 and abs(p[2] - 0x57) < 8 for p in pixels)
    return png


@pytest.mark.sim(speed=2)
def test_demo_activity_in_chromium(sim):
    sim.make_media("demo")
    note = sim.vorl("activity", "in_progress", "--create", "--comment",
                    "maintenance window opened <b>&</b>", activity="demo")
    assert note.returncode == 0, note.stderr
    run = sim.vorl("-m", "demo", "run", "-bpcd", sim.make_bootprep_config(), activity="demo")
    assert run.returncode == 0, run.stderr
    summaries = kept_summaries(sim)
    entries = states(sim, "demo")
    stage_workflows = [e["workflow_id"] for e in entries.values()
                       if str(e.get("comment") or "").startswith("Run ")]
    # Every stage the run followed (a stage that ends before vorl asks for the next
    # workflow is, by design, not followed; on a loaded machine that can happen).
    assert len(stage_workflows) >= 9
    # The monitor kept the steps of every workflow it followed.
    assert sorted(summaries) == sorted(stage_workflows)
    assert all(s["steps"] and s["phase"] == "Succeeded" for s in summaries.values())

    page = os.path.join(sim.root, "demo.html")
    result = sim.vorl("activity", "--html", page, activity="demo")
    assert result.returncode == 0, result.stderr
    assert f"Wrote the timeline of activity demo to {page}" in result.stderr
    # The report is printed as without --html.
    assert result.stdout.startswith("+---")
    expected = expected_bars(entries, summaries)
    assert set(expected.values()) == {"succeeded"}
    steps = sum(len(s["steps"]) for s in summaries.values())
    check_page(sim, "demo", page, expected, steps)
    with open(page, encoding="utf-8") as f:
        text = f.read()
    assert "maintenance window opened &lt;b&gt;&amp;&lt;/b&gt;" in text


STAGES = ["process-media", "pre-install-check", "deliver-product", "update-fenric-config",
          "update-kesh-config", "prepare-images", "management-nodes-rollout", "deploy-product",
          "post-install-service-check", "managed-nodes-rollout", "post-install-check"]


def prepared_activity(name, sessions=200, seed=26):
    """An activity file of `sessions` sessions a day or more apart, as vorl writes
    them: stage entries, some failed (then a debug entry), some aborted, pauses with
    comments, a waiting_admin entry after each session; and step summaries for a few
    workflows. Statuses are final, so loading it asks the cluster nothing."""
    rng = random.Random(seed)
    at = datetime.datetime(2025, 3, 1, 8, 0, 0)
    entries, summaries = {}, {}

    def key(t):
        return t.strftime("%Y-%m-%dt%H:%M:%S")

    def entry(state, session, workflow, status, comment):
        return {"args": {"activity": name}, "command": f"vorl -a {name} run",
                "comment": comment, "session": session, "state": state,
                "status": status, "workflow_id": workflow}

    for s in range(sessions):
        session = f"sess-{s:03d}"
        count = rng.randint(1, 5)
        first = rng.randrange(len(STAGES) - count + 1)
        for n, stage in enumerate(STAGES[first:first + count]):
            workflow = f"{name}-{s:03d}-{stage}"
            status = "Succeeded"
            last = n == count - 1
            if last and s % 17 == 5:
                status = "Failed"
            entries[key(at)] = entry("in_progress", session, workflow, status, f"Run {stage}")
            length = rng.randint(60, 2400)
            if s % 40 == 0:
                start = at
                summaries[workflow] = {
                    "workflow_id": workflow, "stage": stage, "phase": status,
                    "started_at": (start - datetime.timedelta(hours=0)).strftime("%Y-%m-%dT%H:%M:%SZ"),
                    "finished_at": (start + datetime.timedelta(seconds=length)).strftime("%Y-%m-%dT%H:%M:%SZ"),
                    "steps": [{"name": f"step-{i}",
                               "started_at": (start + datetime.timedelta(seconds=i * length // 4)).strftime("%Y-%m-%dT%H:%M:%SZ"),
                               "finished_at": (start + datetime.timedelta(seconds=(i + 1) * length // 4)).strftime("%Y-%m-%dT%H:%M:%SZ"),
                               "phase": status if i == 3 else "Succeeded"} for i in range(4)]}
            if last and s % 23 == 7:
                entries[key(at + datetime.timedelta(seconds=length // 2))] = entry(
                    None, session, None, "abort", "aborted: <maintenance window closed>")
                status = "Failed"
                entries[key(at)]["status"] = "Failed"
            at += datetime.timedelta(seconds=length)
            if status == "Failed":
                entries[key(at)] = entry("debug", session, None, "n/a", "Exception occurred")
                at += datetime.timedelta(seconds=1)
                break
        entries[key(at)] = entry("waiting_admin", None, None, None, None)
        if s % 9 == 3:
            at += datetime.timedelta(hours=2)
            entries[key(at)] = entry("paused", None, None, "n/a", f"waiting for change window {s}")
        at += datetime.timedelta(days=1 + rng.randint(0, 2), hours=rng.randint(0, 6))
    return entries, summaries


class Dumper(yaml.SafeDumper):
    def ignore_aliases(self, data):
        return True


@pytest.mark.sim(speed=20)
def test_two_hundred_sessions_in_chromium(sim):
    name = "big"
    entries, summaries = prepared_activity(name)
    assert len({e["session"] for e in entries.values() if e["session"]}) == 200
    with open(os.path.join(sim.vorl_state_dir, "activity_dict.yaml"), "w") as f:
        yaml.dump({name: {"start": min(entries), "states": entries}}, f, Dumper=Dumper,
                  default_flow_style=False)
    os.makedirs(os.path.join(sim.vorl_state_dir, "steps"))
    for workflow, summary in summaries.items():
        with open(os.path.join(sim.vorl_state_dir, "steps", workflow + ".yaml"), "w") as f:
            yaml.safe_dump(summary, f, sort_keys=False)

    page = os.path.join(sim.root, "big.html")
    result = sim.vorl("activity", "--html", page, activity=name)
    assert result.returncode == 0, result.stderr
    expected = expected_bars(states(sim, name), summaries)
    assert {"succeeded", "failed", "aborted"} <= set(expected.values())
    with open(page, encoding="utf-8") as f:
        text = f.read()
    assert "The time axis is compressed: " in text
    steps = sum(len(s["steps"]) for s in summaries.values())
    check_page(sim, name, page, expected, steps)


def test_html_needs_an_activity_and_a_writable_place(sim):
    result = sim.vorl("activity", "--html", os.path.join(sim.root, "x.html"), dirs=False)
    assert result.returncode == 1
    assert "Writing a timeline needs an activity" in result.stderr
    assert not os.path.exists(os.path.join(sim.root, "x.html"))
    missing = os.path.join(sim.root, "no", "such", "dir", "x.html")
    result = sim.vorl("activity", "--html", missing, activity="a1")
    assert result.returncode == 1
    assert f"Unable to write the timeline to {missing}" in result.stderr
    assert "| Activity: a1" not in result.stdout
