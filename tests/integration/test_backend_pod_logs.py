"""The pod log follower against the simulator's pods: real TLS with the
kubeconfig's client certificate, three containers into their files and the
install log, a stream cut mid-line, bad bytes and an overlong line, the stop
signal, and the end of a pod.

The followers run in tests' driver (VORL_POD_LOGS_DRIVER) until the
workflow monitor starts them inside vorl.
"""

import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracle"))
from pod_logs_rules import parse_str  # noqa: E402

DRIVER = os.environ.get("VORL_POD_LOGS_DRIVER") or os.path.join(
    os.path.dirname(os.environ.get("VORL_BIN", "build/vorl")), "tests", "pod_logs_follow_driver")
TIMESTAMP = "20260101000000"
MAX_LINE = 1 << 20
LEVEL_NAMES = {"DEBUG": "DBG ", "INFO": "INFO", "WARNING": "WARN", "ERROR": "ERR "}


def console_level(word):
    return {"NOTICE": "INFO", "INFO": "INFO", "WARNING": "WARNING", "ERROR": "ERROR"}.get(word, "DEBUG")


def label(pod, container):
    return f"[{(pod + '-' + container)[:57]:<57}]"


def start_stage(sim, activity, stage):
    sim.api("POST", "/activities", {"name": activity, "input_parameters": {}})
    status, session = sim.api("POST", f"/activities/{activity}/history/run",
                              {"input_parameters": {"stages": [stage], "media_dir": f"/{activity}"}})
    assert status == 201, session


def wait_for_pod(sim, stage, part):
    def pods():
        return [p for p in sim.control("GET", "/state")["pods"] if f"-{stage}-" in p and part in p]
    return sim.wait_for(pods, what=f"a {part} pod")[0]


def raw_log(sim, pod, container):
    """The container's log as the API gives it, bytes, one entry per line."""
    result = subprocess.run(["kubectl", "logs", "-n", "argo", pod, "-c", container, "--timestamps"],
                            env=sim.env, capture_output=True, timeout=120)
    if result.returncode != 0:
        return []
    return result.stdout.split(b"\n")[:-1]


def pod_phase(sim, pod):
    result = sim.kubectl("get", "pod", "-n", "argo", pod, "-o", "jsonpath={.status.phase}")
    return result.stdout.strip()


def expected_results(raw_lines):
    """What the follower makes of each raw line: overlong lines come in pieces,
    bytes that are not UTF-8 become U+FFFD."""
    results = []
    for raw in raw_lines:
        for start in range(0, max(len(raw), 1), MAX_LINE):
            results += parse_piece(raw[start:start + MAX_LINE].decode("utf-8", errors="replace"))
    return results


def parse_piece(text):
    """parse_str, made affordable for the simulator's overlong line: Python's re
    needs hours for its lazy patterns on a megabyte, so a long run of `x` (which
    no rule looks at) is parsed short and put back."""
    run = re.search(r"x{1000,}", text)
    if not run:
        return parse_str(text)
    marker = "x" * 16
    short = text[:run.start()] + marker + text[run.end():]
    return [tuple(part.replace(marker, run.group(0)) for part in result)
            for result in parse_str(short)]


class Driver:
    def __init__(self, sim, pod, *containers):
        self.log_dir = os.path.join(sim.root, "followers")
        self.run_dir = os.path.join(self.log_dir, TIMESTAMP)
        # The console goes to a file: a pipe nobody reads would block the
        # logger once it is full.
        self.console_path = os.path.join(sim.root, "followers.console")
        with open(self.console_path, "wb") as console:
            self.process = subprocess.Popen([DRIVER, self.log_dir, TIMESTAMP, "20",
                                             *(f"{pod}/{c}" for c in containers)],
                                            env=sim.env, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=console)
        assert self.process.stdout.readline() == b"started\n"

    def file_lines(self, pod, container):
        path = os.path.join(self.run_dir, "argo_logs", f"{pod}-{container}.txt")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return f.read().split("\n")[:-1]

    def install_log(self):
        with open(os.path.join(self.run_dir, "install.log"), encoding="utf-8") as f:
            return f.read()

    def stop(self):
        self.process.stdin.write(b"stop\n")
        self.process.stdin.flush()

    def finish(self, timeout):
        """Waits for the driver to end by itself (closing its input would stop it)."""
        self.process.wait(timeout=timeout)
        stdout, _ = self.process.communicate(timeout=timeout)
        with open(self.console_path, encoding="utf-8", errors="replace") as f:
            console = f.read()
        assert self.process.returncode == 0, console[-2000:]
        assert stdout.startswith(b"done\n")
        return console


def assert_file_matches(lines, expected):
    """Every expected line in order; nothing else (a reconnect may repeat lines)."""
    wanted = [file_text for _, _, file_text in expected]
    position = 0
    for line in lines:
        assert line in wanted, f"unexpected line {line[:200]!r}"
        if position < len(wanted) and line == wanted[position]:
            position += 1
    assert position == len(wanted), f"missing {wanted[position][:200]!r}"


