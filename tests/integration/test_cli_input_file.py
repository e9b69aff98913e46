"""The input file: written by -w byte for byte, read as defaults that the
command line overrides, and refused with the documented messages."""

import os
import re

import pytest

from cli_helpers import install_log, run_vorl

WRITTEN = """\
global:
    activity: x
    concurrency: null
    base_dir: null
    state_dir: null
    media_dir: null
    media_host: mgmt-m001
    log_dir: null
    dryrun: false
    level: INFO
    verbose: false
abort:
    comment: null
    force: false
activity:
    time: null
    create: false
    comment: null
    status: n/a
    argo_workflow_id: null
    state: null
la: {}
list-stages: {}
restart:
    force: false
    bootprep_config_managed: null
    bootprep_config_management: null
    bootprep_config_dir: null
    recipe_vars: null
    site_vars: false
    mask_recipe_prods: null
    comment: null
resume:
    bootprep_config_managed: null
    bootprep_config_management: null
    bootprep_config_dir: null
    recipe_vars: null
    site_vars: false
    mask_recipe_prods: null
    comment: null
run:
    begin_stage: deliver-product
    end_stage: null
    run_stages: []
    skip_stages: []
    force: false
    bootprep_config_managed: null
    bootprep_config_management: null
    bootprep_config_dir: null
    recipe_vars: null
    site_vars: false
    managed_rollout_strategy: stage
    concurrent_management_rollout_percentage: 20
    limit_managed_rollout:
    - Compute
    limit_management_rollout: []
    mask_recipe_prods: null
workflow:
    workflows: null
    debug: false
"""

WRITE_RUN = ["-i", "in.yaml", "-w", "-a", "x", "run", "-b", "deliver-product"]


def test_write_new_input_file(tmp_path):
    result = run_vorl(tmp_path, *WRITE_RUN)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, "Successfully wrote in.yaml\n", "")
    assert (tmp_path / "in.yaml").read_text() == WRITTEN
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.yaml"]


def test_write_in_dry_run_prints_instead(tmp_path):
    result = run_vorl(tmp_path, "--dryrun", *WRITE_RUN)
    assert result.returncode == 0
    assert result.stdout == (
        "DRYRUN: Not creating/updating in.yaml\n"
        + WRITTEN.replace("dryrun: false", "dryrun: true") + "\n")
    assert list(tmp_path.iterdir()) == []


def test_write_without_input_file(tmp_path):
    result = run_vorl(tmp_path, "-w", "-a", "x", "ls")
    assert (result.returncode, result.stdout) == (
        1, "ERROR: --write-input-file requires --input-file\n")
    result = run_vorl(tmp_path, "-w", "-a", "x", "run", "-b", "deliver-product",
                      VORL_INPUT_FILE="env.yaml")
    assert (result.returncode, result.stdout) == (0, "Successfully wrote env.yaml\n")
    assert (tmp_path / "env.yaml").read_text() == WRITTEN


def test_rewrite_keeps_other_sections_and_drops_unknown_ones(tmp_path):
    (tmp_path / "in.yaml").write_text(
        "global:\n  activity: old\n  level: DEBUG\n  my_note: kept\n"
        "run:\n  begin_stage: deliver-product\n  site_vars: s.yaml\n"
        "mystery:\n  a: 1\n"
        "resume:\n")
    result = run_vorl(tmp_path, "-i", "in.yaml", "-w", "abort", "-f", "because", "é")
    assert result.returncode == 0, result.stderr
    text = (tmp_path / "in.yaml").read_text()
    assert text.startswith(
        "global:\n    activity: null\n    concurrency: null\n")  # the file's activity is gone
    assert "    level: INFO\n    verbose: false\n    my_note: kept\nabort:\n" in text
    assert "abort:\n    comment:\n    - because\n    - \"\\xE9\"\n    force: true\n" in text
    assert "run:\n    begin_stage: deliver-product\n" in text
    assert "    site_vars: s.yaml\n" in text
    assert "mystery" not in text
    assert "resume:\n    bootprep_config_managed: null\n" in text
    assert "    mask_recipe_prods: null\n    comment: null\nrun:\n" in text
    text.encode("ascii")  # non-ASCII is escaped


