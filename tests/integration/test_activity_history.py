"""The activity history through the built vorl: the activity file as written, the
activity report as printed, damaged and corrupt files, the status refresh of a
running entry from the simulated cluster, dry run, and a crash while writing."""

import os
import re
import resource
import subprocess

import pytest
import yaml

from conftest import VORL_BIN

FILE = "activity_dict.yaml"


@pytest.fixture
def sim(sim):
    # vorl creates only the log directory it makes up itself, not one it is given.
    os.makedirs(sim.log_dir, exist_ok=True)
    return sim


class Handler(str):
    """A `func` handler reference: its tag."""


class Loader(yaml.SafeLoader):
    pass


class Dumper(yaml.SafeDumper):
    def ignore_aliases(self, data):
        return True  # vorl's entries share nothing; each is written out in full


Loader.add_multi_constructor("!", lambda loader, suffix, node: Handler(node.tag))
Loader.add_multi_constructor("tag:yaml.org,2002:python/",
                             lambda loader, suffix, node: Handler(node.tag))
Dumper.add_representer(Handler, lambda dumper, value: dumper.represent_scalar(str(value), ""))


def dump(data):
    """The activity file as python3-yaml writes it: our writer must match it."""
    return yaml.dump(data, Dumper=Dumper, default_flow_style=False, allow_unicode=False)


def activity_file(sim):
    return os.path.join(sim.vorl_state_dir, FILE)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, content):
    with open(path, "wb" if isinstance(content, bytes) else "w") as f:
        f.write(content)


def install_log(sim):
    return read_bytes(os.path.join(sim.log_dir, "install.log")).decode()


def backups(sim):
    return sorted(n for n in os.listdir(sim.vorl_state_dir) if n.startswith(FILE + "."))


def title_and_empty_table(name):
    return (
        "+------------------------------------------------------------------------------------+\n"
        f"| Activity: {name:<72} |\n"
        "+-----------------+----------+-------------------------+--------+----------+---------+\n"
        "| Start / Session | Category | Command / Argo Workflow | Status | Duration | Comment |\n"
        "+-----------------+----------+-------------------------+--------+----------+---------+\n"
        "+-----------------+----------+-------------------------+--------+----------+---------+\n")


EMPTY_FILE = re.compile(r"a1:\n  start: '\d{4}-\d\d-\d\dt\d\d:\d\d:\d\d'\n  states: \{\}\n\Z")


def test_fresh_activity_writes_an_empty_history_and_reads_it_back(sim):
    first = sim.vorl("activity", activity="a1")
    assert first.returncode == 0, first.stderr
    assert EMPTY_FILE.match(read_bytes(activity_file(sim)).decode())
    assert first.stdout == title_and_empty_table("a1 [local only]")

    second = sim.vorl("activity", activity="a1")
    assert second.returncode == 0, second.stderr
    assert second.stdout == first.stdout
    assert backups(sim) == []


RUN_COMMAND = ("/usr/bin/vorl -a a1 --state-dir /var/tmp/state --log-dir /var/tmp/log run "
               "-b process-media -e deliver-product")
RUN_ARGS = {"activity": "a1", "func": Handler("!vorl/handler:cli.process_install"),
            "media_dir": "/etc/dovra/upgrade/mirel/a1", "skip_stages": [], "force": False,
            "concurrency": None, "limit_managed_rollout": ["Compute"]}


def entry(state, session, workflow, status, comment, command=RUN_COMMAND, args=RUN_ARGS, **extra):
    return {"state": state, "session": session, "workflow_id": workflow, "status": status,
            "comment": comment, "command": command, "args": args, **extra}


# An entry before the first session, two sessions (one with a long command that
# wraps), an entry of an older release (sessionid, a tag of its own), and a
# closing entry more than a day later.
HISTORY = {"a1": {"start": "2023-06-01t09:59:00", "states": {
    "2023-06-01t09:59:00": entry("paused", None, None, "n/a", "waiting for media",
                                 command="/usr/bin/vorl -a a1 activity paused",
                                 args={"func": Handler("tag:yaml.org,2002:python/name:old.lib.process_activity")}),
    "2023-06-01t10:00:03": entry("in_progress", "s1", "w1", "Succeeded", "Run process-media"),
    "2023-06-01t10:06:41": entry("in_progress", "s2", "w2", "Succeeded", "Run deliver-product"),
    "2023-06-02t12:14:20": entry("waiting_admin", None, None, None, None),
}}}

