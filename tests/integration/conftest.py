"""Shared fixtures for integration tests: a private simulated cluster per test.

Use the `sim` fixture to get a running simulator (sim/vorl-sim, or $VORL_SIM) in the
test's temporary directory. Every instance has its own ports, certificates, kubectl
cache and HOME, so test files can run in parallel.

    def test_something(sim):
        sim.make_media("a1", [("kestrel", "1.11.0")])        # real .tar.gz with manifest
        result = sim.vorl("list-stages", activity="a1")       # runs $VORL_BIN
        assert result.returncode == 0
        sim.kubectl("-n", "argo", "get", "workflows", "-o", "json")
        sim.control("POST", "/scenario", {"faults": {"keycloak_down": True}})
        assert any(r["path"].endswith("/activities") for r in sim.requests())

Options for one test go in a marker:

    @pytest.mark.sim(speed=50, scenario={"faults": {"fail": [{"stage": "deploy-product"}]}})

`sim_factory(**options)` starts further simulators in the same test. What a `Sim` offers:

  sim.env          dict for subprocess: os.environ plus the simulator's env file
                   (KUBECONFIG, VORL_ADMIN_KUBECONFIG, SSL_CERT_FILE, GIT_SSL_CAINFO,
                   VORL_API_GATEWAY, KUBECACHEDIR, HOME, VORL_SIM_*)
  sim.state_dir    the simulator's state directory (requests.jsonl, env, tls/, media/)
  sim.media_base   MEDIA_DIR_BASE of the simulated deployment dovra-orbo
  sim.base_dir     vorl's --base-dir; sim.vorl_state_dir and sim.log_dir are inside it
  sim.vorl(*args, activity=None, dirs=True, input=None, timeout=600, env=None)
                   run vorl; with dirs, -b/-s/--log-dir point into the test's directory
  sim.kubectl(*args)                 run the real kubectl against the simulator
  sim.requests(listener=None)        the request log (dicts; "gateway" or "kube")
  sim.control(method, path, body)    the /_sim control endpoint, e.g. ("GET", "/state")
  sim.api(method, path, body, token) the activity service as a plain HTTPS client
  sim.token()                        a Keycloak token, obtained like vorl does
  sim.make_media(activity, products) media directory <media_base>/<activity> with archives
  sim.make_bootprep_config()         a bootprep configuration directory (-bpcd) with
                                     product_vars.yaml and both bootprep files
  sim.wait_for(predicate, timeout)   poll until predicate() is truthy, else fail
"""

import base64
import io
import json
import os
import signal
import ssl
import subprocess
import tarfile
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

