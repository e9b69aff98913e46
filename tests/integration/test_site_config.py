"""Site variables against the simulator with the real kubectl and git: the product
catalogue, the recipe repository over HTTPS with the askpass script, the choice of
the highest versioned ref, checkout, layering, rendering and the written files.
SiteConfig runs in the test driver (VORL_SITE_CONFIG_DRIVER) the way `vorl run`
builds it. While git runs, the command lines of every process are sampled: the
git password must never be on one, nor in install.log, the console at DEBUG or
any file of the state directory.
"""

import json
import os
import stat
import subprocess
import threading

import pytest
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.environ.get("VORL_SITE_CONFIG_DRIVER") or os.path.join(
    os.path.dirname(os.environ.get("VORL_BIN", "build/vorl")), "tests", "site_config_driver")
REPO = "hpc-mirel-software-recipe"

RECIPE = {
    "default_branch": "main",
    "branches": {
        "main": {"example": {"version": "0.1.0"}},
        "release/1.9.0": {"example": {"version": "1.9.0"}},
        "release/1.10.0": {
            "default": {"working_branch": "{{ product_type }}-{{ version_x_y_z }}",
                        "network_type": "hsn"},
            "example": {"version": "1.2.0", "working_branch": "{{ working_branch }}",
                        "net": "{{ network_type }}", "wlm": "x{{ wlm }}"},
            "qeb": {"version": "1.0.0", "working_branch": "{{ working_branch }}"},
        },
    },
    "tags": {"v1.0": {"branch": "main", "annotated": True}},
}
CATALOGUE = {"example": ["1.0.0", "1.1.0"], "wren": ["0.9.0", "latest"]}