STAGE_HIST = """status:
  process-media:
    ran: true
    succeeded: true
    duration: 0:06:38
  pre-install-check:
    ran: Skipped
    succeeded: Skipped
    duration: N/A
summary: {}
"""

EXPECTED_REPORT = """\
+------------------------------------------------------------------------------------------------------------------------------------------+
| Activity: a1 [local only]                                                                                                                |
+---------------------+---------------+-------------------------------------------------+-----------+----------------+---------------------+
| Start / Session     | Category      | Command / Argo Workflow                         | Status    | Duration       | Comment             |
+---------------------+---------------+-------------------------------------------------+-----------+----------------+---------------------+
| 2023-06-01t09:59:00 | paused        | None                                            | n/a       | 0:01:03        | waiting for media   |
| ------------------- | -----         | -----                                           | -----     | -----          | -----               |
| session: s1         |               | command: /usr/bin/vorl -a a1 --state-dir \\      |           |                |                     |
|                     |               | /var/tmp/state --log-dir /var/tmp/log run -b \\  |           |                |                     |
|                     |               | process-media -e deliver-product                |           |                |                     |
| 2023-06-01t10:00:03 | in_progress   | w1                                              | Succeeded | 0:06:38        | Run process-media   |
| ------------------- | -----         | -----                                           | -----     | -----          | -----               |
| session: s2         |               | command: /usr/bin/vorl -a a1 --state-dir \\      |           |                |                     |
|                     |               | /var/tmp/state --log-dir /var/tmp/log run -b \\  |           |                |                     |
|                     |               | process-media -e deliver-product                |           |                |                     |
| 2023-06-01t10:06:41 | in_progress   | w2                                              | Succeeded | 1 day, 2:07:39 | Run deliver-product |
| 2023-06-02t12:14:20 | waiting_admin | None                                            | None      | 19:45:40       | None                |
| 2023-06-03t08:00:00 | paused        | None                                            | n/a       | 0:00:00        | lunch break         |
+---------------------+---------------+-------------------------------------------------+-----------+----------------+---------------------+
Summary:
  Start time: 2023-06-01t09:59:00
  End time:   2023-06-03t08:00:00

  Time spent in sessions:
    s1: 0:06:38
    s2: 1 day, 21:53:19

  Stage Durations:
        process-media: 0:06:38
    pre-install-check: N/A

  Time spent in states:
  in_progress: 1 day, 2:14:17
waiting_admin: 19:45:40
       paused: 0:01:03

  Total time: 1 day, 22:01:00
  Unpaused time: 1 day, 21:59:57
"""


def test_recorded_state_file_and_report(sim):
    canonical = dump(HISTORY)
    write(activity_file(sim), canonical)
    write(os.path.join(sim.vorl_state_dir, "stage_hist.yaml"), STAGE_HIST)

    result = sim.vorl("activity", "paused", "--time", "2023-06-03 08:00", "--create",
                      "--comment", "lunch break", activity="a1")
    assert result.returncode == 0, result.stderr
    assert result.stdout == EXPECTED_REPORT

    # Every entry that was there is written back exactly as python3-yaml writes
    # it (tags as they were read); the new entry follows at the end.
    written = read_bytes(activity_file(sim)).decode()
    head = canonical.rstrip("\n")
    assert written.startswith(head + "\n    '2023-06-03t08:00:00':\n"), written
    new = yaml.load(written, Loader=Loader)["a1"]["states"]["2023-06-03t08:00:00"]
    assert {k: v for k, v in new.items() if k not in ("args", "command")} == {
        "state": "paused", "session": None, "workflow_id": None, "status": "n/a",
        "comment": "lunch break", "create": True, "timestamp": "2023-06-03 08:00"}
    assert new["command"].endswith(" activity paused --time 2023-06-03 08:00 --create "
                                   "--comment lunch break")
    assert new["args"]["func"] == "!vorl/handler:cli.process_activity"
    assert new["args"]["activity"] == "a1"
    assert new["args"]["state_dir"] == sim.vorl_state_dir
    assert written == dump(yaml.load(written, Loader=Loader))


