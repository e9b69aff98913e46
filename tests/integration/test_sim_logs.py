"""Pod logs from the simulated Kubernetes API: chunked streams that deliver lines as
the containers write them, the errors of a real API server, and the log faults."""

import http.client
import json
import re
import ssl
import threading
import time
import urllib.parse

import pytest

STAMP = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z ")


class LogStream:
    """GET .../pods/<pod>/log as vorl's follower asks for it, over mutual TLS."""

    def __init__(self, sim, pod, container, **params):
        api = urllib.parse.urlsplit(sim.sim_env["VORL_SIM_KUBE_API"])
        context = ssl.create_default_context(cafile=sim.sim_env["SSL_CERT_FILE"])
        context.load_cert_chain(f"{sim.state_dir}/tls/admin.crt", f"{sim.state_dir}/tls/admin.key")
        self.conn = http.client.HTTPSConnection(api.hostname, api.port, context=context, timeout=60)
        query = urllib.parse.urlencode({"container": container, **params})
        self.conn.request("GET", f"/api/v1/namespaces/argo/pods/{pod}/log?{query}")
        self.response = self.conn.getresponse()
        self.status = self.response.status

    def json(self):
        return json.loads(self.response.read())

    def lines(self):
        """(arrival time, line) pairs until the stream ends."""
        out = []
        while True:
            line = self.response.readline()
            if not line:
                return out
            out.append((time.monotonic(), line))

    def close(self):
        self.conn.close()


def start_stage(sim, activity, stage):
    sim.api("POST", "/activities", {"name": activity, "input_parameters": {}})
    status, session = sim.api("POST", f"/activities/{activity}/history/run",
                              {"input_parameters": {"stages": [stage], "media_dir": f"/{activity}"}})
    assert status == 201, session
    return session


def pods_of(sim, stage):
    return [p for p in sim.control("GET", "/state")["pods"] if f"-{stage}-" in p]


def wait_for_pod(sim, stage, part):
    return sim.wait_for(lambda: [p for p in pods_of(sim, stage) if part in p], what=f"a {part} pod")[0]


