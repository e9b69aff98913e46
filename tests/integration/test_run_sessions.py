"""`vorl run` against the simulator: the sessions it submits (payload keys and order as
the service received them), the site parameters, following a session workflow by
workflow, waiting for a workflow and giving up, the session files and the media check."""

import json
import os
import sys

import pytest
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_helpers import DEFAULT_KEYS, column, install_log, posted, session_polls  # noqa: E402


def run(sim, activity, *args, env=None, timeout=300, debug=False):
    level = ["-l", "DEBUG"] if debug else []
    return sim.vorl(*level, "-m", activity, "run", *args, activity=activity, env=env, timeout=timeout)


# A slower cluster: each stage is seen running.
@pytest.mark.sim(speed=4)
@pytest.mark.parametrize("selection,sessions,patch_stages", [
    (["-r", "process-media", "deliver-product", "deploy-product"],
     [["process-media"], ["deliver-product", "deploy-product"]], ["process-media"]),
    (["-r", "process-media"], [["process-media"]], ["process-media"]),
], ids=["media-then-rest", "media-only"])
def test_selection_shapes_and_payloads(sim, selection, sessions, patch_stages):
    sim.make_media("a1")
    result = run(sim, "a1", *selection)
    assert result.returncode == 0, result.stderr

    runs = posted(sim, "a1", "run")
    assert [body["input_parameters"]["stages"] for body in runs] == sessions
    for body in runs:
        assert list(body) == ["input_parameters"]
        assert list(body["input_parameters"]) == DEFAULT_KEYS
        params = body["input_parameters"]
        assert params["concurrency"] is None and params["force"] is False
        assert params["media_dir"] == "/a1"
        assert params["limit_managed_nodes"] == ["Compute"]

    patches = posted(sim, "a1", "patch")
    assert len(patches) == 1
    patch = patches[0]
    assert list(patch) == ["input_parameters", "site_parameters"]
    assert list(patch["input_parameters"]) == [k for k in DEFAULT_KEYS if k != "force"]
    assert patch["input_parameters"]["stages"] == patch_stages
    assert patch["site_parameters"]["global"] == {}
    assert set(patch["site_parameters"]["products"]) >= {"kestrel", "osprey", "wren"}

    with open(os.path.join(sim.vorl_state_dir, "a1_stages.yaml")) as f:
        assert yaml.safe_load(f) == [s for group in sessions for s in group]

    # One session file per followed workflow, keys sorted, with the session id.
    files = sorted(os.listdir(os.path.join(sim.vorl_state_dir, "sessions")))
    assert [f.split("-", 2)[-1] for f in files] != []
    assert len(files) == sum(len(group) for group in sessions)
    for name in files:
        with open(os.path.join(sim.vorl_state_dir, "sessions", name)) as f:
            text = f.read()
        record = yaml.safe_load(text)
        assert record["sessionid"].startswith("a1-")
        top_keys = [line.split(":")[0] for line in text.split("\n")
                    if line and not line.startswith((" ", "- "))]
        assert top_keys == sorted(top_keys)

    log = install_log(sim)
    assert sum(1 for line in log if "] BEG Started at " in line and "VORL SESSION: " in line) == len(sessions)
    assert "----------------\nInstall Summary\n" in result.stdout


@pytest.mark.sim(speed=4)
def test_without_process_media_one_session_and_empty_patch_stages(sim):
    sim.make_media("a2")
    assert run(sim, "a2", "-r", "process-media").returncode == 0
    first_runs = len(posted(sim, "a2", "run"))
    result = sim.vorl("-c", "4", "-m", "a2", "run", "-r", "deliver-product", "deploy-product",
                      activity="a2")
    assert result.returncode == 0, result.stderr
    runs = posted(sim, "a2", "run")[first_runs:]
    assert [b["input_parameters"]["stages"] for b in runs] == [["deliver-product", "deploy-product"]]
    assert runs[0]["input_parameters"]["concurrency"] == 4
    assert posted(sim, "a2", "patch")[-1]["input_parameters"]["stages"] == []


