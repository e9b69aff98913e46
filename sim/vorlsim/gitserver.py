"""The version-control service: git's smart HTTP protocol through `git http-backend`.

Repositories live under `<state>/git/fenric/dovra/<repo>.git`, served at
`/fenric/dovra/<repo>.git` on the gateway with HTTP basic authentication checked
against the secret `services/fenric-user-credentials`. The recipe repository
`hpc-mirel-software-recipe` has the branches main, release/1.9.0 and release/1.10.0,
each with its own product_vars.yaml, unless the scenario's `recipe` names other
branches (with product_vars.yaml as a mapping, a text, or null for none), tags
(annotated or lightweight) and the default branch.
"""

import os
import secrets
import subprocess
import tempfile

import yaml

RECIPE_REPO = "hpc-mirel-software-recipe"

PRODUCT_VARS = {
    "main": {"kestrel": "1.10.0", "osprey": "2.0.0", "wren": "0.9.1"},
    "release/1.9.0": {"kestrel": "1.9.9", "osprey": "1.9.0", "wren": "0.9.0"},
    "release/1.10.0": {"kestrel": "1.10.0", "osprey": "2.0.0-rc.1", "wren": "0.9.1"},
}


def product_vars_text(branch, versions):
    lines = [f"# Recipe variables for {branch}",
             "default:",
             "  network_type: hsn",
             "  suffix: \"-{{ version }}\"",
             "  working_branch: \"integration-{{ version }}\""]
    for product, version in versions.items():
        lines += [f"{product}:", f"  version: {version}"]
    lines += ["kestrel-extra:", "  version: 3.1.4", "  working_branch: \"site/kestrel-extra\""]
    return "\n".join(lines) + "\n"


def git_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    env.update({"HOME": home, "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "vorl-sim",
                "GIT_AUTHOR_EMAIL": "sim@vorl.invalid", "GIT_COMMITTER_NAME": "vorl-sim",
                "GIT_COMMITTER_EMAIL": "sim@vorl.invalid", "GIT_TERMINAL_PROMPT": "0"})
    return env


class GitServer:
    def __init__(self, root, credentials, children, recipe=None):
        self.root = root                       # GIT_PROJECT_ROOT
        self.credentials = credentials
        self.children = children               # the app's set of running child processes
        self.home = os.path.join(root, ".home")
        self.recipe = recipe or {
            "branches": {b: product_vars_text(b, v) for b, v in PRODUCT_VARS.items()}}

    def create_repositories(self):
        os.makedirs(self.home, exist_ok=True)
        env = git_env(self.home)
        bare = os.path.join(self.root, "fenric", "dovra", f"{RECIPE_REPO}.git")
        os.makedirs(os.path.dirname(bare), exist_ok=True)

        def git(*args, cwd):
            subprocess.run(["git", *args], cwd=cwd, env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        branches = self.recipe["branches"]
        default = self.recipe.get("default_branch") or next(iter(branches))
        git("init", "--bare", "-q", "-b", default, bare, cwd=self.root)
        with tempfile.TemporaryDirectory(dir=self.root) as work:
            git("init", "-q", "-b", "sim-root", work, cwd=self.root)
            with open(os.path.join(work, "README.md"), "w") as f:
                f.write("Recipe for the mirel software stack.\n")
            git("add", "-A", cwd=work)
            git("commit", "-q", "-m", "recipe", cwd=work)
            for branch, content in branches.items():
                git("checkout", "-q", "-b", branch, "sim-root", cwd=work)
                path = os.path.join(work, "product_vars.yaml")
                if content is None:
                    if os.path.exists(path):
                        os.unlink(path)
                else:
                    with open(path, "w") as f:
                        f.write(content if isinstance(content, str) else
                                yaml.safe_dump(content, default_flow_style=False))
                git("add", "-A", cwd=work)
                git("commit", "-q", "--allow-empty", "-m", f"product_vars for {branch}", cwd=work)
            tags = self.recipe.get("tags") or {}
            for tag, target in tags.items():
                if target.get("annotated"):
                    git("tag", "-a", "-m", f"tag {tag}", tag, target["branch"], cwd=work)
                else:
                    git("tag", tag, target["branch"], cwd=work)
            git("push", "-q", bare, *[f"{b}:{b}" for b in branches],
                *[f"refs/tags/{t}:refs/tags/{t}" for t in tags], cwd=work)

    def authorized(self, basic):
        if not basic:
            return False
        user, password = basic
        c = self.credentials
        return (secrets.compare_digest(user, c.fenric_username)
                and secrets.compare_digest(password, c.fenric_password))

    def serve(self, handler, path_info):
        """Run `git http-backend` for one request and relay its answer."""
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_PROJECT_ROOT": self.root,
            "GIT_HTTP_EXPORT_ALL": "1",
            "GATEWAY_INTERFACE": "CGI/1.1",
            "REQUEST_METHOD": handler.command,
            "PATH_INFO": path_info,
            "QUERY_STRING": handler.raw_query,
            "CONTENT_TYPE": handler.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(handler.body)),
            "REMOTE_USER": handler.basic_credentials()[0],
            "REMOTE_ADDR": handler.client_address[0],
            "SERVER_PROTOCOL": "HTTP/1.1",
        }
        for header, var in (("Content-Encoding", "HTTP_CONTENT_ENCODING"),
                            ("Git-Protocol", "GIT_PROTOCOL")):
            if handler.headers.get(header):
                env[var] = handler.headers[header]
        proc = subprocess.Popen(["git", "http-backend"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.children.add(proc)
        try:
            out, err = proc.communicate(handler.body, timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            return handler.reply(504, "git http-backend timed out\n", "text/plain")
        finally:
            self.children.discard(proc)
        head, _, body = out.partition(b"\r\n\r\n")
        if not _:
            head, _, body = out.partition(b"\n\n")
        status, headers = 200, {}
        for line in head.decode(errors="replace").splitlines():
            key, _, value = line.partition(":")
            if key.lower() == "status":
                status = int(value.split()[0])
            elif key:
                headers[key.strip()] = value.strip()
        ctype = headers.pop("Content-Type", "application/octet-stream")
        headers.pop("Content-Length", None)
        handler.reply(status, body, ctype, headers)
