"""`vorl workflow`: the workflows found through the session files, prefix selection,
the records built from the history with the argument filter, `-d`, the script output
read as a literal (never evaluated), and the two warnings."""

import os

import pytest
import yaml

from cli_helpers import clean_env, run_vorl

RUN_ARGS = """\
        activity: a1
        base_dir: {base}
        concurrency: null
        concurrent_management_rollout_percentage: 20
        dryrun: false
        force: true
        func: !vorl/handler:cli.process_install ''
        level: INFO
        limit_managed_rollout:
        - Compute
        limit_management_rollout: []
        managed_rollout_strategy: stage
        media_host: mgmt-m001
        skip_stages: []
"""


def entry(key, workflow, status, session="s1", comment=None, func_args=RUN_ARGS, base=""):
    lines = [f"    '{key}':", "      args:"]
    lines += [line for line in func_args.format(base=base).rstrip("\n").split("\n")]
    lines += ["      command: vorl -a a1 run",
              f"      comment: {comment if comment else 'null'}",
              f"      session: {session}",
              "      state: in_progress",
              f"      status: {status}",
              f"      workflow_id: {workflow}"]
    return "\n".join(lines) + "\n"


@pytest.fixture
def activity(tmp_path):
    """An activity a1 with a history and session files as a run leaves them."""
    base = tmp_path / "base"
    state = base / "state"
    sessions = state / "sessions"
    sessions.mkdir(parents=True)
    (base / "log").mkdir()
    history = ("a1:\n  start: '2026-12-17t06:00:00'\n  states:\n"
               + entry("2026-12-17t06:00:01", "w1", "Succeeded", base=str(base))
               + entry("2026-12-17t06:00:05", "w2", "resume", comment="after fix",
                       base=str(base))
               + entry("2026-12-17t06:00:06", "w2", "Failed", session="s2", base=str(base)))
    (state / "activity_dict.yaml").write_text(history)
    # Session files hold the activity record with keys sorted; the last
    # script_stdout met depth-first counts.
    (sessions / "w1-process-media.yaml").write_text(
        "name: a1\noperation_outputs:\n  stage_params:\n"
        "    post-install-check:\n      script_stdout: 'ignored, an earlier key'\n"
        "    pre-install-check:\n"
        "      script_stdout: \"{'checks_run': 4, 'nodes': ['mgmt-m001', 'mgmt-w001'],"
        " 'healthy': True, 'note': None}\"\n"
        "sessionid: s1\n")
    (sessions / "w2-deliver-product.yaml").write_text("name: a1\nsessionid: s2\n")
    (sessions / "notes.yaml").write_text("not: a session file\n")
    return base


def vorl(tmp_path, base, *args):
    return run_vorl(tmp_path, "-a", "a1", "-b", str(base), "-s", str(base / "state"),
                    "--log-dir", str(base / "log"), "workflow", *args)


def test_lists_workflow_ids_of_session_files(tmp_path, activity):
    result = vorl(tmp_path, activity)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "w1\nw2\n"


def test_records_with_hidden_defaults_left_out(tmp_path, activity):
    result = vorl(tmp_path, activity, "w")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"""\
workflow_id: w1
session: s1
command: vorl -a a1 run
status: Succeeded
args:
  activity: a1
  base_dir: {activity}
  force: true
script_stdout:
  checks_run: 4
  nodes:
  - mgmt-m001
  - mgmt-w001
  healthy: true
  note: null

workflow_id: w2
session: s2
command: vorl -a a1 run
status: Failed
args:
  activity: a1
  base_dir: {activity}
  force: true

"""
    assert "Could not" not in result.stderr


def test_debug_shows_every_argument_and_func_tagged(tmp_path, activity):
    result = vorl(tmp_path, activity, "-d", "w2")
    assert result.returncode == 0, result.stderr
    assert "  func: !vorl/handler:cli.process_install ''\n" in result.stdout
    args = yaml.safe_load(result.stdout.replace("!vorl/handler:cli.process_install ''", "h"))["args"]
    assert list(args) == ["activity", "base_dir", "concurrency",
                          "concurrent_management_rollout_percentage", "dryrun", "force", "func",
                          "level", "limit_managed_rollout", "limit_management_rollout",
                          "managed_rollout_strategy", "media_host", "skip_stages"]


def test_script_output_that_is_no_literal_is_shown_as_text(tmp_path, activity):
    marker = tmp_path / "evaluated"
    (activity / "state" / "sessions" / "w1-process-media.yaml").write_text(
        "operation_outputs:\n  script_stdout: \"__import__('os').system('touch "
        f"{marker}')\"\n")
    result = vorl(tmp_path, activity, "w1")
    assert result.returncode == 0, result.stderr
    record = yaml.safe_load(result.stdout)
    assert record["script_stdout"] == f"__import__('os').system('touch {marker}')"
    assert not marker.exists()


@pytest.mark.parametrize("args, warning", [
    (["nosuch"], "Could not find a sessions for workflows: nosuch.  Was the right workflow entered?"),
    (["nosuch", "other"],
     "Could not find a sessions for workflows: nosuch, other.  Was the right workflow entered?"),
], ids=["one_id", "two_ids"])
def test_no_session_file_warns(tmp_path, activity, args, warning):
    result = vorl(tmp_path, activity, *args)
    assert result.returncode == 0
    assert result.stdout == "\n"
    assert warning in result.stderr


def test_session_file_without_history_entry_warns(tmp_path, activity):
    (activity / "state" / "sessions" / "w9-deploy-product.yaml").write_text("sessionid: s9\n")
    result = vorl(tmp_path, activity, "w9")
    assert result.returncode == 0
    assert result.stdout == "\n"
    assert ("Could not parse the activity dict.  Was it generated in a previous incompatible "
            "release?") in result.stderr


def test_missing_sessions_directory_is_an_unexpected_error(tmp_path, activity):
    for name in os.listdir(activity / "state" / "sessions"):
        os.remove(activity / "state" / "sessions" / name)
    os.rmdir(activity / "state" / "sessions")
    result = vorl(tmp_path, activity)
    assert result.returncode == 1
    assert "An unexpected error occurred:" in result.stderr


def test_session_file_that_is_no_yaml_is_an_unexpected_error(tmp_path, activity):
    (activity / "state" / "sessions" / "w2-deliver-product.yaml").write_text("a: [unclosed\n")
    result = vorl(tmp_path, activity, "w2")
    assert result.returncode == 1
    assert "An unexpected error occurred:" in result.stderr
    assert "w2-deliver-product.yaml" in result.stderr
