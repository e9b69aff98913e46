"""The activity service: activities, sessions, and the stages they run.

A run request starts a session that runs its stages in order, one Argo workflow per
stage. While a stage's workflow runs the session is `in_progress`; between stages it
is `transitioning`; it ends `completed`, `aborted`, or `debug` when a stage failed
(after `fail_delay` real seconds, so a client can see a failed stage both while the
session still runs and after it ended). `activity_state` turns `wait_for_admin` once
a session completes or is aborted.
"""

import copy
import json
import os
import random
import re
import threading
import time

from .clock import iso_now
from .media import inspect_media

STAGES = ["process-media", "pre-install-check", "deliver-product", "update-fenric-config",
          "update-kesh-config", "prepare-images", "management-nodes-rollout", "deploy-product",
          "post-install-service-check", "managed-nodes-rollout", "post-install-check"]
RUNNING_STATES = ("in_progress", "transitioning")
NAME_RE = re.compile(r"[a-z0-9.-]+")
SCRIPT_STDOUT = {
    "pre-install-check": "{'checks_run': 4, 'failed': [], 'nodes': ['mgmt-m001', 'mgmt-w001'], 'healthy': true}",
    "post-install-service-check": "{'services': {'kestrel-api': 'ok', 'osprey-sync': 'ok'}, 'retries': 0}",
    "post-install-check": "{'summary': 'all checks passed', 'duration_s': 41.5, 'warnings': []}",
}


class ServiceError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Activity:
    def __init__(self, name):
        self.name = name
        self.created = iso_now()
        self.activity_state = "new"
        self.input_parameters = {}
        self.site_parameters = {}
        self.products = []
        self.operation_outputs = {"stage_params": {}}
        self.sessions = []


class Session:
    def __init__(self, name, activity, input_parameters):
        self.name = name
        self.activity = activity
        self.input_parameters = input_parameters
        self.stages = list(input_parameters.get("stages") or [])
        self.created = iso_now()
        self.started = time.monotonic()
        self.current_state = "in_progress"
        self.workflows = []
        self.abort = None            # None, "after" (the current stage) or "now"
        self.failed_index = None


