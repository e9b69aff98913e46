"""The Argo workflow engine: one workflow per stage, its steps over time, its pods.

A workflow is planned completely when it is created: a tree of nodes (the root, one
`StepGroup` per step group, `Pod` nodes, nested `Steps` nodes), each with a start and
an end moment and the phase it ends in. What the Kubernetes API shows is that plan
seen at the present moment: nodes appear when they start, are `Running` until their
end, then carry their final phase and `finishedAt`. An abort rewrites the plan from
the moment it happens (running nodes end `Failed`, later ones never start).

Node names follow the shapes Argo gives them (`<wf>[0].<step>`, nested
`<wf>[1].<steps>[0].<step>`), chosen per stage so that every rule of vorl's step
label function is met: `extract-tar-file-*` third parts, `-<hash>` suffixes, `[0]`
and `(0)` suffixes, digits, a second part without a dash, names too short for
their stage's rule.
"""

import base64
import bisect
import gzip
import json
import random
import threading
import uuid

from .podlogs import (INIT_LINES, WAIT_LINES, NON_UTF8_LINE, ContainerLog, long_line,
                      main_lines)

FAILED_PHASES = ("Failed", "Error")


class StepSpec:
    """A step of a stage's shape: a pod, an omitted step, a filler node, or nested steps."""

    def __init__(self, display, template, kind="Pod", template_ref=None, groups=None,
                 artifacts=()):
        self.display = display
        self.template = template
        self.kind = kind
        self.template_ref = template_ref
        self.groups = groups or []
        self.artifacts = list(artifacts)


def pod(display, template, template_ref=None, artifacts=()):
    return StepSpec(display, template, template_ref=template_ref, artifacts=artifacts)


def nested(display, template, groups):
    return StepSpec(display, template, kind="Steps", groups=groups)


def _suffix(rng):
    return "".join(rng.choice("bcdfghjklmnpqrstvwxz2456789") for _ in range(5))


def stage_shape(stage, products, steps, rng, notes=()):
    """The step groups of a stage. `products` are (name, version) pairs, `steps` the
    number of parallel steps where a stage has a fan-out."""
    names = [p for p, _ in products] or ["base"]
    fan = range(max(1, steps))
    if stage == "process-media":
        names = [p for p, _ in products] or ["none"]
        return [
            [pod("start-process-media", "start")],
            [nested("extract-media", "extract", [[pod(f"extract-tar-file-{p}", "extract-tar-file")
                                                   for p in names]])],
            [nested("inventory", "inventory", [[pod("record-products", "record-products",
                                                    artifacts=[f"{lvl} {t}" for lvl, t in notes])]])],
        ]
    if stage == "pre-install-check":
        return [
            [pod("health-check-k8s[0]", "health-check"), pod("health-check-ceph[1]", "health-check")],
            [pod(f"verify-nodes{i + 1}", "verify-nodes") for i in fan],
        ]
    if stage == "deliver-product":
        ref = {"name": "vorl-product-templates", "template": "upload-product"}
        return [
            [pod(f"prepare-delivery-{_suffix(rng)}", "prepare-delivery")],
            [pod(f"deliver-{p}-{_suffix(rng)}", None, template_ref=ref) for p in names],
            [pod("verify", "verify")],
        ]
    if stage == "update-fenric-config":
        return [
            [pod(f"merge-branches-{_suffix(rng)}", "merge-branches")],
            [pod(f"configure-{p}-{_suffix(rng)}", "configure-product") for p in names],
        ]
    if stage == "update-kesh-config":
        arts = [f"INFO Successfully created KESH configuration {p}-config-{v}" for p, v in products]
        return [
            [pod("kesh-update[0]", "kesh-update", artifacts=arts or
                 ["INFO Successfully created KESH configuration site-config"])],
            [pod(f"kesh-apply{i + 1}", "kesh-apply") for i in fan],
        ]
    if stage == "prepare-images":
        return [
            [pod("build-images[0]", "build-images", artifacts=[
                "INFO Creation of image mirel-compute-x86 (id 3f9c) started",
                "INFO Creation of image mirel-management-x86 (id 81ad) started",
                "INFO Successfully created NIMO session template mirel-compute-x86"])],
            [pod(f"customize-images{i + 1}", "customize-images") for i in fan],
        ]
    if stage == "management-nodes-rollout":
        return [[nested("rollout-management", "rollout", [
            [pod(f"rebuild-node({i})", "rebuild-node") for i in fan],
            [pod(f"verify-node({len(fan)})", "verify-node")],
        ])]]
    if stage == "deploy-product":
        return [
            [pod(f"deploy-{p}-{_suffix(rng)}", "deploy-product") for p in names],
            [pod(f"helm-sync-{_suffix(rng)}", "helm-sync")],
        ]
    if stage == "post-install-service-check":
        return [[pod(f"service-check-{p}-{_suffix(rng)}", "service-check") for p in names]]
    if stage == "managed-nodes-rollout":
        return [[nested("rollout-managed", "rollout", [
            [pod(f"reboot-batch({i})", "reboot-batch") for i in fan]])]]
    return [[pod(f"final-check-{_suffix(rng)}", "final-check"),
             pod(f"collect-results-{_suffix(rng)}", "collect-results")]]


