"""Start-up as the user sees it: exit statuses, which stream each message goes
to, which directories are created, and the stage listing."""

import os
import re
import signal
import subprocess

import pytest

from cli_helpers import VORL_BIN, clean_env, install_log, run_vorl

PLAIN_TABLE = """\
+----------------------------+----------------------------------------------------------------------------------------+
| Stage                      | Description                                                                            |
+----------------------------+----------------------------------------------------------------------------------------+
| process-media              | Inventory and extract products in the media directory for use in subsequent stages     |
| pre-install-check          | Perform pre-install readiness checks                                                   |
| deliver-product            | Upload product content onto the system                                                 |
| update-fenric-config       | Merge working branches and perform automated FENRIC configuration                      |
| update-kesh-config         | Update KESH configuration utilizing yorp bootprep                                      |
| prepare-images             | Build and configure management node and/or managed node images utilizing yorp bootprep |
| management-nodes-rollout   | Rolling rebuild of management nodes                                                    |
| deploy-product             | Deploy services to system                                                              |
| post-install-service-check | Perform post-install checks of deployed product services                               |
| managed-nodes-rollout      | Rolling reboot of managed nodes                                                        |
| post-install-check         | Perform post-install checks                                                            |
+----------------------------+----------------------------------------------------------------------------------------+
"""


STAGES = [line.split("|")[1].strip() for line in PLAIN_TABLE.splitlines()[3:-1]]
DESCRIPTIONS = [line.split("|")[2].strip() for line in PLAIN_TABLE.splitlines()[3:-1]]


def framed(headings, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(headings, *rows)]
    rule = "+" + "+".join("-" * (width + 2) for width in widths) + "+"
    line = lambda cells: "|" + "|".join(f" {cell:<{w}} " for cell, w in zip(cells, widths)) + "|"
    return "\n".join([rule, line(headings), rule, *map(line, rows), rule]) + "\n"


def status_table(statuses: dict, usual: dict | None = None) -> str:
    """The long table with status and duration; stages not named are N/A. With
    `usual`, the column of the stages' usual durations too."""
    rows = [[stage, description, *statuses.get(stage, ("N/A", "N/A"))]
            for stage, description in zip(STAGES, DESCRIPTIONS)]
    headings = ["Stage", "Description", "Status", "Duration"]
    if usual is not None:
        headings.append("Usual")
        for row in rows:
            row.append(usual.get(row[0], "N/A"))
    return framed(headings, rows)


def timestamp(tmp_path):
    runs = [p.name for p in (tmp_path / "base/log").iterdir() if p.is_dir()]
    assert len(runs) == 1 and re.fullmatch(r"\d{14}", runs[0])
    return runs[0]


def test_no_argument_at_all(tmp_path):
    result = run_vorl(tmp_path)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == "A subcommand was not specified.\n"
    assert list(tmp_path.iterdir()) == []


def test_activity_only_from_environment_needs_an_argument(tmp_path):
    (tmp_path / "in.yaml").write_text(f"global:\n  base_dir: {tmp_path}/base\n")
    result = run_vorl(tmp_path, VORL_ACTIVITY="a", VORL_INPUT_FILE=str(tmp_path / "in.yaml"))
    assert result.returncode == 1
    assert (tmp_path / "base/state").is_dir() and (tmp_path / "base/log").is_dir()
    assert f"ERR  {VORL_BIN} requires at least 1 argument\n" in result.stderr
    assert "usage: vorl [-h]" in result.stderr
    # The end-of-run report repeats the error.
    assert result.stdout == f"\nError Summary:\n   {VORL_BIN} requires at least 1 argument\n"


def test_invalid_activity_name_after_directories_and_stage_validation(tmp_path):
    result = run_vorl(tmp_path, "-a", "Upper", "-b", "base", "list-stages")
    assert result.returncode == 1
    assert result.stderr.startswith(
        "ERR  Activity Upper invalid. Names must only contain lowercase letters, numbers, "
        "periods, and dashes\nusage: vorl [-h]")
    assert result.stdout == (
        "\nError Summary:\n   Activity Upper invalid. Names must only contain lowercase letters, "
        "numbers, periods, and dashes\n")
    assert (tmp_path / "base/state/stage_hist.yaml").is_file()
    assert (tmp_path / "base/log/install.log").is_symlink()