@pytest.mark.sim(speed=1, scenario={"stages": {"deliver-product": {"duration": 4, "log_lines": 8}}})
def test_log_arrives_line_by_line_while_the_step_runs(sim):
    start_stage(sim, "l1", "deliver-product")
    pod = wait_for_pod(sim, "deliver-product", "prepare-delivery")
    stream = sim.wait_for(lambda: (s := LogStream(sim, pod, "main", follow="true", timestamps="true",
                                                  pretty="true")).status == 200 and s,
                          what="main container to start")
    received = stream.lines()
    stream.close()
    assert len(received) == 8
    assert all(STAMP.match(line) and line.endswith(b"\n") for _, line in received)
    # Lines came spread over the step's run, not in one burst at its end.
    arrivals = [t for t, _ in received]
    assert arrivals[-1] - arrivals[0] > 1.0
    assert len({round(t, 1) for t in arrivals}) >= 4
    assert received[0][1].split(b" ", 1)[1] == b"INFO: Starting prepare-delivery-" + \
        received[0][1].split(b"prepare-delivery-", 1)[1]

    # The finished container's log: whole without follow; only recent lines with sinceSeconds.
    again = LogStream(sim, pod, "main", timestamps="false")
    whole = again.lines()
    assert [line for _, line in whole] == [line.split(b" ", 1)[1] for _, line in received]
    recent = LogStream(sim, pod, "main", follow="true", timestamps="true", sinceSeconds="1")
    assert len(recent.lines()) < len(received)

    # sinceTime counts to the whole second, as on a real cluster: a fraction
    # is dropped, and every line from that second on comes.
    stamps = [line.split(b" ", 1)[0].decode() for _, line in received]
    middle = stamps[len(stamps) // 2]
    since = LogStream(sim, pod, "main", timestamps="true", sinceTime=middle)
    assert [line.split(b" ", 1)[0].decode() for _, line in since.lines()] == \
        [s for s in stamps if s[:19] >= middle[:19]]
    assert LogStream(sim, pod, "main", sinceTime=middle[:19] + "Z", sinceSeconds="5").status == 400
    assert LogStream(sim, pod, "main", sinceTime="yesterday").status == 400


@pytest.mark.sim(speed=1, scenario={"stages": {"deliver-product": {"duration": 60}}})
def test_api_errors_of_a_real_server(sim):
    start_stage(sim, "l2", "deliver-product")
    pod = wait_for_pod(sim, "deliver-product", "prepare-delivery")
    waiting = LogStream(sim, pod, "main", follow="true")
    assert waiting.status == 400
    body = waiting.json()
    assert (body["kind"], body["reason"]) == ("Status", "BadRequest")
    assert body["message"] == f'container "main" in pod "{pod}" is waiting to start: PodInitializing'
    assert LogStream(sim, pod, "init", follow="false").status == 200
    assert LogStream(sim, pod, "nosuch").status == 400

    gone = LogStream(sim, "no-such-pod", "main", follow="true")
    assert gone.status == 404
    assert gone.json()["message"] == 'pods "no-such-pod" not found'
    listing = sim.kubectl("get", "pods", "-n", "argo", "-o", "json")
    assert [p["metadata"]["name"] for p in json.loads(listing.stdout)["items"]] == [pod]


@pytest.mark.sim(speed=1, scenario={"pod_linger": 0.5,
                                    "stages": {"deliver-product": {"duration": 3, "log_lines": 30}},
                                    "faults": {"drop_log_streams": {"after_lines": 2, "times": 1},
                                               "bad_log_lines": {"stage": "deliver-product",
                                                                 "non_utf8": True, "long_line": True}}})
def test_log_faults(sim):
    start_stage(sim, "l3", "deliver-product")
    pod = wait_for_pod(sim, "deliver-product", "prepare-delivery")
    first = sim.wait_for(lambda: (s := LogStream(sim, pod, "main", follow="true")).status == 200 and s,
                         what="main container to start")
    try:
        cut = [line for _, line in first.lines()]
    except http.client.IncompleteRead as e:
        cut = [e.partial]
    assert len(cut) <= 3 and not cut[-1].endswith(b"\n"), cut
    # The next stream is whole and carries the bad lines.
    lines = [line for _, line in LogStream(sim, pod, "main", follow="true").lines()]
    assert b"\xff\xfe" in b"".join(lines)
    assert max(len(line) for line in lines) > 2 * 1024 * 1024
    assert len(lines) == 30 + 2
    # The pod goes away shortly after its step; then the API answers 404.
    sim.wait_for(lambda: LogStream(sim, pod, "main").status == 404, what="the pod to go")


@pytest.mark.sim(speed=1, scenario={"pod_linger": 600,
                                    "stages": {"pre-install-check": {"steps": 100, "duration": 6,
                                                                     "log_lines": 20}}})
def test_three_hundred_concurrent_followers(sim):
    start_stage(sim, "l4", "pre-install-check")
    pods = sim.wait_for(lambda: len(p := [x for x in pods_of(sim, "pre-install-check")
                                          if "verify-nodes" in x]) == 100 and p,
                        timeout=120, what="100 pods")
    results, errors = {}, []

    def follow(pod, container):
        try:
            for _ in range(600):
                stream = LogStream(sim, pod, container, follow="true", timestamps="true")
                if stream.status == 200:
                    results[(pod, container)] = [line for _, line in stream.lines()]
                    return
                stream.json()
                time.sleep(0.1)
        except Exception as e:  # collected and reported below
            errors.append(f"{pod}/{container}: {e!r}")

    threads = [threading.Thread(target=follow, args=(p, c)) for p in pods for c in ("init", "wait", "main")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert errors == []
    assert len(results) == 300
    expected = {"init": 3, "wait": 4, "main": 20}
    assert {k: len(v) for k, v in results.items()} == {k: expected[k[1]] for k in results}


@pytest.mark.sim(speed=1, scenario={"stages": {"deliver-product": {"duration": 4, "log_lines": 40}},
                                    "faults": {"delete_pod_early": ["deliver-product"]}})
def test_pod_deleted_early_ends_its_streams(sim):
    start_stage(sim, "l5", "deliver-product")
    pod = wait_for_pod(sim, "deliver-product", "prepare-delivery")
    stream = sim.wait_for(lambda: (s := LogStream(sim, pod, "main", follow="true")).status == 200 and s,
                          what="main container to start")
    lines = stream.lines()
    assert 0 < len(lines) < 40
    assert LogStream(sim, pod, "main").status == 404
    assert pod not in sim.kubectl("get", "pods", "-n", "argo", "-o", "name").stdout
