"""Command line, start-up, the env file, the readiness check and a clean shutdown.

    vorl-sim --state DIR [--scenario FILE] [--speed X] [--media-base DIR]
    vorl-sim --wait DIR [--timeout S]

Start-up: certificates, the cluster's git repositories, both listeners on free
loopback ports, then `DIR/env` (written last, atomically) and `DIR/pid`. SIGTERM
and SIGINT stop the listeners, end any child process, and exit with status 0; so does
losing the parent process or the state directory.
"""

import argparse
import json
import os
import secrets
import shlex
import signal
import ssl
import sys
import threading
import time
import urllib.request

from .activity import ActivityService
from .argo import Engine
from .clock import Clock
from .cluster import Cluster, Credentials
from .gateway import GatewayHandler
from .gitserver import GitServer
from .httpbase import RequestLog, Server
from .keycloak import Keycloak
from .kubeapi import KubeHandler
from . import h2serve
from .scenario import Scenario, ScenarioError
from .tls import Certificates


class App:
    """Everything one simulator instance holds; handlers reach it as `server.app`."""

    def __init__(self, state_dir, scenario, speed, media_base):
        self.state_dir = os.path.abspath(state_dir)
        self.scenario = scenario
        self.clock = Clock(speed)
        self.media_base = os.path.abspath(media_base)
        self.control_token = secrets.token_urlsafe(16)
        self.children = set()
        self.credentials = Credentials()
        self.engine = Engine(self.clock, scenario)
        self.activities = ActivityService(self)
        self.cluster = Cluster(self.clock, self.engine, self.credentials, self.media_base, self.activities,
                               scenario)
        self.keycloak = Keycloak(self.credentials, scenario)
        self.certs = Certificates(os.path.join(self.state_dir, "tls"))
        self.git = GitServer(os.path.join(self.state_dir, "git"), self.credentials, self.children,
                             scenario.get("recipe"))
        self.servers = []

    def start(self):
        for sub in ("home", "kube-cache"):
            os.makedirs(os.path.join(self.state_dir, sub), exist_ok=True)
        os.makedirs(self.media_base, exist_ok=True)
        self.certs.create()
        self.git.create_repositories()
        log = RequestLog(os.path.join(self.state_dir, "requests.jsonl"))
        self.request_log = log
        http2 = bool(self.scenario.get("http2"))
        if http2 and not h2serve.AVAILABLE:
            print("vorl-sim: http2 asked for, but python3-h2 is missing: HTTP/1.1 only",
                  file=sys.stderr)
            http2 = False
        self.kube = Server("kube", self.certs.server_context(True, http2 and h2serve.AVAILABLE),
                           KubeHandler, self, log)
        self.gateway = Server("gateway", self.certs.server_context(False), GatewayHandler, self, log)
        self.servers = [self.kube, self.gateway]
        for server in self.servers:
            threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                             daemon=True, name=f"listen-{server.name}").start()
        self._write_kubeconfig()
        self._write_env()

    def _write_kubeconfig(self):
        c = self.certs
        config = {
            "apiVersion": "v1", "kind": "Config", "current-context": "vorl-sim",
            "clusters": [{"name": "vorl-sim", "cluster": {
                "server": f"https://127.0.0.1:{self.kube.port}",
                "certificate-authority-data": c.pem_base64(c.ca_cert)}}],
            "users": [{"name": "kubernetes-admin", "user": {
                "client-certificate-data": c.pem_base64(c.client_cert),
                "client-key-data": c.pem_base64(c.client_key)}}],
            "contexts": [{"name": "vorl-sim", "context": {"cluster": "vorl-sim",
                                                          "user": "kubernetes-admin"}}],
        }
        self.kubeconfig = os.path.join(self.state_dir, "admin.conf")
        _write_atomically(self.kubeconfig, json.dumps(config, indent=2) + "\n", 0o600)

    def env(self):
        d = self.state_dir
        return {
            "KUBECONFIG": self.kubeconfig,
            "VORL_ADMIN_KUBECONFIG": self.kubeconfig,
            "SSL_CERT_FILE": self.certs.ca_cert,
            "GIT_SSL_CAINFO": self.certs.ca_cert,
            "VORL_API_GATEWAY": f"127.0.0.1:{self.gateway.port}",
            "KUBECACHEDIR": os.path.join(d, "kube-cache"),
            "HOME": os.path.join(d, "home"),
            "VORL_SIM_MEDIA_BASE": self.media_base,
            "VORL_SIM_KUBE_API": f"https://127.0.0.1:{self.kube.port}",
            "VORL_SIM_CONTROL_URL": f"https://127.0.0.1:{self.gateway.port}/_sim",
            "VORL_SIM_CONTROL_TOKEN": self.control_token,
            "VORL_SIM_STATE": d,
            "VORL_SIM_PID": str(os.getpid()),
        }

    def _write_env(self):
        lines = ["# Written by vorl-sim: source this file to talk to the simulated cluster."]
        lines += [f"export {k}={shlex.quote(v)}" for k, v in self.env().items()]
        _write_atomically(os.path.join(self.state_dir, "pid"), f"{os.getpid()}\n", 0o644)
        _write_atomically(os.path.join(self.state_dir, "env"), "\n".join(lines) + "\n", 0o600)

    def state_view(self):
        # Workflows before sessions: a session seen still running after its workflow was
        # seen completed really was running after the workflow ended.
        now = self.clock.now()
        workflows = {wf.name: {"stage": wf.stage, "session": wf.session, "phase": wf.phase(now),
                               "completed": wf.completed(now), "nodes": len(wf.nodes)}
                     for wf in self.engine.all_workflows()}
        pods = [p.name for p in self.engine.live_pods(now)]
        svc = self.activities
        with svc.cond:
            activities = {name: {**svc._activity_view(a), "operation_outputs": a.operation_outputs}
                          for name, a in svc.activities.items()}
            sessions = {name: svc._session_view(s) for name, s in svc.sessions.items()}
        return {"speed": self.clock.speed, "activities": activities, "sessions": sessions,
                "workflows": workflows, "pods": pods}

    def stop(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()
        for proc in list(self.children):
            proc.kill()
            proc.wait()
        for name in ("env", "pid"):
            try:
                os.remove(os.path.join(self.state_dir, name))
            except FileNotFoundError:
                pass


def _write_atomically(path, text, mode):
    tmp = f"{path}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def read_env(state_dir):
    """The variables of `<state>/env` as a dict."""
    env = {}
    with open(os.path.join(state_dir, "env")) as f:
        for line in f:
            if line.startswith("export "):
                key, _, value = line[len("export "):].rstrip("\n").partition("=")
                env[key] = shlex.split(value)[0] if value else ""
    return env


def wait_ready(state_dir, timeout):
    """Wait until the simulator in `state_dir` answers; exit status 0 when it does."""
    deadline = time.monotonic() + timeout
    env_path = os.path.join(state_dir, "env")
    while time.monotonic() < deadline:
        if os.path.exists(env_path):
            try:
                env = read_env(state_dir)
                ctx = ssl.create_default_context(cafile=env["SSL_CERT_FILE"])
                url = env["VORL_SIM_CONTROL_URL"] + "/ready"
                with urllib.request.urlopen(url, context=ctx, timeout=5) as answer:
                    if answer.status == 200:
                        return 0
            except (OSError, KeyError, ValueError):
                pass
        time.sleep(0.05)
    print(f"vorl-sim: no simulator ready in {state_dir} after {timeout} s", file=sys.stderr)
    return 1


def main(argv=None):
    parser = argparse.ArgumentParser(prog="vorl-sim", description="Simulated cluster for vorl.")
    parser.add_argument("--state", metavar="DIR", help="state directory (created if missing)")
    parser.add_argument("--scenario", metavar="FILE", help="scenario YAML file")
    parser.add_argument("--speed", type=float, help="how many times faster the cluster works")
    parser.add_argument("--media-base", metavar="DIR",
                        help="MEDIA_DIR_BASE of the activity service (default DIR/media)")
    parser.add_argument("--wait", metavar="DIR", help="wait until the simulator in DIR is ready")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds --wait waits")
    args = parser.parse_args(argv)
    if args.wait:
        return wait_ready(args.wait, args.timeout)
    if not args.state:
        parser.error("--state DIR or --wait DIR is required")
    scenario = Scenario()
    try:
        if args.scenario:
            scenario.load_file(args.scenario)
    except ScenarioError as e:
        print(f"vorl-sim: {e}", file=sys.stderr)
        return 2
    speed = args.speed or scenario.get("speed") or 1.0
    if speed <= 0:
        parser.error("--speed must be positive")
    state = os.path.abspath(args.state)
    os.makedirs(state, exist_ok=True)
    media_base = args.media_base or scenario.get("media_base") or os.path.join(state, "media")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    app = App(state, scenario, speed, media_base)
    try:
        app.start()
    except Exception as e:  # certificates, git or ports: say what failed, leave nothing running
        print(f"vorl-sim: start-up failed: {e}", file=sys.stderr)
        app.stop()
        return 1
    print(f"vorl-sim: ready; source {os.path.join(state, 'env')}", flush=True)
    # A test runner killed without a chance to stop us must not leave us running: when our
    # parent goes away (we are handed to another process) or the state directory is
    # removed, stop as on SIGTERM.
    parent = os.getppid()
    while not stop.wait(0.5):
        if os.getppid() != parent or not os.path.isdir(state):
            print("vorl-sim: parent or state directory gone; stopping", file=sys.stderr)
            break
    app.stop()
    return 0