@pytest.mark.parametrize("subcommand", ["run", "workflow"])
def test_activity_required(tmp_path, subcommand):
    result = run_vorl(tmp_path, subcommand)
    assert result.returncode == 1
    assert result.stdout == "ERROR: --activity is required.\n"
    assert result.stderr.startswith("usage: vorl [-h]")
    assert "\nsubcommands:\n" in result.stderr
    assert list(tmp_path.iterdir()) == []


def test_list_stages_without_activity(tmp_path):
    for name in ("ls", "list-stages"):
        result = run_vorl(tmp_path, name)
        assert (result.returncode, result.stdout, result.stderr) == (0, PLAIN_TABLE, "")
    assert list(tmp_path.iterdir()) == []


def test_list_stages_with_activity(tmp_path):
    result = run_vorl(tmp_path, "-a", "x", "-b", "base", "ls")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == status_table({})
    history = (tmp_path / "base/state/stage_hist.yaml").read_text()
    assert history.count("    ran: false\n    succeeded: false\n    duration: null\n") == 11
    assert history.endswith("summary: {}\n")


def test_skip_run_records_history_and_listing_shows_it(tmp_path):
    result = run_vorl(tmp_path, "-a", "x", "-b", "base", "run", "-s", "deliver-product")
    # There is no cluster here: the run stops with an error, never success.
    assert result.returncode == 1
    assert "\nERR  " in "\n" + result.stderr
    history = (tmp_path / "base/state/stage_hist.yaml").read_text()
    assert history == (
        "status:\n"
        + "".join(
            f"  {stage}:\n"
            + ("    ran: Skipped\n    succeeded: Skipped\n    duration: N/A\n"
               if stage == "deliver-product"
               else "    ran: false\n    succeeded: false\n    duration: null\n")
            for stage in STAGES
        )
        + "summary:\n"
        + f"  command line: {VORL_BIN} -a x -b base run -s deliver-product\n")
    listing = run_vorl(tmp_path, "-a", "x", "-b", "base", "ls")
    assert listing.returncode == 0
    # The summary shown is the one of the last run that wrote the history.
    assert listing.stdout.startswith(status_table({"deliver-product": ("Skipped", "N/A")}) + (
        f"Install Summary\ncommand line: {VORL_BIN} -a x -b base run -s deliver-product\n"))


