"""Scenarios: what the simulated cluster holds and how it misbehaves.

A scenario is a YAML mapping; every key is optional. Loaded from `--scenario FILE`
at start and changed at run time through `POST /_sim/scenario` on the gateway (a
JSON mapping merged into the current one: mappings merge, other values replace).

    speed: 10                  # cluster work runs this many times faster (--speed wins)
    media_base: /path          # MEDIA_DIR_BASE of deployment dovra-orbo (default <state>/media)
    step_duration: 3.0         # seconds a step takes at speed 1
    transition: 2.0            # seconds between two stages of a session, at speed 1
    log_lines: 12              # lines of each step's main container
    compress_nodes_over: 1000  # status.compressedNodes when a workflow has more nodes
    pod_linger: 60             # real seconds a pod stays after its step finished
    http2: false               # the Kubernetes API offers HTTP/2 too (needs python3-h2)
    workflow_start_delay: 0    # real seconds before a stage's workflow appears (slow start)
    fail_delay: 0              # real seconds a session stays in_progress after a failed stage
    continue_after_failure: false  # the session goes on after a failed stage (ends in debug)
    catalogue:                 # the product catalogue (default: the built-in one), read live
      example: ["1.0.0", "1.1.0"]          # installed versions, or a mapping version -> details
      broken: "a: [1"                      # a text is the config map entry as it stands
    recipe:                    # the recipe repository hpc-mirel-software-recipe, made at start
      default_branch: main     # HEAD (default: the first branch)
      branches:                # in creation order; product_vars.yaml per branch: a mapping
        main: {example: {version: 1.2.0}}  # (dumped), a text (as it stands) or null (no file)
        release/1.9.0: {example: {version: 1.9.0}}
      tags:                    # name -> the branch it points at, annotated or lightweight
        v1.0: {branch: main, annotated: true}
    stages:                    # per stage, overriding the above
      deploy-product: {steps: 3, duration: 1.0, nodes: 10000, compress: true, log_lines: 40}
    faults:
      fail:                    # stages that fail; times 1 = once (the default), 0 = always
        - {stage: deploy-product, phase: Failed, times: 1}
      omit_step: [update-kesh-config]     # stages with an Omitted step
      no_products: false       # process-media finds nothing
      list_workflows_together: 0  # a session lists its workflows only once this many exist
      session_as_list: 0       # answer a session request with a list of this many copies
      undecided_state: 0       # real seconds a new session answers current_state null
      http_errors:             # the next `count` matching requests get `status`; with
                               # `seconds`, every matching request for that many real
                               # seconds from the first one (an outage)
        - {method: GET, path: "/apis/vorl/v1/activities/[^/]+/sessions/.*", status: 503, count: 3}
        - {listener: kube, path: "/api/v1/namespaces/argo/pods/.*/log", status: 500, count: 2}
        - {path: "/apis/.*", status: 502, seconds: 20}
      keycloak_down: false     # token endpoint answers 503
      refuse_tokens: false     # the activity service answers 401 to every token
      abort_delay: 0           # real seconds before the abort answer
      drop_log_streams: {after_lines: 3, times: 1}  # streams cut mid-line, per container
      delete_pod_early: [deploy-product]  # pods deleted halfway through their step
      delete_workflow: [deploy-product]   # workflows deleted halfway through their run
      bad_log_lines: {stage: deploy-product, non_utf8: true, long_line: true}
      pending_step:            # the stage's first pod step waits Pending, its node's message
        {stage: deploy-product, seconds: 5, message: "ImagePullBackOff: ..."}  # (a list: in turns)
      silent_step: {stage: deploy-product, seconds: 30}  # an extra step that logs nothing
"""

import copy
import re
import threading
import time

import yaml

DEFAULTS = {
    "speed": None,
    "media_base": None,
    "step_duration": 3.0,
    "transition": 2.0,
    "log_lines": 12,
    "compress_nodes_over": 1000,
    "pod_linger": 60.0,
    "http2": False,
    "workflow_start_delay": 0.0,
    "fail_delay": 0.0,
    "continue_after_failure": False,
    "catalogue": None,
    "recipe": None,
    "stages": {},
    "faults": {
        "fail": [],
        "omit_step": [],
        "no_products": False,
        "list_workflows_together": 0,
        "session_as_list": 0,
        "undecided_state": 0.0,
        "http_errors": [],
        "keycloak_down": False,
        "refuse_tokens": False,
        "abort_delay": 0.0,
        "drop_log_streams": None,
        "delete_pod_early": [],
        "delete_workflow": [],
        "bad_log_lines": None,
        "pending_step": None,
        "silent_step": None,
    },
}