def test_sessionid_of_older_files_is_written_as_workflow_id(sim):
    write(activity_file(sim), dump({"a1": {"start": "2023-06-01t10:00:03", "states": {
        "2023-06-01 10:00:03": {"sessionid": "w7", "status": "Succeeded", "state": "in_progress"},
    }}}))
    result = sim.vorl("activity", "blocked", "--comment", "waiting", activity="a1")
    assert result.returncode == 0, result.stderr
    states = yaml.load(read_bytes(activity_file(sim)), Loader=Loader)["a1"]["states"]
    assert states["2023-06-01t10:00:03"] == {"workflow_id": "w7", "status": "Succeeded",
                                             "state": "in_progress"}


@pytest.mark.parametrize("content", [b"", b"# nothing\n", b"- a\n- b\n", b"{}\n", b"a1: text\n",
                                     b"just text\n", b"a1:\n"])
def test_corrupt_files_are_backed_up_byte_for_byte_and_replaced(sim, content):
    write(activity_file(sim), content)
    result = sim.vorl("activity", activity="a1")
    assert result.returncode == 0, result.stderr
    assert backups(sim) == [FILE + ".0"]
    assert read_bytes(activity_file(sim) + ".0") == content
    assert EMPTY_FILE.match(read_bytes(activity_file(sim)).decode())
    assert (f"Activity file {activity_file(sim)} seems corrupt.\n"
            f"Backing it up to {activity_file(sim)}.0 and creating a new one.") in install_log(sim)

    # The next corrupt file goes to the next free number.
    write(activity_file(sim), b"- again\n")
    assert sim.vorl("activity", activity="a1").returncode == 0
    assert backups(sim) == [FILE + ".0", FILE + ".1"]
    assert read_bytes(activity_file(sim) + ".1") == b"- again\n"


@pytest.mark.parametrize("content, message", [
    (b"a1: {}\nb2: {}\n",
     "{file} contains multiple activities.  Remove any manual modifications, or remove the "
     "file, and try again."),
    (b"b: {start: '2023-06-01t10:00:03', states: {}}\n",
     "{file} contains the activity b, but a1 was specified."),
    (b"a1:\n  states:\n    soon: {state: paused}\n",
     "state key 'soon' is not a date and time (Unable to parse date string: soon)"),
    (b"a1:\n  states:\n    '2023-06-01t10:00:03': paused\n",
     "the state entry at '2023-06-01t10:00:03' is not a mapping but string"),
    (b"a1:\n  states: [1, 2]\n", "the states of the activity are not a mapping but array"),
    (b"a1:\n  states:\n    '2023-06-01t10:00:03': {comment: !secret x}\n", "!secret"),
    (b"a1:\n  states:\n    '2023-06-01t10:00:03': {comment: \"caf\xe9\"}\n", "line 3"),
    (b"a1: [unclosed\n", "line 2"),
])
def test_damaged_files_stop_with_a_clear_error_and_stay_unchanged(sim, content, message):
    write(activity_file(sim), content)
    result = sim.vorl("activity", "paused", activity="a1")
    assert result.returncode == 1
    assert message.format(file=activity_file(sim)) in result.stderr
    assert read_bytes(activity_file(sim)) == content
    assert backups(sim) == []


def run_one_stage(sim, stage):
    """A session of one stage at the simulated activity service; its workflow once ended."""
    status, _ = sim.api("POST", "/activities", {"name": "a1", "input_parameters": {}})
    assert status == 201
    status, session = sim.api("POST", "/activities/a1/history/run",
                              {"input_parameters": {"stages": [stage]}})
    assert status == 201, session
    workflow = session["workflows"][0]["id"]

    def finished():
        got = sim.kubectl("-n", "argo", "get", f"Workflow/{workflow}", "-o", "yaml")
        doc = yaml.safe_load(got.stdout) if got.returncode == 0 else None
        if doc and (doc.get("status") or {}).get("finishedAt"):
            return doc
        return None

    doc = sim.wait_for(finished, timeout=300, what=f"workflow {workflow} to finish")
    return session["name"], workflow, doc


@pytest.mark.parametrize("outcome, closing", [("Succeeded", "waiting_admin"), ("Failed", "debug")])
@pytest.mark.sim(speed=200, scenario={"faults": {"fail": [{"stage": "pre-install-check",
                                                           "phase": "Failed", "times": 0}]}})