def test_listing_shows_the_stored_summary(tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    (state / "stage_hist.yaml").write_text(
        "status:\n"
        "  process-media: {ran: true, succeeded: true, duration: '1:05:12'}\n"
        "  pre-install-check: {ran: false, succeeded: Paused, duration: '0:00:07'}\n"
        "summary:\n"
        "  command line: vorl -a x run\n"
        "  media_dir: /m/x\n"
        "  ran_stages: [process-media]\n")
    result = run_vorl(tmp_path, "-a", "x", "-s", "state", "--log-dir", ".", "ls")
    assert result.returncode == 0
    # The successful run gives process-media its usual duration.
    assert result.stdout == status_table({
        "process-media": ("Succeeded", "1:05:12"),
        "pre-install-check": ("Paused", "0:00:07"),
    }, usual={"process-media": "1:05:12"}) + "Install Summary\ncommand line: vorl -a x run\nmedia dir: /m/x\n"


def test_invalid_stage_options(tmp_path):
    result = run_vorl(tmp_path, "-a", "x", "-b", "base", "run", "-s", "bogus", "other",
                      "-e", "nowhere")
    assert result.returncode == 1
    assert result.stderr == (
        f"INFO All logs will be stored in base/log/{timestamp(tmp_path)}\n"
        "ERR  invalid stage (nowhere) found in --end-stage.\n"
        "ERR  invalid stage (bogus) found in --skip-stages\n"
        "ERR  invalid stage (other) found in --skip-stages\n")
    assert result.stdout == "\nAll stages must be one of the following:\n" + PLAIN_TABLE


def test_run_stages_with_begin_stage(tmp_path):
    result = run_vorl(tmp_path, "-a", "x", "-b", "base", "run", "-r", "deliver-product",
                      "-b", "process-media")
    assert result.returncode == 1
    assert result.stderr == (
        f"INFO All logs will be stored in base/log/{timestamp(tmp_path)}\n"
        "ERR  argument -r/--run-stages: not allowed with -b/--begin-stage or -e/--end-stage\n")


def test_given_state_directory_must_exist(tmp_path):
    result = run_vorl(tmp_path, "-a", "x", "-b", "base", "-s", "missing", "-l", "DEBUG", "ls")
    assert result.returncode == 1
    assert result.stdout == "ERROR: State directory missing does not exist.\n"
    assert not (tmp_path / "missing").exists()
    assert (tmp_path / "base/log").is_dir()


def test_both_directory_problems_are_shown(tmp_path):
    (tmp_path / "file").write_text("")
    result = run_vorl(tmp_path, "-a", "x", "-b", "file", "--log-dir", "nolog", "ls")
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[0] == "ERROR: Unable to create file/state"
    assert lines[1].startswith("ERROR: ") and "file/state" in lines[1]
    assert lines[2:] == [
        "ERROR: State directory file/state does not exist.",
        "ERROR: Log directory nolog does not exist.",
    ]
    assert not (tmp_path / "nolog").exists()


def test_empty_base_dir_is_the_current_directory(tmp_path):
    result = run_vorl(tmp_path, "-a", "x", "--base-dir", "", "ls")
    assert result.returncode == 0
    assert (tmp_path / "state/stage_hist.yaml").is_file()
    assert (tmp_path / "log/install.log").is_symlink()


def test_subcommands_that_act_on_an_activity_need_one(tmp_path):
    for name in ("resume", "restart", "abort"):
        result = run_vorl(tmp_path, name)
        assert result.returncode == 1
        # Without an activity the message is bare text.
        assert result.stderr == (f"The '{name}' subcommand needs an activity: name it with "
                                 "-a/--activity or VORL_ACTIVITY.\n")


def test_help_on_stdout_with_status_zero(tmp_path):
    result = run_vorl(tmp_path, "-h")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith("usage: vorl [-h] [-i INPUT_FILE] [-w] [-a ACTIVITY]")
    assert "--media-host" not in result.stdout and "dryrun" not in result.stdout
    run_help = run_vorl(tmp_path, "-a", "x", "run", "--help")
    assert run_help.returncode == 0
    assert run_help.stdout.startswith("usage: vorl run [-h]")
    assert "\nValid stages:\n process-media " in run_help.stdout
    assert list(tmp_path.iterdir()) == []
    wide = run_vorl(tmp_path, "-h", COLUMNS="140")
    assert max(map(len, wide.stdout.splitlines())) > 80


@pytest.mark.parametrize("words,message", [
    (["--bogus", "ls"], "vorl: error: unrecognized arguments: --bogus"),
    (["-l", "DRYRUN", "ls"],
     "vorl: error: argument -l/--level: invalid choice: 'DRYRUN' (choose from 'CRITICAL', "
     "'ERROR', 'WARNING', 'INFO', 'DEBUG', 'TRACE')"),
    (["-a", "x", "run", "-cmrp", "lots"],
     "vorl run: error: argument -cmrp/--concurrent-management-rollout-percentage: "
     "invalid int value: 'lots'"),
    (["nonsense"], "vorl: error: argument subcommand: invalid choice: 'nonsense' (choose from "
     "'run', 'list-stages', 'ls', 'resume', 'restart', 'abort', 'activity', 'list-activities', "
     "'la', 'workflow')"),
])
def test_syntax_errors(tmp_path, words, message):
    result = run_vorl(tmp_path, *words)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("usage: vorl")
    assert result.stderr.endswith("\n" + message + "\n")
    assert list(tmp_path.iterdir()) == []


def args_line(log_dir):
    match = re.search(r" DBG  args: (.*)\n", install_log(log_dir))
    assert match, install_log(log_dir)
    return match.group(1)


@pytest.mark.parametrize("env,file_activity,words,expected", [
    ({"VORL_ACTIVITY": "b"}, None, ["-a", "c"], "c"),
    ({"VORL_ACTIVITY": "b"}, "d", [], "b"),
    ({}, "d", [], "d"),
])
def test_activity_precedence(tmp_path, env, file_activity, words, expected):
    (tmp_path / "state").mkdir()
    (tmp_path / "log").mkdir()
    (tmp_path / "in.yaml").write_text(
        "global:\n" + (f"  activity: {file_activity}\n" if file_activity else "  level: INFO\n"))
    result = run_vorl(tmp_path, "-i", "in.yaml", *words, "-s", "state", "--log-dir", "log",
                      "ls", **env)
    assert result.returncode == 0, result.stderr
    assert f'"activity":"{expected}"' in args_line(tmp_path / "log")


def test_level_from_input_file(tmp_path):
    (tmp_path / "in.yaml").write_text("global:\n  level: DRYRUN\n")
    result = run_vorl(tmp_path, "-i", "in.yaml", "-a", "x", "-b", "b1", "ls")
    assert result.returncode == 0, result.stderr
    (tmp_path / "in.yaml").write_text("global:\n  level: LOUD\n")
    result = run_vorl(tmp_path, "-i", "in.yaml", "-a", "x", "-b", "b2", "ls")
    assert result.returncode == 1
    assert result.stdout == "ERROR: Unrecognized log level: LOUD\n"
    assert [p.name for p in (tmp_path / "b2/log").iterdir() if p.is_dir()] != []


def test_debug_level_shows_debug_lines_on_stderr(tmp_path):
    result = run_vorl(tmp_path, "-a", "x", "-b", "base", "-l", "DEBUG", "ls")
    assert result.returncode == 0
    assert "DBG  stages=['process-media', 'pre-install-check'," in result.stderr
    assert "DBG  (begin,end)_idx = (0,10)\n" in result.stderr


@pytest.mark.parametrize("file_value,flags,dry", [
    ("true", [], True),
    ("true", ["--no-dryrun"], False),
    ("false", ["--dryrun"], True),
    ("false", ["--dryrun", "--no-dryrun"], False),
])
def test_dryrun_flag(tmp_path, file_value, flags, dry):
    (tmp_path / "in.yaml").write_text(f"global:\n  dryrun: {file_value}\n")
    result = run_vorl(tmp_path, "-i", "in.yaml", "-a", "x", "-b", "base", *flags, "ls")
    assert result.returncode == 0
    assert ("Dryrun enabled" in result.stderr) == dry
    assert ("Dryrun enabled" in install_log(tmp_path / "base/log")) == dry



def test_unusable_stage_history_is_reported_and_kept(tmp_path):
    state = tmp_path / "base/state"
    state.mkdir(parents=True)
    (state / "stage_hist.yaml").write_text("status: [unclosed\n")
    result = run_vorl(tmp_path, "-a", "x", "-b", "base", "ls")
    assert result.returncode == 1
    assert "ERR  An unexpected error occurred: Unable to read stage history" in result.stderr
    assert (state / "stage_hist.yaml").read_text() == "status: [unclosed\n"


def test_empty_activity_is_no_activity(tmp_path):
    result = run_vorl(tmp_path, "-a", "", "ls")
    assert (result.returncode, result.stdout) == (0, PLAIN_TABLE)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name,message", [
    ("../escape", "ERROR: Activity ../escape invalid. Names must only contain lowercase letters, "
                  "numbers, periods, and dashes\n"),
    ("..", "ERROR: Activity .. invalid. A name cannot be '.' or '..'\n"),
])
def test_activity_name_that_leaves_its_directory(tmp_path, name, message):
    (tmp_path / "vorl").mkdir()
    result = run_vorl(tmp_path / "vorl", "-a", name, "-b", name, "ls")
    assert (result.returncode, result.stdout) == (1, message)
    assert list(tmp_path.iterdir()) == [tmp_path / "vorl"]
    assert list((tmp_path / "vorl").iterdir()) == []