class ProcessSampler(threading.Thread):
    """Reads every process's command line over and over until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.cmdlines = set()
        self.sweeps = 0

    def run(self):
        while not self.stop.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        self.cmdlines.add(f.read().replace(b"\0", b" ").decode(errors="replace"))
                except OSError:
                    pass
            self.sweeps += 1


def drive(sim, work, *steps, args=None, level="DEBUG", sampler=None):
    state = os.path.join(work, "state")
    logs = os.path.join(work, "log")
    media = os.path.join(work, "media")
    for d in (state, logs, media):
        os.makedirs(d, exist_ok=True)
    if sampler:
        sampler.start()
    try:
        result = subprocess.run([DRIVER, state, logs, media, json.dumps(args or {}), level, *steps],
                                env=sim.env, capture_output=True, text=True, timeout=300)
    finally:
        if sampler:
            sampler.stop.set()
            sampler.join()
    with open(os.path.join(logs, "install.log")) as f:
        result.install_log = f.read()
    result.state, result.media = state, media
    result.data = json.loads(result.stdout) if result.returncode == 0 else None
    return result


def read(path):
    with open(path) as f:
        return f.read()


@pytest.mark.sim(scenario={"catalogue": CATALOGUE, "recipe": RECIPE})
def test_recipe_from_the_highest_versioned_branch_layers_and_files(sim, tmp_path):
    site_vars = tmp_path / "site.yaml"
    site_vars.write_text("example:\n  working_branch: site-branch\n")
    args = {"site_vars": str(site_vars),
            "relative_bootprep_config_management": ".bootprep-a1/management-bootprep.yaml",
            "relative_bootprep_config_managed": ".bootprep-a1/compute-and-wopa-bootprep.yaml"}
    media_versions = {"example": {"version": "1.3.0"}, "qeb": {"version": "1.0.0"}}
    sampler = ProcessSampler()
    run = drive(sim, str(tmp_path / "w"), "organize", "session=" + json.dumps(media_versions),
                "stage=update-kesh-config", "stage=prepare-images", "params",
                args=args, sampler=sampler)
    assert run.returncode == 0, run.stderr

    # The password: on no command line while git ran, in no log, in no file.
    password = sim.secret_value("services", "fenric-user-credentials", "fenric_password")
    assert any(" ls-remote " in c or " clone " in c for c in sampler.cmdlines), sampler.sweeps
    assert not [c for c in sampler.cmdlines if password in c]
    assert password not in run.install_log
    assert password not in run.stderr and password not in run.stdout
    for root, _, files in os.walk(run.state):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                assert password.encode() not in f.read(), os.path.join(root, name)
    askpass = os.path.join(run.state, "askpass.sh")
    assert stat.S_IMODE(os.stat(askpass).st_mode) == 0o700
    assert read(askpass) == ("#!/bin/sh\necho $(kubectl --kubeconfig="
                             f"{sim.sim_env['VORL_ADMIN_KUBECONFIG']} get secret -n services "
                             "fenric-user-credentials --template={{.data.fenric_password}} | "
                             "base64 --decode)")
    git_requests = [r for r in sim.requests("gateway") if r["path"].startswith("/fenric/")]
    assert any(r["status"] == 200 and r["auth"] == "Basic" for r in git_requests)
    assert run.data["fenric_user"] == "fenric-admin"

    # release/1.10.0 beats release/1.9.0 (and the tag v1.0 carries no valid version).
    assert "pulled from the branch release/1.10.0 of the" in run.install_log
    assert run.data["recipe_vars"]["example"]["version"] == "1.2.0"

    # Layers: catalogue < recipe < site < media; rendered per product.
    rendered = run.data["rendered"]
    assert rendered["example"] == {"version": "1.3.0", "working_branch": "site-branch",
                                   "net": "hsn", "wlm": "x"}
    assert rendered["wren"] == {"version": "0.9.0"}
    assert rendered["qeb"]["working_branch"] == "plarnet-host-software-1.0.0"
    assert rendered["default"] == RECIPE["branches"]["release/1.10.0"]["default"]

    # The files: byte for byte what the reference YAML writer makes of the same data.
    sv = read(os.path.join(run.state, "session_vars.yaml"))
    assert sv == yaml.safe_dump(rendered, default_flow_style=False)
    assert read(os.path.join(run.media, "session_vars.yaml")) == sv
    assert read(os.path.join(run.state, "media_versions.yaml")) == yaml.safe_dump(
        media_versions, default_flow_style=False)
    assert not [n for n in os.listdir(run.state) if n.startswith(".") or ".tmp" in n]

    commands = run.data["bootprep_commands"]
    assert len(commands) == 5 and commands[0] == f"cd {run.media}"
    assert commands[1].splitlines()[2] == "    .bootprep-a1/management-bootprep.yaml"

    # A second process refreshes the clone (quietly) instead of cloning it again.
    marker = os.path.join(run.state, REPO, "left-by-the-first-run")
    with open(marker, "w") as f:
        f.write("x\n")
    again = drive(sim, str(tmp_path / "w"), "organize", "stage=update-fenric-config", args=args)
    assert again.returncode == 0, again.stderr
    assert os.path.exists(marker)
    assert f"git -C {run.state} clone" not in again.install_log
    assert "pulled from the branch release/1.10.0 of the" in again.install_log
    assert again.data["rendered"]["example"]["version"] == "1.3.0"  # from media_versions.yaml


@pytest.mark.sim(scenario={"recipe": {"branches": {"main": {"example": {"version": "2.0.0"}},
                                                   "develop": None}}})
def test_head_when_no_ref_carries_a_version(sim, tmp_path):
    run = drive(sim, str(tmp_path / "w"), "organize", "session={}")
    assert run.returncode == 0, run.stderr
    assert ("Couldn't find a versioned branch for hpc-mirel-software-recipe.  "
            "Assuming branch HEAD.") in run.install_log
    assert run.data["recipe_vars"] == {"example": {"version": "2.0.0"}}


@pytest.mark.sim(scenario={"recipe": {"branches": {"main": {"example": {"version": "2.0.0"}},
                                                   "release/3.0.0": None}}})
def test_a_branch_without_product_vars_leaves_the_recipe_empty(sim, tmp_path):
    run = drive(sim, str(tmp_path / "w"), "organize", "session={}")
    assert run.returncode == 0, run.stderr
    assert run.data["recipe_vars"] == {}
    assert "Could not find fenric/product_vars.yaml on branch release/3.0.0" in run.install_log


@pytest.mark.sim(scenario={"catalogue": {"example": ["1.0.0"], "broken": "a: [1"}})
def test_a_catalogue_entry_that_is_not_yaml_is_reported(sim, tmp_path):
    run = drive(sim, str(tmp_path / "w"), "organize", level="INFO")
    assert run.returncode == 1
    assert "An unexpected error occurred: product catalogue entry broken: line " in run.stderr
