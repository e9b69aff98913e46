"""The version-control service: real git over smart HTTP, basic authentication
checked against the secret, the password fetched by an askpass script through kubectl."""

import os
import subprocess

import yaml

REPO = "hpc-mirel-software-recipe"


def _askpass(path, kubeconfig):
    # The script vorl writes, pointed at the simulator's admin kubeconfig.
    path.write_text("#!/bin/sh\n"
                    f"echo $(kubectl --kubeconfig={kubeconfig} get secret -n services "
                    "fenric-user-credentials --template={{.data.fenric_password}} | base64 --decode)")
    path.chmod(0o700)
    return str(path)


def _git(sim, *args, askpass, cwd):
    env = {**sim.env, "GIT_ASKPASS": askpass, "GIT_TERMINAL_PROMPT": "0"}
    return subprocess.run(["git", *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=120)


def _url(sim, user):
    return f"https://{user}@{sim.sim_env['VORL_API_GATEWAY']}/fenric/dovra/{REPO}.git"


def test_clone_with_askpass_through_kubectl(sim, tmp_path):
    user = sim.secret_value("services", "fenric-user-credentials", "fenric_username")
    askpass = _askpass(tmp_path / "askpass.sh", sim.sim_env["VORL_ADMIN_KUBECONFIG"])
    clone = _git(sim, "clone", _url(sim, user), str(tmp_path / "clone"), askpass=askpass, cwd=tmp_path)
    assert clone.returncode == 0, clone.stderr

    refs = _git(sim, "ls-remote", _url(sim, user), askpass=askpass, cwd=tmp_path)
    names = [line.split()[1] for line in refs.stdout.splitlines()]
    assert names == ["HEAD", "refs/heads/main", "refs/heads/release/1.10.0", "refs/heads/release/1.9.0"]

    versions = {}
    for branch in ("main", "release/1.9.0", "release/1.10.0"):
        checkout = _git(sim, "checkout", "-q", branch, askpass=askpass, cwd=tmp_path / "clone")
        assert checkout.returncode == 0, checkout.stderr
        versions[branch] = yaml.safe_load((tmp_path / "clone" / "product_vars.yaml").read_text())["kestrel"]["version"]
    assert versions == {"main": "1.10.0", "release/1.9.0": "1.9.9", "release/1.10.0": "1.10.0"}

    git_requests = [r for r in sim.requests("gateway") if r["path"].startswith("/fenric/")]
    assert git_requests[0]["status"] == 401 and git_requests[0]["auth"] is None
    assert any(r["status"] == 200 and r["auth"] == "Basic" for r in git_requests)
    password = sim.secret_value("services", "fenric-user-credentials", "fenric_password")
    assert password not in open(os.path.join(sim.state_dir, "requests.jsonl")).read()


def test_wrong_password_and_wrong_user_are_refused(sim, tmp_path):
    wrong = tmp_path / "wrong.sh"
    wrong.write_text("#!/bin/sh\necho not-the-password\n")
    wrong.chmod(0o700)
    user = sim.secret_value("services", "fenric-user-credentials", "fenric_username")
    result = _git(sim, "clone", _url(sim, user), str(tmp_path / "c1"), askpass=str(wrong), cwd=tmp_path)
    assert result.returncode != 0
    assert "Authentication failed" in result.stderr
    assert not (tmp_path / "c1").exists()

    right = _askpass(tmp_path / "askpass.sh", sim.sim_env["VORL_ADMIN_KUBECONFIG"])
    result = _git(sim, "clone", _url(sim, "dovrafenric"), str(tmp_path / "c2"), askpass=right, cwd=tmp_path)
    assert result.returncode != 0
    assert "Authentication failed" in result.stderr