def run_with_stdout(tmp_path, stdout, preexec_fn=None, *args):
    """vorl with standard output on `stdout` (a file object, or None with a
    preexec_fn that closes it); returns (status, stderr)."""
    process = subprocess.run([VORL_BIN, *args], cwd=tmp_path, env=clean_env(tmp_path),
                             stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                             text=True, errors="replace", timeout=120)
    return process.returncode, process.stderr


@pytest.mark.parametrize("words", [["-a", "x", "-b", "base", "ls"], ["--help"],
                                   ["-i", "in.yaml", "-w", "--dryrun", "ls"]])
def test_output_to_a_full_device_fails(tmp_path, words):
    with open("/dev/full", "w") as full:
        status, stderr = run_with_stdout(tmp_path, full, None, *words)
    assert status == 1
    assert stderr.endswith("vorl: error writing to standard output: No space left on device\n")


def test_output_to_a_closed_stdout_fails_and_goes_nowhere_else(tmp_path):
    status, stderr = run_with_stdout(tmp_path, None, lambda: os.close(1),
                                     "-a", "x", "-b", "base", "ls")
    assert status == 1
    assert stderr == "vorl: error writing to standard output: Bad file descriptor\n"
    # The install log opened at start-up must not have taken the closed stream's place.
    assert "| process-media" not in install_log(tmp_path / "base/log")


