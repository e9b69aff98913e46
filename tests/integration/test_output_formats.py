"""`-o json|yaml` on list-stages, activity, list-activities and workflow: each form is
one document on standard output, parsed back and compared with the histories on disk
and with the table the same command prints without -o; errors keep their statuses."""

import datetime
import json
import os
import re

import pytest
import yaml

FORMATS = {"json": json.loads, "yaml": yaml.safe_load}


class Loader(yaml.SafeLoader):
    """Reads the activity file and the workflow records: `func` reads as its tag text."""


Loader.add_multi_constructor("!", lambda loader, suffix, node: node.tag)


def documents(sim, *args, activity):
    """The document of each format (they must agree) and the text form of the command."""
    out = {}
    for name, parse in FORMATS.items():
        result = sim.vorl(*args, "-o", name, activity=activity)
        assert result.returncode == 0, result.stderr
        out[name] = parse(result.stdout)  # the whole of standard output is the document
    assert out["json"] == out["yaml"]
    text = sim.vorl(*args, activity=activity)
    assert text.returncode == 0, text.stderr
    return out["json"], text.stdout


def table_rows(text):
    """Rows of a framed table: the cells of every `| ... |` line but the heading."""
    rows = [[c.strip() for c in line.strip("|").split("|")]
            for line in text.splitlines() if line.startswith("| ")]
    return rows[1:]


def seconds(text):
    days = 0
    if ", " in text:
        head, text = text.split(", ")
        days = int(head.split()[0])
    h, m, s = (int(x) for x in text.split(":"))
    return days * 86400 + h * 3600 + m * 60 + s


def iso(key):
    return datetime.datetime.strptime(key, "%Y-%m-%dt%H:%M:%S").astimezone().isoformat()


def run_status(entry):
    ran, succeeded = entry["ran"], entry["succeeded"]
    if ran is True:
        return {True: "Succeeded", False: "Failed"}.get(succeeded, "N/A")
    if isinstance(ran, str):
        return ran
    return succeeded if isinstance(succeeded, str) else "N/A"