class ActivityService:
    def __init__(self, app):
        self.app = app
        self.cond = threading.Condition(threading.RLock())
        self.activities = {}
        self.sessions = {}
        self.rng = random.Random()

    # -- views --------------------------------------------------------------------------

    def _activity_view(self, a):
        return {"name": a.name, "activity_state": a.activity_state, "created": a.created,
                "input_parameters": copy.deepcopy(a.input_parameters),
                "site_parameters": copy.deepcopy(a.site_parameters),
                "products": [{"name": p["name"], "version": p["version"]} for p in a.products],
                "sessions": list(a.sessions)}

    def _session_view(self, s):
        workflows = [dict(w) for w in s.workflows]
        together = int(self.app.scenario.fault("list_workflows_together") or 0)
        if together and len(workflows) < together and s.current_state in RUNNING_STATES:
            workflows = []
        state = s.current_state
        undecided = float(self.app.scenario.fault("undecided_state") or 0)
        if undecided and time.monotonic() - s.started < undecided:
            state = None
        return {"name": s.name, "activity_name": s.activity, "created": s.created,
                "current_state": state,
                "input_parameters": copy.deepcopy(s.input_parameters), "workflows": workflows}

    def names(self):
        with self.cond:
            return list(self.activities)

    def activity_record_json(self, name):
        """The JSON the service keeps in config map argo/<activity>, key vorl_activity."""
        with self.cond:
            a = self.activities.get(name)
            if a is None:
                return None
            record = self._activity_view(a)
            record["operation_outputs"] = copy.deepcopy(a.operation_outputs)
            return json.dumps(record, indent=2)

    def _get(self, name):
        a = self.activities.get(name)
        if a is None:
            raise ServiceError(404, f"Activity {name} not found")
        return a

    def _last_session(self, a):
        return self.sessions[a.sessions[-1]] if a.sessions else None

    # -- endpoints ----------------------------------------------------------------------

    def list_activities(self):
        with self.cond:
            return 200, [self._activity_view(a) for a in self.activities.values()]

    def get_activity(self, name):
        with self.cond:
            return 200, self._activity_view(self._get(name))

    def create_activity(self, body):
        name = (body or {}).get("name")
        if not isinstance(name, str) or not NAME_RE.fullmatch(name):
            raise ServiceError(400, "name must consist of lowercase letters, digits, periods and dashes")
        with self.cond:
            if name in self.activities:
                raise ServiceError(409, f"Activity {name} already exists")
            a = Activity(name)
            a.input_parameters = copy.deepcopy(body.get("input_parameters") or {})
            self.activities[name] = a
            return 201, self._activity_view(a)

    def patch_activity(self, name, body):
        if not isinstance(body, dict):
            raise ServiceError(400, "body must be a JSON object")
        with self.cond:
            a = self._get(name)
            if isinstance(body.get("input_parameters"), dict):
                a.input_parameters = copy.deepcopy(body["input_parameters"])
            if "site_parameters" in body:
                a.site_parameters = copy.deepcopy(body["site_parameters"])
            return 200, self._activity_view(a)

    def run(self, name, body):
        params = (body or {}).get("input_parameters")
        if not isinstance(params, dict):
            raise ServiceError(400, "input_parameters must be a JSON object")
        stages = params.get("stages")
        if not isinstance(stages, list) or not stages or any(s not in STAGES for s in stages):
            raise ServiceError(400, f"stages must be a non-empty list of stage names, not {stages!r}")
        with self.cond:
            a = self._get(name)
            self._refuse_if_running(a)
            a.input_parameters = copy.deepcopy(params)
            s = self._new_session(a, params)
            self._launch(s, 0)
            return 201, self._session_view(s)

    def restart(self, name, body):
        with self.cond:
            a = self._get(name)
            self._refuse_if_running(a)
            last = self._last_session(a)
            if last is None:
                raise ServiceError(400, f"Activity {name} has no session to restart")
            params = copy.deepcopy(last.input_parameters)
            params["force"] = bool((body or {}).get("force"))
            a.input_parameters = copy.deepcopy(params)
            s = self._new_session(a, params)
            self._launch(s, 0)
            view = self._session_view(s)
            return 201, view

    def resume(self, name, body):
        with self.cond:
            a = self._get(name)
            if a.activity_state == "wait_for_admin":
                raise ServiceError(400, f"Activity {name} is completed or aborted and cannot be resumed")
            self._refuse_if_running(a)
            s = self._last_session(a)
            if s is None or s.current_state != "debug" or s.failed_index is None:
                raise ServiceError(400, f"Activity {name} has no failed session to resume")
            s.current_state = "in_progress"
            s.abort = None
            a.activity_state = "in_progress"
            self._launch(s, s.failed_index)
            return 200, self._session_view(s)

    def abort(self, name, body):
        """Stop the activity's running session: at once with `force`, else after its
        current stage. The abort takes effect at once; a slow answer (abort_delay) only
        delays the reply, as a service that is slow to answer but still acts would."""
        force = bool((body or {}).get("force"))
        with self.cond:
            a = self._get(name)
            running = [self.sessions[n] for n in a.sessions
                       if self.sessions[n].current_state in RUNNING_STATES]
            for s in running:
                s.abort = "now" if force else "after"
                if force and s.workflows:
                    wf = self.app.engine.get(s.workflows[-1]["id"])
                    if wf:
                        wf.stop(self.app.clock.now())
            if not running:
                a.activity_state = "wait_for_admin"
            self.cond.notify_all()
            answer = {"name": name, "activity_state": a.activity_state,
                      "aborted_sessions": [s.name for s in running]}
        delay = float(self.app.scenario.fault("abort_delay") or 0)
        if delay > 0:
            time.sleep(delay)
        return 200, answer

    def list_sessions(self, name):
        with self.cond:
            a = self._get(name)
            return 200, [self._session_view(self.sessions[n]) for n in a.sessions]

    def get_session(self, name, session):
        with self.cond:
            a = self._get(name)
            s = self.sessions.get(session)
            if s is None or s.activity != a.name:
                raise ServiceError(404, f"Session {session} not found in activity {name}")
            view = self._session_view(s)
            copies = int(self.app.scenario.fault("session_as_list") or 0)
            return 200, ([view] * copies if copies else view)

    # -- sessions -----------------------------------------------------------------------

    def _refuse_if_running(self, a):
        s = self._last_session(a)
        if s is not None and s.current_state in RUNNING_STATES:
            raise ServiceError(409, f"Activity {a.name} has a running session {s.name}")

    def _new_session(self, a, params):
        while True:
            name = f"{a.name}-{''.join(self.rng.choice('bcdfghjklmnpqrstvwxz2456789') for _ in range(5))}"
            if name not in self.sessions:
                break
        s = Session(name, a.name, copy.deepcopy(params))
        self.sessions[name] = s
        a.sessions.append(name)
        a.activity_state = "in_progress"
        return s

    def _launch(self, s, first):
        """Run the session's stages from index `first` on. Without a start delay the first
        workflow exists before the request is answered, so a client that lists the session
        at once never mistakes an older workflow for the new one."""
        delay = float(self.app.scenario.get("workflow_start_delay") or 0)
        first_wf = self._start_stage(s, first) if delay <= 0 else None
        threading.Thread(target=self._drive, args=(s, first, first_wf), daemon=True,
                         name=f"session-{s.name}").start()

    def _wait(self, seconds, s=None):
        """Sleep `seconds` real seconds under the condition; True when `s` was force-aborted."""
        deadline = time.monotonic() + seconds
        with self.cond:
            while True:
                if s is not None and s.abort == "now":
                    return True
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.5))

    def _start_stage(self, s, index):
        stage = s.stages[index]
        app = self.app
        with self.cond:
            a = self.activities[s.activity]
            products = [(p["name"], p["version"]) for p in a.products]
        forced, notes = None, ()
        if stage == "process-media":
            products, forced, notes = self._process_media(a, s)
        wf_name = f"{s.name}-{stage}-{''.join(self.rng.choice('bcdfghjklmnpqrstvwxz2456789') for _ in range(4))}"
        wf = app.engine.create(wf_name, stage, s.name, s.activity, products, forced, notes)
        with self.cond:
            s.current_state = "in_progress"
            s.workflows.append({"id": wf_name, "stage": stage, "created": iso_now()})
            self.cond.notify_all()
        return wf

    def _process_media(self, a, s):
        """Inventory the media directory; a missing directory fails the stage."""
        media_base = self.app.media_base
        media_dir = str(s.input_parameters.get("media_dir") or "")
        directory = os.path.normpath(media_base + media_dir)
        inside = directory == media_base or directory.startswith(media_base.rstrip("/") + "/")
        if not inside or not os.path.isdir(directory):
            return [], "Failed", [("ERROR", f"Media directory {directory} does not exist")]
        if self.app.scenario.fault("no_products"):
            found, notes = [], [("WARNING", f"No products found in {directory}")]
        else:
            found, notes = inspect_media(directory)
        with self.cond:
            a.products = [{"name": p["name"], "version": p["version"]} for p in found]
            a.operation_outputs.setdefault("stage_params", {})["process-media"] = {
                "media_dir": directory,
                "products": {f"{p['name']}-{p['version']}": dict(p) for p in found}}
        return [(p["name"], p["version"]) for p in found], None, notes

    def _drive(self, s, first, first_wf):
        app = self.app
        outcome = "completed"
        with self.cond:
            s.failed_index = None  # a resumed session starts clean
        for index in range(first, len(s.stages)):
            stage = s.stages[index]
            wf = first_wf if index == first else None
            if wf is None:
                delay = float(app.scenario.get("workflow_start_delay") or 0)
                if self._wait(delay, s):
                    outcome = "aborted"
                    break
                wf = self._start_stage(s, index)
            with self.cond:
                while not wf.completed(app.clock.now()):
                    self.cond.wait(max(0.005, min(0.5, wf.end - app.clock.now())))
            phase = wf.root.phase
            with self.cond:
                a = self.activities[s.activity]
                if stage in SCRIPT_STDOUT and phase == "Succeeded":
                    a.operation_outputs["stage_params"].setdefault(stage, {})["script_stdout"] = SCRIPT_STDOUT[stage]
                for entry in s.workflows:
                    if entry["id"] == wf.name:
                        entry["phase"] = phase
                if s.abort == "now":
                    outcome = "aborted"
                    break
            last = index == len(s.stages) - 1
            if phase != "Succeeded" and app.scenario.get("continue_after_failure") and not last:
                # The service goes on with the next stage; the session still
                # ends in debug after its last one.
                with self.cond:
                    s.failed_index = index
                    s.current_state = "transitioning"
                if self._wait(app.clock.scaled(float(app.scenario.get("transition"))), s):
                    outcome = "aborted"
                    break
                continue
            if phase != "Succeeded":
                if self._wait(float(app.scenario.get("fail_delay") or 0), s):
                    outcome = "aborted"
                    break
                with self.cond:
                    s.current_state = "debug"
                    s.failed_index = index
                    self.activities[s.activity].activity_state = "debug"
                    self.cond.notify_all()
                return
            with self.cond:
                if s.abort and not last:
                    outcome = "aborted"
                    break
                if not last:
                    s.current_state = "transitioning"
            if not last and self._wait(app.clock.scaled(float(app.scenario.get("transition"))), s):
                outcome = "aborted"
                break
            with self.cond:
                if s.abort and not last:
                    outcome = "aborted"
                    break
        with self.cond:
            if outcome == "completed" and s.failed_index is not None:
                s.current_state = "debug"
                self.activities[s.activity].activity_state = "debug"
                self.cond.notify_all()
                return
            s.current_state = outcome
            self.activities[s.activity].activity_state = "wait_for_admin"
            self.cond.notify_all()
