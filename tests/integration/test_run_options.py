"""The `run` option checks against the simulator: the numbered problems, the bootprep
inputs found in a bootprep configuration directory, their copies into
<media>/.bootprep-<activity>/ and the paths the run then sends, the selected-stage file,
and a dry run that stops where the activity record is not read."""

import os
import sys

import pytest
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_helpers import posted  # noqa: E402


def err_lines(result):
    return [line for line in result.stderr.split("\n") if line.startswith("ERR  ")]


def problems(result):
    lines = err_lines(result)
    assert "ERR  Problems were encountered:" in lines, result.stderr
    return lines[lines.index("ERR  Problems were encountered:") + 1:]


def write(path, text="a: 1\n"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


@pytest.mark.parametrize("value,problem", [
    ("0", "`--concurrency` requires at least one thread."),
    ("-3", "`--concurrency` requires at least one thread."),
    ("two", "`--concurrency` requires a positive integer argument."),
], ids=["zero", "negative", "word"])
def test_concurrency_problems(sim, value, problem):
    sim.make_media("x", [])
    result = sim.vorl("-c", value, "-m", "x", "run", "-r", "deliver-product", activity="x")
    assert result.returncode == 1
    assert problems(result)[0] == f"ERR  \t1: {problem}"
    assert posted(sim, "x", "create") == []


def test_bootprep_stage_without_inputs_two_numbered_problems(sim):
    sim.make_media("x", [])
    result = sim.vorl("-m", "x", "run", "-r", "update-kesh-config", activity="x")
    assert result.returncode == 1
    assert result.stderr.split("ERR  Problems were encountered:\n", 1)[1] == (
        "ERR  \t1: bootprep or fenric stages were called, but none of --site-vars/-sv, "
        "--bootprep-config-dir/-bpcd, nor --recipe-vars/-rv were specified. At least one of them "
        "needs to be specified\n"
        "ERR  \t2: A bootprep stage was specified, but neither --bootprep-config-management\n"
        "nor --bootprep-config-managed were specified.\n")
    assert not os.path.exists(os.path.join(sim.vorl_state_dir, "curr_stages.yaml"))


def test_managed_file_alone_warns_and_is_copied(sim):
    media = sim.make_media("x")
    write(os.path.join(sim.root, "recipe.yaml"), "kestrel:\n  version: 1.0.0\n")
    write(os.path.join(sim.root, "managed.yaml"), "images: []\n")
    os.chmod(os.path.join(sim.root, "managed.yaml"), 0o640)
    result = sim.vorl("-m", "x", "run", "-r", "process-media", "update-kesh-config", "-rv",
                      "recipe.yaml", "-bc", "managed.yaml", activity="x")
    assert result.returncode == 0, result.stderr
    assert ("WARN --bootprep-config-managed was specified without --bootprep-config-management.  "
            "The management images will not be built.") in result.stderr
    copy = os.path.join(media, ".bootprep-x", "managed.yaml")
    assert open(copy).read() == "images: []\n"
    assert os.stat(copy).st_mode & 0o777 == 0o640
    # The service learns where the copy lies.
    assert posted(sim, "x", "run")[0]["input_parameters"]["bootprep_config_managed"] == \
        ".bootprep-x/managed.yaml"
    with open(os.path.join(sim.vorl_state_dir, "curr_stages.yaml")) as f:
        assert f.read() == "- process-media\n- update-kesh-config\n"


def test_bootprep_dir_with_management_file_only(sim):
    media = sim.make_media("x")
    d = os.path.join(sim.root, "cfg")
    write(os.path.join(d, "product_vars.yaml"), "kestrel:\n  version: 1.0.0\n")
    write(os.path.join(d, "bootprep", "management-bootprep.yaml"), "images: []\n")
    os.utime(os.path.join(d, "product_vars.yaml"), (1_600_000_000, 1_600_000_000))
    result = sim.vorl("-m", "x", "run", "-r", "process-media", "update-kesh-config", "-bpcd", "cfg",
                      activity="x")
    assert result.returncode == 0, result.stderr
    flat = " ".join(result.stderr.split())
    assert "WARN The managed images will not be built because the input file could not be found." in flat
    copied = os.path.join(media, ".bootprep-x", "cfg")
    assert os.path.isfile(os.path.join(copied, "bootprep", "management-bootprep.yaml"))
    assert os.stat(os.path.join(copied, "product_vars.yaml")).st_mtime == 1_600_000_000
    assert os.path.isfile(os.path.join(media, ".bootprep-x", "management-bootprep.yaml"))
    params = posted(sim, "x", "run")[0]["input_parameters"]
    assert list(params)[5:7] == ["bootprep_config_management", "bootprep_config_dir"]
    assert params["bootprep_config_dir"] == ".bootprep-x/cfg"
    assert params["bootprep_config_management"] == ".bootprep-x/management-bootprep.yaml"
    assert "bootprep_config_managed" not in params


def test_missing_input_stops_the_copies(sim):
    media = sim.make_media("x", [])
    write(os.path.join(sim.root, "cfg", "product_vars.yaml"))
    write(os.path.join(sim.root, "mgmt.yaml"))
    result = sim.vorl("-m", "x", "run", "-r", "deliver-product", "-bc", "missing.yaml",
                      "-bm", "mgmt.yaml", "-bpcd", "cfg", activity="x")
    assert result.returncode == 1
    found = problems(result)
    assert found == ["ERR  \t1: --bootprep-config-managed missing.yaml was specified, but the "
                     "file could not be found"]
    # The directory came first and was copied; nothing after the missing input was.
    assert os.path.isdir(os.path.join(media, ".bootprep-x", "cfg"))
    assert not os.path.exists(os.path.join(media, ".bootprep-x", "mgmt.yaml"))


def test_not_in_bootprep_stage_missing_file_is_still_a_problem(sim):
    sim.make_media("x", [])
    result = sim.vorl("-m", "x", "run", "-r", "deliver-product", "-bm", "missing.yaml", activity="x")
    assert result.returncode == 1
    assert problems(result) == ["ERR  \t1: --bootprep-config-management missing.yaml was "
                                "specified, but the file could not be found"]


@pytest.mark.parametrize("trailing", [False, True], ids=["plain", "trailing-slash"])
def test_media_dir_as_bootprep_dir_and_trailing_slash(sim, trailing):
    media = sim.make_media("x", [])
    write(os.path.join(media, "product_vars.yaml"))
    write(os.path.join(media, "bootprep", "management-bootprep.yaml"))
    write(os.path.join(media, "bootprep", "compute-and-wopa-bootprep.yaml"))
    os.makedirs(os.path.join(media, ".bootprep-x", "stale"))
    given = media + "/" if trailing else media
    result = sim.vorl("-m", "x", "run", "-r", "process-media", "-bpcd", given, activity="x")
    assert result.returncode == 0, result.stderr
    top = os.path.join(media, ".bootprep-x")
    copy = top if trailing else os.path.join(top, "x")
    assert os.path.isfile(os.path.join(copy, "product_vars.yaml"))
    assert not os.path.exists(os.path.join(copy, ".bootprep-x"))
    params = posted(sim, "x", "run")[0]["input_parameters"]
    assert params["bootprep_config_dir"] == (".bootprep-x" if trailing else ".bootprep-x/x")


def test_empty_selection_writes_empty_list_and_mask_kind_problem(sim):
    sim.make_media("x", [])
    result = sim.vorl("-m", "x", "run", "-r", "deliver-product", "-s", "deliver-product",
                      activity="x")
    assert result.returncode == 0, result.stderr
    with open(os.path.join(sim.vorl_state_dir, "curr_stages.yaml")) as f:
        assert f.read() == "[]\n"

    with open(os.path.join(sim.root, "in.yaml"), "w") as f:
        yaml.safe_dump({"run": {"mask_recipe_prods": "foo"}}, f)
    result = sim.vorl("-i", "in.yaml", "-m", "x", "run", "-r", "deliver-product", activity="x")
    assert result.returncode == 1
    assert problems(result) == ["ERR  \t1: -mrp/--mask-recipe-prods requires a list, but the "
                                "argument was passed as str"]


def changing_requests(sim):
    """Requests to the activity service that would change it."""
    return [(r["method"], r["path"]) for r in sim.requests("gateway")
            if r["path"].startswith("/apis/") and r["method"] in ("POST", "PUT", "PATCH", "DELETE")]


def test_dry_run_sends_no_changing_request(sim):
    media = sim.make_media("dry")
    # A new activity: its creation is only logged, so there is nothing to submit to. (A
    # dry run does not discover the media base, so it names the directory in full.)
    result = sim.vorl("--dryrun", "-m", media, "run", "-r", "deliver-product", activity="dry")
    assert result.returncode == 1
    assert changing_requests(sim) == []
    assert "DRYRUN   >>   request  : POST /activities\n" in result.stderr
    assert 'DRYRUN   >>>> body     : {"input_parameters":{},"name":"dry"}\n' in result.stderr
    assert ("ERR  Dry run: the activity dry was not created at the activity service, so its "
            "stages cannot be submitted.") in result.stderr

    assert sim.vorl("-m", "dry", "run", "-r", "process-media", activity="dry").returncode == 0
    before = changing_requests(sim)
    result = sim.vorl("--dryrun", "-m", media, "run", "-r", "deliver-product", activity="dry")
    assert result.returncode == 1
    # The reads still happen (the activity's products), the changes are only logged.
    assert any(r["method"] == "GET" and r["path"].endswith("/activities/dry")
               for r in sim.requests("gateway")[len(before):])
    assert changing_requests(sim) == before
    assert "DRYRUN   >>   request  : PATCH /activities/dry\n" in result.stderr
    assert "DRYRUN   >>   request  : POST /activities/dry/history/run\n" in result.stderr
    assert ("ERR  Dry run: the run request for deliver-product was not sent, so there is no "
            "session to follow.") in result.stderr
    assert "JSON" not in result.stderr
    assert [b["input_parameters"]["stages"] for b in posted(sim, "dry", "run")] == [
        ["process-media"]]

    result = sim.vorl("--dryrun", "abort", "-f", "just", "checking", activity="dry")
    assert result.returncode == 0, result.stderr
    assert changing_requests(sim) == before
    assert "DRYRUN   >>   request  : POST /activities/dry/history/abort\n" in result.stderr
    assert ('DRYRUN   >>>> body     : {"input_parameters":{},"name":"dry",'
            '"comment":"just checking","force":true}\n') in result.stderr
    assert "INFO Dry run: the abort request for activity dry was not sent." in result.stderr
    assert "Aborted activity" not in result.stderr