@pytest.mark.sim(scenario={"faults": {"no_products": True}})
def test_no_products_after_process_media_and_without_it(sim):
    sim.make_media("np")
    result = run(sim, "np", "-r", "process-media", "deliver-product")
    assert result.returncode == 0, result.stderr
    assert f"ERR  No VORL installable products were found in {sim.media_base}/np." in result.stderr
    assert len(posted(sim, "np", "run")) == 1
    assert posted(sim, "np", "patch") == []

    result = run(sim, "np", "-r", "deliver-product")
    assert result.returncode == 0, result.stderr
    assert ("ERR  No products were found in np.  Either the process-media stage has never been "
            f"executed, or no VORL installable products were found in {sim.media_base}/np") in result.stderr
    assert len(posted(sim, "np", "run")) == 1


@pytest.mark.sim(scenario={"workflow_start_delay": 120})
def test_waiting_warnings_then_give_up(sim):
    sim.make_media("slow")
    result = run(sim, "slow", "-r", "process-media", env={"VORL_TEST_SESSION_POLL_MS": "0"})
    assert result.returncode == 1
    warnings = [line for line in result.stderr.split("\n") if "Still waiting for workflow startup" in line]
    assert warnings == [f"WARN Still waiting for workflow startup after {n} seconds." for n in range(15, 600, 15)]
    assert result.stderr.rstrip().split("\n")[-1] == (
        "ERR  Giving up after 10 minutes.  Check to ensure the ARGO backend is functional then try again.")
    assert len(session_polls(sim, "slow")) == 600


FAST_POLL = {"VORL_TEST_SESSION_POLL_MS": "100"}


@pytest.mark.sim(speed=4, scenario={"workflow_start_delay": 1.5})
def test_slow_workflow_start_is_waited_for(sim):
    sim.make_media("late")
    result = run(sim, "late", "-r", "process-media", env=FAST_POLL)
    assert result.returncode == 0, result.stderr
    assert column("STAGE: process-media") + " END Succeeded" in result.stderr


@pytest.mark.sim(speed=4, scenario={"faults": {"list_workflows_together": 3}})
def test_workflows_listed_together_are_all_followed_in_order(sim):
    sim.make_media("tog")
    result = run(sim, "tog", "-r", "process-media", "pre-install-check", "deliver-product",
                 "deploy-product")
    assert result.returncode == 0, result.stderr
    # process-media's session lists its workflow only once it has ended; the second
    # session lists three at once. Each is followed, in the service's order.
    started = [line for line in result.stderr.split("\n") if " BEG Argo workflow: " in line]
    assert [line.split("STAGE: ")[1].split(" ")[0] for line in started] == [
        "process-media", "pre-install-check", "deliver-product", "deploy-product"]
    for stage in ("process-media", "pre-install-check", "deliver-product", "deploy-product"):
        assert column("STAGE: " + stage) + " END Succeeded" in result.stderr, stage


@pytest.mark.sim(scenario={"faults": {"list_workflows_together": 99}})
def test_workflow_listed_once_the_session_ended_is_still_followed(sim):
    sim.make_media("end")
    result = run(sim, "end", "-r", "process-media", debug=True)
    assert result.returncode == 0, result.stderr
    assert column("STAGE: process-media") + " END Succeeded" in result.stderr
    assert "Status: completed" in result.stderr


@pytest.mark.sim(scenario={"faults": {"session_as_list": 2}})
def test_sessions_answered_as_list(sim):
    sim.make_media("lst")
    result = run(sim, "lst", "-r", "process-media")
    assert result.returncode == 0, result.stderr
    assert "WARN multiple sessions found.  Taking the first one..." in result.stderr
    assert column("STAGE: process-media") + " END Succeeded" in result.stderr