SOURCE_DIR = os.environ.get("VORL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SIM_BIN = os.environ.get("VORL_SIM") or os.path.join(SOURCE_DIR, "sim", "vorl-sim")
VORL_BIN = os.environ.get("VORL_BIN") or os.path.join(SOURCE_DIR, "build", "vorl")
DEFAULT_SPEED = 20.0
# Variables of the developer's shell that would steer vorl away from the simulator.
SCRUBBED = ("VORL_ACTIVITY", "VORL_INPUT_FILE", "VORL_API_URL", "VORL_API_URL_RESOURCE",
            "DOVRA_FORMAT", "VORL_MEDIA_HOST", "GIT_ASKPASS", "SSH_ASKPASS")


def read_env_file(path):
    import shlex
    env = {}
    with open(path) as f:
        for line in f:
            if line.startswith("export "):
                key, _, value = line[len("export "):].rstrip("\n").partition("=")
                env[key] = shlex.split(value)[0] if value else ""
    return env


def product_archive(directory, name, version, top=None, manifest=True, extra_files=None):
    """Write `<directory>/<top>.tar.gz`, a product distribution: a top directory with
    vorl-product-manifest.yaml (name, version) and a little content. Returns the path."""
    top = top or f"{name}-{version}"
    path = os.path.join(directory, f"{top}.tar.gz")
    files = {"README": f"{name} {version}\n", "content/data.txt": "payload\n"}
    if manifest:
        files["vorl-product-manifest.yaml"] = f"name: {name}\nversion: {version}\n"
    files.update(extra_files or {})
    with tarfile.open(path, "w:gz") as archive:
        info = tarfile.TarInfo(top)
        info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, time.time()
        archive.addfile(info)
        for rel, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(f"{top}/{rel}")
            info.size, info.mode, info.mtime = len(data), 0o644, time.time()
            archive.addfile(info, io.BytesIO(data))
    return path


class Sim:
    """One running simulator and the directories of the test that uses it."""

    def __init__(self, root, speed=DEFAULT_SPEED, scenario=None, media_base=None):
        self.root = str(root)
        self.state_dir = os.path.join(self.root, "sim")
        self.base_dir = os.path.join(self.root, "vorl")
        self.vorl_state_dir = os.path.join(self.base_dir, "state")
        self.log_dir = os.path.join(self.base_dir, "log")
        os.makedirs(self.state_dir)
        os.makedirs(self.vorl_state_dir)
        os.makedirs(self.log_dir)
        cmd = [SIM_BIN, "--state", self.state_dir, "--speed", str(speed)]
        if scenario:
            scenario_path = os.path.join(self.root, "scenario.json")
            with open(scenario_path, "w") as f:
                json.dump(scenario, f)
            cmd += ["--scenario", scenario_path]
        if media_base:
            cmd += ["--media-base", str(media_base)]
        self._output = open(os.path.join(self.root, "sim.out"), "w")
        self.process = subprocess.Popen(cmd, stdout=self._output, stderr=subprocess.STDOUT)
        ready = subprocess.run([SIM_BIN, "--wait", self.state_dir, "--timeout", "90"])
        if ready.returncode != 0 or self.process.poll() is not None:
            self.stop()
            with open(os.path.join(self.root, "sim.out")) as f:
                pytest.fail(f"simulator did not start:\n{f.read()}")
        self.sim_env = read_env_file(os.path.join(self.state_dir, "env"))
        self.env = {k: v for k, v in os.environ.items() if k not in SCRUBBED}
        self.env.update(self.sim_env)
        self.media_base = self.sim_env["VORL_SIM_MEDIA_BASE"]
        self.gateway = "https://" + self.sim_env["VORL_API_GATEWAY"]
        self.ssl_context = ssl.create_default_context(cafile=self.sim_env["SSL_CERT_FILE"])
        self._token = None

    def stop(self):
        """SIGTERM and wait; returns the simulator's exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._output.close()
        return self.process.returncode

    # -- running programs ---------------------------------------------------------------

    def vorl(self, *args, activity=None, dirs=True, input=None, timeout=600, env=None):
        cmd = [VORL_BIN]
        if activity:
            cmd += ["-a", activity]
        if dirs:
            cmd += ["-b", self.base_dir, "-s", self.vorl_state_dir, "--log-dir", self.log_dir]
        cmd += [str(a) for a in args]
        return subprocess.run(cmd, env={**self.env, **(env or {})}, input=input, text=True,
                              capture_output=True, timeout=timeout, cwd=self.root)

    def kubectl(self, *args, timeout=120):
        return subprocess.run(["kubectl", *args], env=self.env, text=True, capture_output=True,
                              timeout=timeout, cwd=self.root)

    # -- HTTP ---------------------------------------------------------------------------

    def _http(self, method, url, body=None, headers=None, form=None, timeout=60):
        data, headers = None, dict(headers or {})
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if form is not None:
            data = urllib.parse.urlencode(form).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        request = urllib.request.Request(url, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, context=self.ssl_context, timeout=timeout) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                return e.code, json.loads(raw or b"null")
            except ValueError:
                return e.code, raw.decode(errors="replace")

    def control(self, method, path, body=None):
        """Call /_sim<path>; returns the JSON answer, failing the test on an error status."""
        status, answer = self._http(method, self.sim_env["VORL_SIM_CONTROL_URL"] + path, body,
                                    {"X-Sim-Token": self.sim_env["VORL_SIM_CONTROL_TOKEN"]})
        assert status == 200, f"/_sim{path}: {status} {answer}"
        return answer

    def secret_value(self, namespace, name, key):
        result = self.kubectl("get", "secret", "-n", namespace, name, "-o", "json")
        assert result.returncode == 0, result.stderr
        return base64.b64decode(json.loads(result.stdout)["data"][key]).decode()

    def token(self):
        if self._token is None:
            status, answer = self._http(
                "POST", self.gateway + "/keycloak/realms/kumbra/protocol/openid-connect/token",
                form={"grant_type": "client_credentials",
                      "client_id": self.secret_value("default", "admin-client-auth", "client-id"),
                      "client_secret": self.secret_value("default", "admin-client-auth", "client-secret")})
            assert status == 200, answer
            self._token = answer["access_token"]
        return self._token

    def api(self, method, path, body=None, token=True):
        """The activity service: (status, JSON answer) for `/apis/vorl/v1<path>`."""
        headers = {"Authorization": f"Bearer {self.token()}"} if token is True else (
            {"Authorization": f"Bearer {token}"} if token else {})
        return self._http(method, self.gateway + "/apis/vorl/v1" + path, body, headers)

    # -- files and waiting --------------------------------------------------------------

    def requests(self, listener=None):
        with open(os.path.join(self.state_dir, "requests.jsonl")) as f:
            records = [json.loads(line) for line in f if line.strip()]
        return [r for r in records if listener in (None, r["listener"])]

    def make_media(self, activity, products=(("kestrel", "1.11.0"), ("osprey", "2.0.1"),
                                            ("wren", "1.0.0"))):
        directory = os.path.join(self.media_base, activity)
        os.makedirs(directory, exist_ok=True)
        for name, version in products:
            product_archive(directory, name, version)
        return directory

    def make_bootprep_config(self):
        directory = os.path.join(self.root, "bootprep-config")
        os.makedirs(os.path.join(directory, "bootprep"), exist_ok=True)
        with open(os.path.join(directory, "product_vars.yaml"), "w") as f:
            f.write("kestrel:\n  version: 1.11.0\n")
        for name in ("management-bootprep.yaml", "compute-and-wopa-bootprep.yaml"):
            with open(os.path.join(directory, "bootprep", name), "w") as f:
                f.write("images: []\n")
        return directory

    @staticmethod
    def wait_for(predicate, timeout=60, interval=0.1, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(interval)
        pytest.fail(f"timed out after {timeout} s waiting for {what}")


def pytest_configure(config):
    config.addinivalue_line("markers", "sim(speed=..., scenario=..., media_base=...): "
                                       "options of the test's simulator")


@pytest.fixture
def sim_factory(tmp_path):
    """Start simulators: sim_factory(speed=..., scenario=..., media_base=...) -> Sim."""
    started = []

    def start(**options):
        sim = Sim(tmp_path / f"s{len(started)}", **options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(sim_factory, request):
    """A running simulator configured by the test's `sim` marker, stopped afterwards."""
    marker = request.node.get_closest_marker("sim")
    return sim_factory(**(marker.kwargs if marker else {}))