class Node:
    def __init__(self, node_id, name, display, kind, template=None, template_ref=None):
        self.id = node_id
        self.name = name
        self.display = display
        self.type = kind
        self.template = template
        self.template_ref = template_ref
        self.children = []
        self.start = None
        self.end = None
        self.phase = "Succeeded"
        self.dropped = False
        self.pod = None
        # A Pending step (faults.pending_step): until this moment the node is
        # Pending with one of `messages` and its pod's containers have not started.
        self.pending_until = None
        self.messages = []
        self.silent = False  # faults.silent_step: its containers write nothing after setup

    def message_at(self, now):
        """The Pending message shown at `now`: the messages take equal turns."""
        if self.pending_until is None or now >= self.pending_until or not self.messages:
            return None
        share = (self.pending_until - self.start) / len(self.messages)
        index = min(len(self.messages) - 1, int((now - self.start) / share)) if share > 0 else 0
        return self.messages[index]

    @property
    def template_name(self):
        return self.template or (self.template_ref or {}).get("template") or ""


class Pod:
    """A step's pod: exists from its step's start until it is deleted."""

    def __init__(self, name, workflow, node, clock):
        self.name = name
        self.workflow = workflow
        self.node = node
        start = node.pending_until if node.pending_until is not None else node.start
        end = node.end
        setup = start + (end - start) * 0.1
        self.containers = {
            "init": ContainerLog("init", start, setup, clock),
            "wait": ContainerLog("wait", setup, end, clock),
            "main": ContainerLog("main", setup, end, clock),
        }
        self.deleted_at = None

    def exists(self, now, linger):
        if now < self.node.start:
            return False
        gone = self.deleted_at if self.deleted_at is not None else self.node.end + linger
        return now < gone

    def manifest(self, clock, now):
        phase = "Running" if now < self.node.end else (
            "Failed" if self.node.phase in FAILED_PHASES else "Succeeded")
        return {
            "apiVersion": "v1", "kind": "Pod",
            "metadata": {
                "name": self.name, "namespace": "argo",
                "uid": str(uuid.uuid5(uuid.NAMESPACE_URL, self.name)),
                "creationTimestamp": clock.iso(self.node.start),
                "labels": {"workflows.argoproj.io/workflow": self.workflow.name,
                           "workflows.argoproj.io/completed": str(now >= self.node.end).lower()},
                "annotations": {"workflows.argoproj.io/node-id": self.node.id,
                                "workflows.argoproj.io/node-name": self.node.name},
            },
            "spec": {"initContainers": [{"name": "init", "image": "argoexec:v3.5.5"}],
                     "containers": [{"name": "wait", "image": "argoexec:v3.5.5"},
                                    {"name": "main", "image": "vorl-step:latest"}],
                     "nodeName": "mgmt-w001"},
            "status": {"phase": phase, "startTime": clock.iso(self.node.start)},
        }