@pytest.mark.sim(speed=4, scenario={"faults": {"undecided_state": 1.0}})
def test_undecided_session_state_is_waited_out(sim):
    sim.make_media("und")
    result = run(sim, "und", "-r", "process-media", env=FAST_POLL)
    assert result.returncode == 0, result.stderr
    assert column("STAGE: process-media") + " END Succeeded" in result.stderr


@pytest.mark.sim(scenario={"faults": {"http_errors": [
    {"method": "GET", "path": "/apis/vorl/v1/activities/[^/]+/sessions/.*", "status": 503,
     "count": 100000}]}})
def test_session_read_failing_for_good_ends_the_run(sim):
    sim.make_media("err")
    result = run(sim, "err", "-r", "process-media",
                 env={"VORL_TEST_RETRY_GIVE_UP_MS": "3000", "VORL_TEST_RETRY_MAX_PAUSE_MS": "200"})
    assert result.returncode == 1
    [give_up] = [l for l in result.stderr.splitlines() if l.startswith("ERR  Giving up on GET ")]
    assert "/apis/vorl/v1/activities/err/sessions/err-" in give_up and "503" in give_up
    assert "Use `vorl -a err resume` to re-connect" in result.stderr


def test_media_check_warning_and_debug_lines(sim):
    media = sim.make_media("mc", [("kestrel", "1.11.0")])
    assert run(sim, "mc", "-r", "process-media").returncode == 0
    # Added after process-media: one extracted by hand (manifest present), one
    # not extracted, one that is no archive at all.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from conftest import product_archive
    product_archive(media, "osprey", "2.0.1")
    os.makedirs(os.path.join(media, "osprey-2.0.1"))
    with open(os.path.join(media, "osprey-2.0.1", "vorl-product-manifest.yaml"), "w") as f:
        f.write("name: osprey\nversion: 2.0.1\n")
    product_archive(media, "wren", "1.0.0")
    with open(os.path.join(media, "broken.tar.gz"), "wb") as f:
        f.write(b"not a gzip file at all")

    result = run(sim, "mc", "-r", "deliver-product", debug=True)
    assert result.returncode == 0, result.stderr
    err = " ".join(result.stderr.split())  # the warnings are reflowed
    assert f"WARN Tar file {media}/osprey-2.0.1.tar.gz found in media directory but is not" in err
    assert "kestrel-1.11.0.tar.gz found" not in err
    assert f"DBG {media}/wren-1.0.0.tar.gz was found in the media directory, but it" in err
    assert f"DBG Problems extracting {media}/broken.tar.gz:" in err
    assert "DBG Ignoring it!" in err


@pytest.mark.sim(speed=4)
def test_site_parameters_carry_the_rendered_site_variables(sim):
    # The recipe's default stanza is a template the product stanza refers to; the media's
    # versions are the top layer.
    bootprep = sim.make_bootprep_config()
    with open(os.path.join(bootprep, "product_vars.yaml"), "w") as f:
        f.write("default:\n  working_branch: 'integration-{{ version }}'\n"
                "kestrel:\n  version: 1.0.0\n  note: from the recipe\n"
                "  working_branch: '{{ working_branch }}'\n")
    media = sim.make_media("a1")
    result = run(sim, "a1", "-bpcd", bootprep, "-r", "process-media", "deliver-product")
    assert result.returncode == 0, result.stderr

    products = posted(sim, "a1", "patch")[0]["site_parameters"]["products"]
    assert products["kestrel"] == {"version": "1.11.0", "working_branch": "integration-1.11.0",
                                   "note": "from the recipe"}
    assert products["osprey"] == {"version": "2.0.1"}
    # The rendered variables are kept beside the activity and in the media directory.
    for directory in (sim.vorl_state_dir, media):
        with open(os.path.join(directory, "session_vars.yaml")) as f:
            written = yaml.safe_load(f)
        assert written["kestrel"]["working_branch"] == "integration-1.11.0"
        assert written["default"] == {"working_branch": "integration-{{ version }}"}