def test_command_line_overrides_input_file(tmp_path):
    (tmp_path / "in.yaml").write_text(
        "run:\n  begin_stage: deliver-product\n  concurrent_management_rollout_percentage: '35'\n"
        "  extra_run_key: 7\n")
    for words, begin in [(["-b", "pre-install-check"], "pre-install-check"),
                         ([], "deliver-product")]:
        log = tmp_path / f"log{len(words)}"
        log.mkdir()
        result = run_vorl(tmp_path, "-i", "in.yaml", "-a", "x", "-s", ".", "--log-dir", log.name,
                          "run", *words)
        assert result.returncode == 1  # `run` is not built yet; the map is logged before
        args = re.search(r"DBG  args: (.*)", install_log(log)).group(1)
        assert f'"begin_stage":"{begin}"' in args
        assert '"concurrent_management_rollout_percentage":35' in args
        assert '"extra_run_key":7' in args


def test_section_of_an_alias_is_ignored(tmp_path):
    (tmp_path / "in.yaml").write_text("ls:\n  from_ls: 1\nlist-stages:\n  from_list_stages: 2\n"
                                      "global:\n  func: process_install\n  input_file: o.yaml\n"
                                      "  write_input_file: true\n")
    (tmp_path / "log").mkdir()
    result = run_vorl(tmp_path, "-i", "in.yaml", "-a", "x", "-s", ".", "--log-dir", "log", "ls")
    assert result.returncode == 0, result.stdout + result.stderr
    args = re.search(r"DBG  args: (.*)", install_log(tmp_path / "log")).group(1)
    assert '"from_list_stages":2' in args and "from_ls" not in args
    assert '"func":"process_list"' in args and '"input_file":"in.yaml"' in args
    assert '"write_input_file":false' in args
    assert not (tmp_path / "o.yaml").exists()


@pytest.mark.parametrize("content, cause", [
    ("", "in.yaml: the file holds no YAML document"),
    ("# only a comment\n", "in.yaml: the file holds no YAML document"),
    ("- a\n- b\n", "in.yaml: the top level is not a mapping"),
    ("just text\n", "in.yaml: the top level is not a mapping"),
    ("global: [\n", "in.yaml: line 2, column 1: "),
    ("global:\n  level: INFO\n   base_dir: b\n", "in.yaml: line 3, column 12: "),
    ("\xff\xfe", "in.yaml: "),
    ("run: [a]\n", "in.yaml: section run is not a mapping"),
])
def test_unusable_input_file(tmp_path, content, cause):
    (tmp_path / "in.yaml").write_bytes(content.encode("latin-1"))
    result = run_vorl(tmp_path, "-i", "in.yaml", "-a", "x", "-b", "base", "ls")
    # The message stays as it is; the reader's cause follows on standard error.
    assert (result.returncode, result.stdout) == (
        1, "ERROR: Unable to parse input file: in.yaml\n")
    assert result.stderr.startswith(cause) and result.stderr.count("\n") == 1, result.stderr
    assert not (tmp_path / "base").exists()


def test_unknown_key_in_a_section_is_warned_about(tmp_path):
    (tmp_path / "in.yaml").write_text(
        "global:\n  base_dir: base\n  levle: DEBUG\nrun:\n  begin_stgae: deploy-product\n"
        "list-stages: {}\nls:\n  anything: 1\n")
    result = run_vorl(tmp_path, "-i", "in.yaml", "-a", "x", "ls")
    assert result.returncode == 0, result.stderr
    warnings = [line for line in result.stderr.splitlines() if line.startswith("WARNING: ")]
    assert warnings == [
        "WARNING: Input file in.yaml: unknown key levle in section global",
        "WARNING: Input file in.yaml: unknown key begin_stgae in section run",
    ]
    assert (tmp_path / "base").is_dir()  # the known key still took effect


def sparse_file_over_the_cap(tmp_path):
    with open(tmp_path / "big", "wb") as big:
        big.truncate(16 * 1024 * 1024 + 1)
    return "big"