class Workflow:
    def __init__(self, name, stage, session, activity, clock, created):
        self.name = name
        self.stage = stage
        self.session = session
        self.activity = activity
        self.clock = clock
        self.created = created
        self.uid = str(uuid.uuid4())
        self.root = None
        self.nodes = []
        self.pods = {}
        self.compress = False
        self.deleted_at = None       # cluster time from which the API no longer has it
        self._lock = threading.Lock()
        self._events = []
        self._generation = 0
        self._cache_key = None
        self._cache = None

    # -- plan ---------------------------------------------------------------------------

    def _settle(self, node):
        """Derive a parent's times and phase from its children, bottom up."""
        for child in node.children:
            if child.children and not child.dropped:
                self._settle(child)
        live = [c for c in node.children if not c.dropped]
        if node.children:
            if not live:
                node.dropped = node is not self.root
                node.end = node.start
                return
            node.start = min(c.start for c in live)
            node.end = max(c.end for c in live)
            failed = [c.phase for c in live if c.phase in FAILED_PHASES]
            node.phase = failed[0] if failed else "Succeeded"

    def finish_plan(self):
        self._settle(self.root)
        turns = [n.start + (n.pending_until - n.start) * i / len(n.messages)
                 for n in self.nodes if not n.dropped and n.pending_until is not None and n.messages
                 for i in range(1, len(n.messages) + 1)]
        self._events = sorted([t for n in self.nodes if not n.dropped for t in (n.start, n.end)]
                              + turns)

    @property
    def end(self):
        return self.root.end

    def completed(self, now):
        return now >= self.root.end

    def deleted(self, now):
        return self.deleted_at is not None and now >= self.deleted_at

    def phase(self, now):
        return self.root.phase if self.completed(now) else "Running"

    def stop(self, now):
        """Terminate at `now`: running nodes end Failed, nodes not started never start."""
        with self._lock:
            if self.completed(now):
                return
            for node in self.nodes:
                if node.children or node is self.root:
                    continue
                if node.start > now:
                    node.dropped = True
                elif node.end > now:
                    node.end = now
                    node.phase = "Failed"
                    if node.pod:
                        for container in node.pod.containers.values():
                            container.cut(now)
            self.finish_plan()
            self.root.phase = "Failed"
            self._generation += 1

    # -- what the API shows ---------------------------------------------------------------

    def _node_status(self, node, now):
        c = self.clock
        running = now < node.end
        pending = node.message_at(now)
        status = {
            "id": node.id, "name": node.name, "displayName": node.display, "type": node.type,
            "templateScope": f"local/{self.name}",
            "phase": "Pending" if pending is not None else "Running" if running else node.phase,
            "startedAt": c.iso(node.start),
            "finishedAt": None if running else c.iso(node.end),
            "progress": "0/1" if running else "1/1",
        }
        if node.template_ref:
            status["templateRef"] = dict(node.template_ref)
        elif node.template:
            status["templateName"] = node.template
        if node is not self.root:
            status["boundaryID"] = self.root.id
        children = [ch.id for ch in node.children if not ch.dropped and ch.start <= now]
        if children:
            status["children"] = children
        if node.type == "Pod":
            status["hostNodeName"] = "mgmt-w001"
            if not running:
                status["outputs"] = {
                    "artifacts": [{"name": "main-logs",
                                   "s3": {"key": f"{self.name}/{node.pod.name}/main.log"}}],
                    "exitCode": "1" if node.phase in FAILED_PHASES else "0"}
        if node.phase in FAILED_PHASES and not running:
            status["message"] = "Error (exit code 1)" if node.type == "Pod" else "child failed"
        elif pending is not None:
            status["message"] = pending
        return status

    def node_map(self, now):
        return {n.id: self._node_status(n, now) for n in self.nodes
                if not n.dropped and n.start <= now}

    def manifest_bytes(self, now):
        """The Workflow object as JSON, cached until the next start or end of a node."""
        with self._lock:
            key = (self._generation, bisect.bisect_right(self._events, now))
            if key == self._cache_key:
                return self._cache
            done = self.completed(now)
            phase = self.phase(now)
            nodes = self.node_map(now)
            status = {"phase": phase, "startedAt": self.clock.iso(self.created),
                      "finishedAt": self.clock.iso(self.root.end) if done else None,
                      "progress": f"{sum(1 for n in nodes.values() if n['finishedAt'])}/{len(nodes)}"}
            if self.compress:
                packed = gzip.compress(json.dumps(nodes).encode(), compresslevel=1)
                status["compressedNodes"] = base64.b64encode(packed).decode()
            else:
                status["nodes"] = nodes
            if done and phase in FAILED_PHASES:
                status["message"] = "child failed" if phase == "Failed" else "error in entry template"
            obj = {
                "apiVersion": "argoproj.io/v1alpha1", "kind": "Workflow",
                "metadata": {
                    "name": self.name, "namespace": "argo", "uid": self.uid,
                    "creationTimestamp": self.clock.iso(self.created),
                    "generation": key[1] + 1, "resourceVersion": str(1000 + key[1] + key[0]),
                    "labels": {
                        "stage": self.stage,
                        "workflows.argoproj.io/completed": "true" if done else "false",
                        "workflows.argoproj.io/phase": phase,
                        "vorl.dovra.io/activity": self.activity,
                        "vorl.dovra.io/session": self.session,
                    },
                },
                "spec": {"entrypoint": "main", "serviceAccountName": "argo",
                         "arguments": {"parameters": [{"name": "stage", "value": self.stage}]}},
                "status": status,
            }
            self._cache_key = key
            self._cache = json.dumps(obj).encode()
            return self._cache