@pytest.mark.sim(speed=1, scenario={"pod_linger": 600,
                                    "stages": {"deliver-product": {"duration": 4, "log_lines": 12}}})
def test_three_containers_into_files_and_log_then_stop(sim):
    start_stage(sim, "f1", "deliver-product")
    pod = wait_for_pod(sim, "deliver-product", "prepare-delivery")
    driver = Driver(sim, pod, "init", "wait", "main")
    sim.wait_for(lambda: pod_phase(sim, pod) == "Succeeded", timeout=120, what="the step to end")
    expected = {c: expected_results(raw_log(sim, pod, c)) for c in ("init", "wait", "main")}
    assert len(expected["main"]) == 12
    sim.wait_for(lambda: all(len(driver.file_lines(pod, c)) >= len(r) for c, r in expected.items()),
                 what="the files to hold every line")
    # The pod stays; only the stop signal ends the followers.
    driver.stop()
    console = driver.finish(timeout=90)

    log = driver.install_log()
    for container, results in expected.items():
        assert_file_matches(driver.file_lines(pod, container), results)
        for word, text, _ in results:
            level = console_level(word)
            record = f"{LEVEL_NAMES[level]} {label(pod, container)}       {text}\n"
            assert record in log
            assert (record in console) == (level != "DEBUG")
    levels = {console_level(word) for results in expected.values() for word, _, _ in results}
    assert {"DEBUG", "INFO", "WARNING"} <= levels


@pytest.mark.sim(speed=1, scenario={"pod_linger": 8,
                                    "stages": {"deliver-product": {"duration": 3, "log_lines": 20}},
                                    "faults": {"drop_log_streams": {"after_lines": 2, "times": 1},
                                               "bad_log_lines": {"stage": "deliver-product",
                                                                 "non_utf8": True, "long_line": True}}})
def test_cut_stream_bad_lines_and_the_end_of_the_pod(sim):
    start_stage(sim, "f2", "deliver-product")
    pod = wait_for_pod(sim, "deliver-product", "prepare-delivery")
    driver = Driver(sim, pod, "main")
    # The follower's stream is the first to the container, the one that is cut;
    # only then does the test read the log itself.
    sim.wait_for(lambda: len(driver.file_lines(pod, "main")) >= 2, what="the first lines")
    raw = sim.wait_for(lambda: len(r := raw_log(sim, pod, "main")) >= 22 and r, timeout=120,
                       what="the whole main log")
    # No stop signal: the follower ends once the pod is gone.
    driver.finish(timeout=180)

    assert_file_matches(driver.file_lines(pod, "main"), expected_results(raw))
    log = driver.install_log()
    assert "DBG  Caught unhandled exception in PodLogs:\n" in log
    assert "DBG  \tname=OtherError\n" in log
    assert "\ufffd" in "\n".join(driver.file_lines(pod, "main"))


@pytest.mark.sim(speed=1, scenario={"pod_linger": 15, "http2": True,
                                    "stages": {"deliver-product": {"steps": 3, "duration": 4,
                                                                   "log_lines": 20}},
                                    "faults": {"drop_log_streams": {"after_lines": 2, "times": 1}}})
def test_over_http2_every_line_once_through_a_reset_stream(sim):
    start_stage(sim, "f3", "deliver-product")
    pods = sim.wait_for(lambda: len(p := [x for x in sim.control("GET", "/state")["pods"]
                                          if "-deliver-product-" in x]) == 3 and p,
                        what="three pods")
    followers = [f"{pod}/{c}" for pod in pods for c in ("init", "wait", "main")]
    log_dir = os.path.join(sim.root, "followers")
    with open(os.path.join(sim.root, "followers.console"), "wb") as console:
        process = subprocess.Popen([DRIVER, log_dir, TIMESTAMP, "20", *followers], env=sim.env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=console)
    assert process.stdout.readline() == b"started\n"
    run_dir = os.path.join(log_dir, TIMESTAMP)

    def file_lines(pod, container):
        path = os.path.join(run_dir, "argo_logs", f"{pod}-{container}.txt")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return f.read().split("\n")[:-1]

    sim.wait_for(lambda: all(pod_phase(sim, p) == "Succeeded" for p in pods), timeout=120,
                 what="the steps to end")
    raws = {(p, c): raw_log(sim, p, c) for p in pods for c in ("init", "wait", "main")}
    # No stop signal: each follower ends once its pod is gone.
    process.wait(timeout=180)
    assert process.returncode == 0
    for (pod, container), raw in raws.items():
        assert file_lines(pod, container) == [text for _, _, text in expected_results(raw)]
    with open(os.path.join(run_dir, "install.log"), encoding="utf-8") as f:
        log = f.read()
    # The cut stream is a reset HTTP/2 stream: the follower reconnects.
    assert "DBG  \tname=OtherError\n" in log