@pytest.mark.parametrize("make, reason", [
    (lambda tmp: "/dev/zero", "not a regular file"),
    (lambda tmp: (tmp / "d").mkdir() or "d", "Is a directory"),
    (lambda tmp: os.mkfifo(tmp / "fifo") or "fifo", "not a regular file"),
    (sparse_file_over_the_cap, "larger than 16 MiB"),
], ids=["device", "directory", "fifo", "too_big"])
def test_input_file_that_is_no_file_or_too_big(tmp_path, make, reason):
    path = make(tmp_path)
    result = run_vorl(tmp_path, "-i", path, "-a", "x", "-b", "base", "ls")
    assert (result.returncode, result.stdout, result.stderr) == (
        1, f"ERROR: Unable to parse input file: {path}\n", f"{path}: {reason}\n")
    assert not (tmp_path / "base").exists()


def test_input_file_at_the_size_cap_is_read(tmp_path):
    text = "global:\n  base_dir: base\n"
    (tmp_path / "in.yaml").write_text(text + "#" * (16 * 1024 * 1024 - len(text) - 1) + "\n")
    result = run_vorl(tmp_path, "-i", "in.yaml", "-a", "x", "ls")
    assert result.returncode == 0, result.stdout + result.stderr
    assert (tmp_path / "base/state").is_dir()


@pytest.mark.parametrize("words, option", [
    (["-b", b"/tmp/\xff\xfe", "ls"], "base_dir"),
    (["-a", b"x\xc3", "ls"], "activity"),
    (["abort", "-f", "fine", b"a\xed\xa0\x80"], "comment"),  # a list item; an encoded surrogate
])
def test_write_refuses_values_that_are_not_utf8(tmp_path, words, option):
    (tmp_path / "in.yaml").write_text("global:\n  level: DEBUG\n")
    for dry in ([], ["--dryrun"]):
        result = run_vorl(tmp_path, *dry, "-i", "in.yaml", "-w", *words)
        assert (result.returncode, result.stdout) == (
            1, f"ERROR: Unable to write input file in.yaml: the value of {option} is not valid "
               "UTF-8\n")
        assert (tmp_path / "in.yaml").read_text() == "global:\n  level: DEBUG\n"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.yaml"]


def test_missing_input_file(tmp_path):
    result = run_vorl(tmp_path, "-i", "nope.yaml", "-a", "x", "-b", "base", "ls")
    assert (result.returncode, result.stdout) == (
        1, "ERROR: Input file nope.yaml does not exist.\n")
    assert not (tmp_path / "base").exists()


def test_integer_option_from_file_must_be_an_integer(tmp_path):
    (tmp_path / "in.yaml").write_text("run:\n  concurrent_management_rollout_percentage: lots\n")
    result = run_vorl(tmp_path, "-i", "in.yaml", "-a", "x", "-b", "base", "run")
    assert result.returncode == 2
    assert result.stderr.endswith("invalid int value: 'lots'\n")
    assert not (tmp_path / "base").exists()


def test_skip_stages_must_be_a_list(tmp_path):
    (tmp_path / "in.yaml").write_text("run:\n  skip_stages: deliver-product\n")
    result = run_vorl(tmp_path, "-i", "in.yaml", "-a", "x", "-b", "base", "run")
    assert (result.returncode, result.stdout) == (
        1, "'-s/--skip-stages' argument should be a list\n")


def test_no_status_is_written_and_read_only_when_given(tmp_path):
    result = run_vorl(tmp_path, "-i", "in.yaml", "-w", "-a", "x", "--no-status", "run", "-b",
                      "deliver-product")
    assert (result.returncode, result.stderr) == (0, "")
    # Appended to the global section; a file written without it is unchanged.
    assert (tmp_path / "in.yaml").read_text() == WRITTEN.replace(
        "    verbose: false\n", "    verbose: false\n    no_status: true\n")
    # Read back without a warning about an unknown key; rewritten without the
    # option, the global section takes the command line's values again.
    result = run_vorl(tmp_path, *WRITE_RUN)
    assert (result.returncode, result.stderr) == (0, "")
    assert (tmp_path / "in.yaml").read_text() == WRITTEN