class ScenarioError(ValueError):
    pass


def _merge(base, update, where="scenario"):
    if not isinstance(update, dict):
        raise ScenarioError(f"{where} must be a mapping, not {type(update).__name__}")
    for key, value in update.items():
        if key in base and isinstance(base[key], dict) and isinstance(value, dict):
            _merge(base[key], value, f"{where}.{key}")
        else:
            base[key] = copy.deepcopy(value)


class Scenario:
    def __init__(self):
        self._lock = threading.Lock()
        self._data = copy.deepcopy(DEFAULTS)
        # How often each once-only fault has fired, keyed by (kind, detail).
        self._fired = {}

    def load_file(self, path):
        try:
            with open(path) as f:
                data = yaml.safe_load(f) or {}
        except (OSError, yaml.YAMLError) as e:
            raise ScenarioError(f"cannot read scenario {path}: {e}") from e
        self.merge(data)

    def merge(self, update):
        with self._lock:
            trial = copy.deepcopy(self._data)
            _merge(trial, update)
            self._check(trial)
            self._data = trial

    @staticmethod
    def _check(data):
        catalogue = data.get("catalogue")
        if catalogue is not None and not isinstance(catalogue, dict):
            raise ScenarioError("catalogue must map products to versions")
        recipe = data.get("recipe")
        if recipe is not None:
            if not isinstance(recipe, dict) or not isinstance(recipe.get("branches"), dict) \
                    or not recipe["branches"]:
                raise ScenarioError("recipe.branches must map branch names to product_vars")
            for tag, target in (recipe.get("tags") or {}).items():
                if not isinstance(target, dict) or target.get("branch") not in recipe["branches"]:
                    raise ScenarioError(f"recipe.tags.{tag} must name one of the branches")
        for item in data["faults"].get("fail") or []:
            if not isinstance(item, dict) or "stage" not in item:
                raise ScenarioError("faults.fail entries need a stage")
            if item.get("phase", "Failed") not in ("Failed", "Error"):
                raise ScenarioError("faults.fail phase must be Failed or Error")
        for key in ("pending_step", "silent_step"):
            item = data["faults"].get(key)
            if item is not None and (not isinstance(item, dict) or "stage" not in item):
                raise ScenarioError(f"faults.{key} needs a stage")
        for item in data["faults"].get("http_errors") or []:
            if not isinstance(item, dict) or "path" not in item:
                raise ScenarioError("faults.http_errors entries need a path")
            re.compile(item["path"])

    def snapshot(self):
        with self._lock:
            return copy.deepcopy(self._data)

    def get(self, key):
        with self._lock:
            return copy.deepcopy(self._data.get(key))

    def fault(self, key):
        with self._lock:
            return copy.deepcopy(self._data["faults"].get(key))

    def for_stage(self, stage, key):
        """A per-stage setting, falling back to the scenario-wide one."""
        with self._lock:
            per_stage = (self._data.get("stages") or {}).get(stage) or {}
            if key in per_stage:
                return copy.deepcopy(per_stage[key])
            fallback = {"duration": "step_duration"}.get(key, key)
            return copy.deepcopy(self._data.get(fallback))

    def take_failure(self, stage):
        """The phase with which `stage` fails this time, or None. `times` counts per stage."""
        with self._lock:
            for item in self._data["faults"].get("fail") or []:
                if item.get("stage") != stage:
                    continue
                times = int(item.get("times", 1))
                fired = self._fired.get(("fail", stage), 0)
                if times and fired >= times:
                    return None
                self._fired[("fail", stage)] = fired + 1
                return item.get("phase", "Failed")
            return None

    def take_http_error(self, listener, method, path):
        """The status with which this request must fail, or None."""
        with self._lock:
            for item in self._data["faults"].get("http_errors") or []:
                if item.get("listener", "gateway") != listener:
                    continue
                if item.get("method") and item["method"].upper() != method:
                    continue
                if not re.fullmatch(item["path"], path):
                    continue
                if "seconds" in item:
                    now = time.monotonic()
                    if "_until" not in item:
                        item["_until"] = now + float(item["seconds"])
                    if now >= item["_until"]:
                        continue
                    item["hits"] = int(item.get("hits", 0)) + 1
                    return int(item.get("status", 503))
                if int(item.get("count", 1)) <= 0:
                    continue
                item["count"] = int(item.get("count", 1)) - 1
                return int(item.get("status", 503))
            return None