def test_running_entry_is_refreshed_and_closed_at_the_finish_time(sim, outcome, closing):
    stage = "pre-install-check" if outcome == "Failed" else "deliver-product"
    session, workflow, doc = run_one_stage(sim, stage)
    assert doc["metadata"]["labels"]["workflows.argoproj.io/phase"] == outcome
    finished = doc["status"]["finishedAt"]  # UTC with Z; its clock fields become the key
    closing_key = finished.replace("T", "t").rstrip("Z")[:19]

    write(activity_file(sim), dump({"a1": {"start": "2023-06-01t10:00:03", "states": {
        "2023-06-01t10:00:03": entry("in_progress", session, workflow, "Running", f"Run {stage}"),
    }}}))
    result = sim.vorl("activity", activity="a1")
    assert result.returncode == 0, result.stderr

    states = yaml.load(read_bytes(activity_file(sim)), Loader=Loader)["a1"]["states"]
    assert list(states) == ["2023-06-01t10:00:03", closing_key]
    assert states["2023-06-01t10:00:03"]["status"] == outcome
    assert states[closing_key]["state"] == closing
    assert states[closing_key]["timestamp"] == finished
    assert states[closing_key]["create"] is True
    assert states[closing_key]["args"]["func"] == "!vorl/handler:cli.process_activity"
    # The service knows the activity now: no " [local only]".
    assert result.stdout.splitlines()[1].startswith("| Activity: a1 |") or \
        re.match(r"\| Activity: a1 +\|$", result.stdout.splitlines()[1])

    # Loading again asks the cluster again but records nothing new.
    again = sim.vorl("activity", activity="a1")
    assert again.returncode == 0, again.stderr
    assert list(yaml.load(read_bytes(activity_file(sim)), Loader=Loader)["a1"]["states"]) == \
        list(states)


def test_workflow_the_cluster_does_not_know_reads_as_unknown(sim):
    write(activity_file(sim), dump({"a1": {"start": "2023-06-01t10:00:03", "states": {
        "2023-06-01t10:00:03": entry("in_progress", "s1", "nosuch", "Running", "Run x"),
    }}}))
    result = sim.vorl("-l", "DEBUG", "activity", "paused", "--time", "2023-06-01t10:00:03",
                      "--status", "Failed", activity="a1")
    assert result.returncode == 0, result.stderr
    assert "Unable to get workflow nosuch: " in install_log(sim)
    states = yaml.load(read_bytes(activity_file(sim)), Loader=Loader)["a1"]["states"]
    assert list(states) == ["2023-06-01t10:00:03"]  # no closing entry
    assert states["2023-06-01t10:00:03"]["status"] == "Failed"
    assert states["2023-06-01t10:00:03"]["state"] == "paused"


def test_dry_run_writes_nothing(sim):
    result = sim.vorl("--dryrun", "activity", "paused", activity="a1")
    assert result.returncode == 0, result.stderr
    assert not os.path.exists(activity_file(sim))
    assert "| paused " in result.stdout

    write(activity_file(sim), dump(HISTORY))
    before = read_bytes(activity_file(sim))
    result = sim.vorl("--dryrun", "activity", "debug", "--time", "2023-06-01t10:00:03",
                      activity="a1")
    assert result.returncode == 0, result.stderr
    assert read_bytes(activity_file(sim)) == before


@pytest.mark.parametrize("args, lines", [
    (["--create"], ["ERR  The `--create` flag was passed without the <state> positional parameter",
                    "ERR  Please include one of the following states: in_progress, "
                    "waiting_admin, paused, debug, blocked"]),
    (["paused", "--time", "2023-06-01 10:00:04"],
     ["ERR  No state exists at 2023-06-01t10:00:04.  If you wish to create a new state back in "
      "time, use --create"]),
    (["paused", "--time", "next week", "--create"],
     ["ERR  Unable to parse date string: next week"]),
])
def test_refused_state_requests_exit_1_and_change_nothing(sim, args, lines):
    write(activity_file(sim), dump(HISTORY))
    before = read_bytes(activity_file(sim))
    result = sim.vorl("activity", *args, activity="a1")
    assert result.returncode == 1
    for line in lines:
        assert line in result.stderr.splitlines()
    # Only the end-of-run report, repeating the errors.
    assert result.stdout == "\nError Summary:\n" + "".join(f"   {line[5:]}\n" for line in lines)
    assert read_bytes(activity_file(sim)) == before