class Engine:
    """All workflows and pods of the simulated cluster."""

    def __init__(self, clock, scenario):
        self.clock = clock
        self.scenario = scenario
        self.lock = threading.Lock()
        self.workflows = {}
        self.pods = {}
        self.rng = random.Random()

    def create(self, name, stage, session, activity, products, forced_failure=None, notes=()):
        sc, clock = self.scenario, self.clock
        with self.lock:
            rng = self.rng
            now = clock.now()
            wf = Workflow(name, stage, session, activity, clock, now)
            duration = clock.scaled(float(sc.for_stage(stage, "duration")))
            steps = int(sc.for_stage(stage, "steps") or 2)
            log_lines = int(sc.for_stage(stage, "log_lines"))
            groups = stage_shape(stage, products, steps, rng, notes)
            if stage in (sc.fault("omit_step") or []):
                groups[-1].append(StepSpec("optional-check", "optional-check", kind="Omitted"))
            pending = self._for_stage(sc.fault("pending_step"), stage)
            silent = self._for_stage(sc.fault("silent_step"), stage)
            if silent:
                groups[0].append(StepSpec("quiet-step", "quiet-step"))
            failure = forced_failure or sc.take_failure(stage)
            node_ids = set()

            def new_id():
                while True:
                    nid = f"{name}-{rng.randrange(10**9, 10**10)}"
                    if nid not in node_ids:
                        node_ids.add(nid)
                        return nid

            pending_laid = [False]  # only the first pod step of the stage waits
            root = Node(name, name, name, "Steps", template="main")
            root.start = now
            wf.root = root
            wf.nodes.append(root)
            pod_nodes = []

            def lay_out(parent, groups, start):
                t = start
                for gi, group in enumerate(groups):
                    sg = Node(new_id(), f"{parent.name}[{gi}]", f"[{gi}]", "StepGroup",
                              template=parent.template)
                    parent.children.append(sg)
                    wf.nodes.append(sg)
                    group_end = t
                    for step in group:
                        node = Node(new_id(), f"{sg.name}.{step.display}", step.display,
                                    {"Omitted": "Skipped", "Filler": "Skipped"}.get(step.kind, step.kind),
                                    template=step.template, template_ref=step.template_ref)
                        sg.children.append(node)
                        wf.nodes.append(node)
                        node.start = t
                        if step.kind == "Steps":
                            node.end = lay_out(node, step.groups, t)
                        elif step.kind == "Pod":
                            run_start = t
                            if pending and not pending_laid[0]:
                                pending_laid[0] = True
                                node.pending_until = t + float(pending.get("seconds", 10))
                                messages = pending.get("message", "Unschedulable: 0/5 nodes "
                                                       "are available: 5 Insufficient memory.")
                                node.messages = messages if isinstance(messages, list) \
                                    else [messages]
                                run_start = node.pending_until
                            if silent and step.display == "quiet-step":
                                node.silent = True
                                node.end = run_start + float(silent.get("seconds", 30))
                            else:
                                node.end = run_start + duration * (0.8 + 0.4 * rng.random())
                            pod_nodes.append((node, step))
                        else:
                            node.end = t
                            node.phase = "Omitted" if step.kind == "Omitted" else "Skipped"
                        group_end = max(group_end, node.end)
                    t = group_end
                return t

            t = lay_out(root, groups, now + 0.05)
            fillers = int(sc.for_stage(stage, "nodes") or 0) - len(wf.nodes)
            if fillers > 0:
                lay_out(root, [[StepSpec(f"item-{i}", "fan-out-item", kind="Filler")
                                for i in range(fillers - 1)]], t)
            if failure and pod_nodes:
                self._fail(wf, pod_nodes[-1][0], failure)
            wf.finish_plan()
            over = int(sc.get("compress_nodes_over") or 0)
            wf.compress = bool(sc.for_stage(stage, "compress")) or (over and len(wf.nodes) > over)
            self._make_pods(wf, pod_nodes, stage, log_lines)
            if stage in (sc.fault("delete_workflow") or []):
                wf.deleted_at = now + (wf.end - now) / 2
            self.workflows[name] = wf
            return wf

    @staticmethod
    def _for_stage(fault, stage):
        """The settings of a per-stage fault (a mapping with `stage`) for `stage`, or None."""
        if isinstance(fault, dict) and fault.get("stage") == stage:
            return fault
        return None

    @staticmethod
    def _fail(wf, node, phase):
        """The step fails; Argo runs no later step group of the workflow."""
        node.phase = phase
        cutoff = node.end
        for other in wf.nodes:
            if not other.children and other is not wf.root and other.start > cutoff:
                other.dropped = True

    def _make_pods(self, wf, pod_nodes, stage, log_lines):
        sc, clock = self.scenario, self.clock
        bad = sc.fault("bad_log_lines") or {}
        delete_early = stage in (sc.fault("delete_pod_early") or [])
        for node, step in pod_nodes:
            if node.dropped:
                continue
            head, _, tail = node.id.rpartition("-")
            pod_name = f"{head}-{node.template_name}-{tail}"
            p = Pod(pod_name, wf, node, clock)
            node.pod = p
            init, wait, main = p.containers["init"], p.containers["wait"], p.containers["main"]
            init.spread(INIT_LINES, init.start, init.end)
            key = f"{wf.name}/{pod_name}/main.log"
            waits = [t.replace("{key}", key) for t in WAIT_LINES]
            if node.silent:
                # Everything at the start, then nothing until the step ends.
                wait.spread(waits, wait.start, wait.start + 0.01)
                self.pods[pod_name] = p
                continue
            wait.spread(waits, wait.start, wait.end)
            texts = main_lines(stage, step.display, log_lines, step.artifacts,
                               failing=node.phase in FAILED_PHASES)
            main.spread(texts, main.start, main.end)
            if bad.get("stage") == stage:
                middle = (main.start + main.end) / 2
                if bad.get("non_utf8"):
                    main.append_at(middle, NON_UTF8_LINE)
                if bad.get("long_line"):
                    main.append_at(middle, long_line())
            if delete_early:
                p.deleted_at = node.start + (node.end - node.start) / 2
                for container in p.containers.values():
                    container.cut(p.deleted_at)
            self.pods[pod_name] = p

    def get(self, name):
        with self.lock:
            return self.workflows.get(name)

    def all_workflows(self):
        with self.lock:
            return list(self.workflows.values())

    def live_pod(self, name, now):
        linger = float(self.scenario.get("pod_linger"))
        with self.lock:
            p = self.pods.get(name)
        return p if p is not None and p.exists(now, linger) else None

    def live_pods(self, now):
        linger = float(self.scenario.get("pod_linger"))
        with self.lock:
            pods = list(self.pods.values())
        return [p for p in pods if p.exists(now, linger)]