def test_failing_command_keeps_its_status_when_output_also_fails(tmp_path):
    with open("/dev/full", "w") as full:
        status, stderr = run_with_stdout(tmp_path, full, None, "-i", "nope.yaml", "ls")
    assert status == 1
    assert stderr == "vorl: error writing to standard output: No space left on device\n"


def test_reader_gone_ends_quietly(tmp_path):
    read_end, write_end = os.pipe()
    os.close(read_end)
    with os.fdopen(write_end, "w") as pipe:
        status, stderr = run_with_stdout(tmp_path, pipe, None, "-a", "x", "-b", "base", "ls")
    assert (status, stderr) == (-signal.SIGPIPE, "")


def test_commands_started_in_one_second_keep_their_own_logs(tmp_path):
    # A failing run and a listing, started together until both fall into one second.
    env = clean_env(tmp_path)
    for attempt in range(10):
        base = tmp_path / f"base{attempt}"
        commands = {"run": ["run", "-r", "update-kesh-config"], "ls": ["ls"]}
        started = {name: subprocess.Popen([VORL_BIN, "-a", "x", "-b", str(base), *words],
                                          cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
                   for name, words in commands.items()}
        results = {name: process.communicate(timeout=120) for name, process in started.items()}
        runs = sorted(p.name for p in (base / "log").iterdir() if p.is_dir())
        if len(runs) == 2 and runs[1] == runs[0] + "-2":
            break
    else:
        pytest.skip("the two commands never started within one second")
    assert started["run"].returncode == 1
    assert started["ls"].returncode == 0, results["ls"][1]
    owners = {}
    for run_dir in runs:
        log = (base / "log" / run_dir / "install.log").read_text()
        commands_logged = re.findall(r"VORL Command: \S+ -a x -b \S+ (\w+)", log)
        assert len(commands_logged) == 1, log
        owners[commands_logged[0]] = run_dir
    assert sorted(owners) == ["ls", "run"]
    # The listing reports on its own log only: none of the run's errors.
    assert " ERR  " in (base / "log" / owners["run"] / "install.log").read_text()
    assert "Error Summary" not in results["ls"][0]