def test_invalid_status_from_an_input_file_is_refused(sim):
    input_file = os.path.join(sim.root, "input.yaml")
    write(input_file, "activity:\n    status: install\n")
    result = sim.vorl("-i", input_file, "activity", "paused", activity="a1")
    assert result.returncode == 1
    assert "ERR  Invalid status: install" in result.stderr.splitlines()
    assert EMPTY_FILE.match(read_bytes(activity_file(sim)).decode())


def test_a_file_size_limit_is_reported_like_a_full_disk(sim):
    # A history of some 300 kB, and a file size limit of 100 kB: the write of
    # the new file fails halfway, as on a full disk. vorl says so and ends
    # with status 1 (not killed by SIGXFSZ); the old file and no temporary
    # file remain.
    states = {f"2023-06-{1 + i // 1440:02d}t{(i // 60) % 24:02d}:{i % 60:02d}:00":
              entry("in_progress", f"s{i // 11}", f"w{i}", "Succeeded", f"Run {i}")
              for i in range(600)}
    write(activity_file(sim), dump({"a1": {"start": min(states), "states": states}}))
    before = read_bytes(activity_file(sim))
    assert len(before) > 200_000

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

    cmd = [VORL_BIN, "-a", "a1", "-b", sim.base_dir, "-s", sim.vorl_state_dir, "--log-dir",
           sim.log_dir, "activity", "paused", "--comment", "crash now"]
    result = subprocess.run(cmd, env=sim.env, text=True, capture_output=True, timeout=600,
                            cwd=sim.root, preexec_fn=limit_file_size)
    assert result.returncode == 1, (result.returncode, result.stderr)
    assert (f"ERR  cannot write {activity_file(sim)}: write failed: File too large"
            in result.stderr.splitlines()), result.stderr
    assert read_bytes(activity_file(sim)) == before
    assert sorted(os.listdir(sim.vorl_state_dir)) == [".state.lock", FILE, "stage_hist.yaml"]

    # Without the limit the same request goes through.
    assert sim.vorl("activity", "paused", "--comment", "again", activity="a1").returncode == 0
    assert len(read_bytes(activity_file(sim))) > len(before)


def test_without_an_activity_the_service_activities_are_listed(sim):
    for name in ("zeta", "alpha"):
        assert sim.api("POST", "/activities", {"name": name, "input_parameters": {}})[0] == 201
    result = sim.vorl("activity", dirs=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "alpha\nzeta\n"

    refused = sim.vorl("activity", "paused", dirs=False)
    assert refused.returncode == 1
    assert "Recording a state needs an activity" in refused.stderr
    assert refused.stdout == ""


@pytest.mark.sim(speed=4)
def test_a_closing_entry_never_amends_an_entry_in_its_second(sim):
    sim.make_media("a1")
    assert sim.vorl("-m", "a1", "run", "-r", "process-media", activity="a1").returncode == 0
    workflow = next(e["workflow_id"] for e in yaml.load(read_bytes(activity_file(sim)),
                                                         Loader=Loader)["a1"]["states"].values()
                    if e["workflow_id"])
    finished = sim.kubectl("-n", "argo", "get", f"workflow/{workflow}", "-o",
                           "jsonpath={.status.finishedAt}")
    assert finished.returncode == 0, finished.stderr
    second = finished.stdout.strip().rstrip("Z").replace("T", "t")
    # A resume annotation (written by a resume that was then stopped) in the
    # second the workflow finished, last in the history: loading it adds the
    # closing entry at that second, which must not take the annotation's place.
    annotation = {"state": None, "session": None, "workflow_id": workflow, "status": "resume",
                  "comment": "after fix", "command": "vorl -a a1 resume after fix",
                  "args": {"activity": "a1", "comment": ["after", "fix"]}}
    write(activity_file(sim), dump({"a1": {"start": second, "states": {second: annotation}}}))

    result = sim.vorl("activity", activity="a1")
    assert result.returncode == 0, result.stderr
    states = yaml.load(read_bytes(activity_file(sim)), Loader=Loader)["a1"]["states"]
    assert states[second] == annotation
    assert len(states) == 2
    closing = next(e for key, e in states.items() if key != second)
    assert closing["state"] == "waiting_admin"
    assert sorted(states)[0] == second