@pytest.mark.sim(speed=4, scenario={"faults": {"fail": [{"stage": "deliver-product"}]}})
def test_documents_match_the_histories_and_the_tables(sim):
    sim.make_media("a1")
    run = sim.vorl("-m", "a1", "run", "-r", "process-media", "pre-install-check",
                   "deliver-product", "-s", "pre-install-check", activity="a1")
    assert run.returncode == 1
    note = sim.vorl("activity", "paused", "--comment", "waiting: for \"the\" fix", activity="a1")
    assert note.returncode == 0, note.stderr

    # list-stages
    with open(os.path.join(sim.vorl_state_dir, "stage_hist.yaml")) as f:
        hist = yaml.safe_load(f)
    doc, text = documents(sim, "list-stages", activity="a1")
    assert doc["activity"] == "a1"
    assert [s["stage"] for s in doc["stages"]] == list(hist["status"])
    for stage in doc["stages"]:
        recorded = hist["status"][stage["stage"]]
        assert stage["status"] == run_status(recorded)
        duration = recorded["duration"]
        assert stage["duration"] == (duration if duration is not None else "N/A")
        assert stage["duration_seconds"] == (seconds(duration) if duration not in (None, "N/A") else None)
    assert {s["status"] for s in doc["stages"]} >= {"Succeeded", "Skipped", "Paused", "N/A"}
    # The Usual column shows once a stage has an estimate (here process-media,
    # which succeeded); the document holds it, null where the column says N/A.
    assert [[s["stage"], s["description"], s["status"], s["duration"], s["usual"] or "N/A"]
            for s in doc["stages"]] == table_rows(text)
    assert doc["stages"][0]["usual_seconds"] == doc["stages"][0]["duration_seconds"]
    assert doc["summary"] == {k.replace(" ", "_"): v for k, v in hist["summary"].items()}
    assert "command_line" in doc["summary"] and "log_dir" in doc["summary"]

    # activity
    with open(os.path.join(sim.vorl_state_dir, "activity_dict.yaml")) as f:
        states = yaml.load(f, Loader=Loader)["a1"]["states"]
    doc, text = documents(sim, "activity", activity="a1")
    keys = sorted(states)
    assert [e["timestamp"] for e in doc["entries"]] == [iso(k) for k in keys]
    for n, (key, entry) in enumerate(zip(keys, doc["entries"])):
        recorded = states[key]
        for field in ("session", "state", "workflow_id", "status", "comment", "command"):
            assert entry[field] == recorded.get(field), (key, field)
        following = keys[n + 1] if n + 1 < len(keys) else key
        gap = (datetime.datetime.strptime(following, "%Y-%m-%dt%H:%M:%S")
               - datetime.datetime.strptime(key, "%Y-%m-%dt%H:%M:%S"))
        assert entry["duration_seconds"] == int(gap.total_seconds())
        assert seconds(entry["duration"]) == entry["duration_seconds"]
    # The table's rows hold the same texts, None where the document holds null.
    shown = [r for r in table_rows(text) if re.match(r"\d{4}-\d\d-\d\dt", r[0])]
    assert [[r[0], r[1], r[2], r[3], r[4]] for r in shown] == [
        [k, str(e["state"]), str(e["workflow_id"]), str(e["status"]), e["duration"]]
        for k, e in zip(keys, doc["entries"])]
    summary = doc["summary"]
    assert summary["start_time"] == iso(keys[0]) and summary["end_time"] == iso(keys[-1])
    assert summary["total_time"] in text and f"  Total time: {summary['total_time']}" in text
    for item in summary["sessions"]:
        assert f"    {item['session']}: {item['duration']}" in text
    assert [s["state"] for s in summary["states"]] == [
        s for s in ("in_progress", "waiting_admin", "paused", "debug", "blocked")
        if any(e.get("state") == s for e in states.values())]
    assert f"  Unpaused time: {summary['unpaused_time']}" in text
    assert doc["known_to_service"] is True

    # workflow: the list, then records
    doc, text = documents(sim, "workflow", activity="a1")
    files = sorted(os.listdir(os.path.join(sim.vorl_state_dir, "sessions")))
    assert [w["workflow_id"] for w in doc["workflows"]] == text.split()
    assert [f"{w['workflow_id']}-{w['stage']}.yaml" for w in doc["workflows"]] == files
    first = doc["workflows"][0]["workflow_id"]
    doc, text = documents(sim, "workflow", first, "-d", activity="a1")
    records = list(yaml.load_all(text, Loader=Loader))
    assert len(doc["workflows"]) == len(records) == 1
    record, shown = records[0], doc["workflows"][0]
    assert shown["args"]["func"] == record["args"]["func"].rsplit(".", 1)[1] == "process_install"
    record["args"]["func"] = shown["args"]["func"]
    assert shown == record

    # list-activities, and activity without an activity named
    doc, text = documents(sim, "list-activities", activity=None)
    assert doc == {"activities": text.split()} and "a1" in doc["activities"]
    result = sim.vorl("activity", "-o", "json", dirs=False)
    assert result.returncode == 0 and json.loads(result.stdout) == doc


def test_without_an_activity_and_on_errors(sim):
    # The plain stage list, no status.
    result = sim.vorl("list-stages", "-o", "yaml", dirs=False)
    assert result.returncode == 0, result.stderr
    stages = yaml.safe_load(result.stdout)["stages"]
    assert len(stages) == 11 and set(stages[0]) == {"stage", "description"}
    # A syntax error stays a syntax error.
    result = sim.vorl("list-stages", "-o", "xml", activity="e1")
    assert result.returncode == 2 and "invalid choice: 'xml'" in result.stderr
    assert result.stdout == ""
    # No sessions directory: the unexpected error, nothing on standard output.
    result = sim.vorl("workflow", "-o", "json", activity="e1")
    assert result.returncode == 1 and result.stdout == ""
    assert "An unexpected error occurred" in result.stderr
    # An unknown workflow: the warning on standard error, an empty list, status 0.
    os.makedirs(os.path.join(sim.vorl_state_dir, "sessions"), exist_ok=True)
    result = sim.vorl("workflow", "nosuch", "-o", "json", activity="e1")
    assert result.returncode == 0
    assert json.loads(result.stdout) == {"workflows": []}
    assert "Could not find a sessions for workflows: nosuch." in result.stderr
    # A refused state request keeps its status and prints no document.
    result = sim.vorl("activity", "paused", "--time", "2020-01-01 00:00:00", "-o", "json",
                      activity="e1")
    assert result.returncode == 1 and result.stdout == ""
    # An activity without entries: the document says so.
    result = sim.vorl("activity", "-o", "json", activity="e1")
    doc = json.loads(result.stdout)
    assert doc["entries"] == [] and doc["summary"] is None
