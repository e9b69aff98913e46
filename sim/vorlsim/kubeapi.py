"""Listener 1: the Kubernetes API, as much of it as kubectl and vorl use.

Mutual TLS: the listener's TLS context demands a client certificate from the
cluster CA (see tls.py). Discovery is served in the legacy form (APIVersions,
APIGroupList, one APIResourceList per group version), which kubectl accepts when
it asked for the aggregated form. Errors are `Status` objects as a real API server
sends them, so kubectl prints its usual messages ("Error from server (NotFound): ...").
Pod logs stream with chunked transfer encoding, one chunk per line as lines are due.
"""

import calendar
import json
import re

from .httpbase import Handler

# group version -> list of (resource, singular, kind, namespaced, short names)
RESOURCES = {
    "v1": [
        ("namespaces", "namespace", "Namespace", False, ["ns"]),
        ("pods", "pod", "Pod", True, ["po"]),
        ("pods/log", "", "Pod", True, []),
        ("configmaps", "configmap", "ConfigMap", True, ["cm"]),
        ("secrets", "secret", "Secret", True, []),
        ("services", "service", "Service", True, ["svc"]),
    ],
    "apps/v1": [("deployments", "deployment", "Deployment", True, ["deploy"])],
    "argoproj.io/v1alpha1": [("workflows", "workflow", "Workflow", True, ["wf"])],
}
GROUP_OF = {"deployments": "apps", "workflows": "argoproj.io"}
VERSION = {"major": "1", "minor": "32", "gitVersion": "v1.32.4", "gitCommit": "59526cd4867447956156ae3a602fcbac10a2c335",
           "gitTreeState": "clean", "buildDate": "2025-04-22T16:02:27Z", "goVersion": "go1.23.6",
           "compiler": "gc", "platform": "linux/amd64"}


def resource_list(group_version):
    return {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": group_version,
            "resources": [{"name": name, "singularName": singular, "namespaced": namespaced,
                           "kind": kind, "verbs": ["get"] if "/" in name else ["get", "list"],
                           **({"shortNames": short} if short else {})}
                          for name, singular, kind, namespaced, short in RESOURCES[group_version]]}


def status(code, reason, message, details=None):
    body = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
            "message": message, "reason": reason, "code": code}
    if details:
        body["details"] = details
    return body


class KubeHandler(Handler):
    routes = [
        ("GET", r"/version/?", "get_version"),
        ("GET", r"/api/?", "get_api_versions"),
        ("GET", r"/apis/?", "get_api_groups"),
        ("GET", r"/api/v1/?", "get_core_resources"),
        ("GET", r"/apis/(apps|argoproj\.io)/?", "get_group"),
        ("GET", r"/apis/(apps/v1|argoproj\.io/v1alpha1)/?", "get_group_resources"),
        ("GET", r"/api/v1/namespaces/([^/]+)/pods/([^/]+)/log", "get_pod_log"),
        ("GET", r"/api/v1/namespaces/([^/]+)", "get_namespace"),
        ("GET", r"/api/v1/namespaces/([^/]+)/([^/]+)/([^/]+)", "get_core_object"),
        ("GET", r"/api/v1/namespaces/([^/]+)/([^/]+)", "list_core_namespaced"),
        ("GET", r"/api/v1/([^/]+)", "list_core_all"),
        ("GET", r"/apis/(apps|argoproj\.io)/(v1|v1alpha1)/namespaces/([^/]+)/([^/]+)/([^/]+)",
         "get_group_object"),
        ("GET", r"/apis/(apps|argoproj\.io)/(v1|v1alpha1)/namespaces/([^/]+)/([^/]+)",
         "list_group_namespaced"),
        ("GET", r"/apis/(apps|argoproj\.io)/(v1|v1alpha1)/([^/]+)", "list_group_all"),
    ]

    @property
    def cluster(self):
        return self.server.app.cluster

    def injected_error(self, code):
        return status(code, "InternalError" if code >= 500 else "BadRequest",
                      f"an error on the server (injected {code} by the simulator)")

    def not_found(self):
        if self.command != "GET":
            self.reply(405, status(405, "MethodNotAllowed",
                                   "the server does not allow this method on the requested resource"))
        else:
            self.reply(404, status(404, "NotFound", "the server could not find the requested resource"))

    # -- discovery ----------------------------------------------------------------------

    def get_version(self):
        self.reply(200, VERSION)

    def get_api_versions(self):
        self.reply(200, {"kind": "APIVersions", "versions": ["v1"],
                         "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0",
                                                         "serverAddress": f"127.0.0.1:{self.server.port}"}]})

    @staticmethod
    def _group(name, version):
        gv = {"groupVersion": f"{name}/{version}", "version": version}
        return {"name": name, "versions": [gv], "preferredVersion": gv}

    def get_api_groups(self):
        self.reply(200, {"kind": "APIGroupList", "apiVersion": "v1",
                         "groups": [self._group("apps", "v1"), self._group("argoproj.io", "v1alpha1")]})

    def get_group(self, group):
        version = "v1" if group == "apps" else "v1alpha1"
        self.reply(200, {"kind": "APIGroup", "apiVersion": "v1", **self._group(group, version)})

    def get_core_resources(self):
        self.reply(200, resource_list("v1"))

    def get_group_resources(self, group_version):
        self.reply(200, resource_list(group_version))

    # -- objects ------------------------------------------------------------------------

    def _known(self, group_version, resource):
        return any(r[0] == resource for r in RESOURCES[group_version])

    def _answer_object(self, group_version, namespace, resource, name):
        if not self._known(group_version, resource):
            return self.reply(404, status(404, "NotFound", "the server could not find the requested resource"))
        obj = self.cluster.get(resource, namespace, name)
        if obj is None:
            group = GROUP_OF.get(resource)
            qualified = f"{resource}.{group}" if group else resource
            details = {"name": name, "kind": resource, **({"group": group} if group else {})}
            return self.reply(404, status(404, "NotFound", f'{qualified} "{name}" not found', details))
        self.reply(200, obj if isinstance(obj, bytes) else json.dumps(obj).encode())

    def _answer_list(self, group_version, namespace, resource):
        if not self._known(group_version, resource) or "/" in resource:
            return self.reply(404, status(404, "NotFound", "the server could not find the requested resource"))
        kind = next(r[2] for r in RESOURCES[group_version] if r[0] == resource)
        try:
            labels = _selector(self.query.get("labelSelector"))
            fields = _selector(self.query.get("fieldSelector"))
        except ValueError as e:
            return self.reply(400, status(400, "BadRequest", str(e)))
        items = [item for item in self.cluster.list(resource, namespace)
                 if _matches(item["metadata"].get("labels") or {}, labels)
                 and _matches(_fields(item), fields)]
        self.reply(200, {"apiVersion": group_version, "kind": f"{kind}List",
                         "metadata": {"resourceVersion": "1"}, "items": items})

    def get_namespace(self, name):
        self._answer_object("v1", None, "namespaces", name)

    def get_core_object(self, namespace, resource, name):
        self._answer_object("v1", namespace, resource, name)

    def list_core_namespaced(self, namespace, resource):
        self._answer_list("v1", namespace, resource)

    def list_core_all(self, resource):
        self._answer_list("v1", None, resource)

    def get_group_object(self, group, version, namespace, resource, name):
        self._answer_object(f"{group}/{version}", namespace, resource, name)

    def list_group_namespaced(self, group, version, namespace, resource):
        self._answer_list(f"{group}/{version}", namespace, resource)

    def list_group_all(self, group, version, resource):
        self._answer_list(f"{group}/{version}", None, resource)

    # -- pod logs -----------------------------------------------------------------------

    def get_pod_log(self, namespace, pod_name):
        # One thread per HTTP/1.1 connection: the steps' waits block it.
        for cond, seconds in self.pod_log_steps(namespace, pod_name):
            with cond:
                cond.wait(seconds)

    def pod_log_steps(self, namespace, pod_name):
        """The answer to a log request, written as it becomes due; yields
        (condition, seconds) whenever it waits for more of the log, so that one
        thread can drive many streams (HTTP/2, h2serve.py)."""
        app = self.server.app
        clock, engine = app.clock, app.engine
        pod = engine.live_pod(pod_name, clock.now()) if namespace == "argo" else None
        if pod is None:
            return self.reply(404, status(404, "NotFound", f'pods "{pod_name}" not found',
                                          {"name": pod_name, "kind": "pods"}))
        name = self.query.get("container")
        if not name:
            return self.reply(400, status(400, "BadRequest",
                                          f"a container name must be specified for pod {pod_name}, "
                                          "choose one of: [wait main] or one of the init containers: [init]"))
        container = pod.containers.get(name)
        if container is None:
            return self.reply(400, status(400, "BadRequest", f"container {name} is not valid for pod {pod_name}"))
        if clock.now() < container.start:
            return self.reply(400, status(400, "BadRequest",
                                          f'container "{name}" in pod "{pod_name}" is waiting to start: '
                                          "PodInitializing"))
        follow = self.query.get("follow", "false").lower() == "true"
        timestamps = self.query.get("timestamps", "false").lower() == "true"
        if self.query.get("sinceSeconds") and self.query.get("sinceTime"):
            return self.reply(400, status(400, "BadRequest",
                                          "at most one of sinceTime or sinceSeconds may be specified"))
        try:
            since = float(self.query["sinceSeconds"]) if self.query.get("sinceSeconds") else None
        except ValueError:
            return self.reply(400, status(400, "BadRequest", "invalid sinceSeconds"))
        since_moment = clock.now() - since if since is not None else None
        if self.query.get("sinceTime"):
            # As on a real cluster, sinceTime counts to the whole second: the
            # API server hands it on without its fraction.
            wall_s = parse_rfc3339_seconds(self.query["sinceTime"])
            if wall_s is None:
                return self.reply(400, status(400, "BadRequest",
                                              f'invalid sinceTime "{self.query["sinceTime"]}"'))
            since_moment = clock.moment_of_wall_ns(wall_s * 10**9)

        drop = app.scenario.fault("drop_log_streams") or {}
        with container.cond:
            container.streams_opened += 1
            drop_after = (int(drop.get("after_lines", 3))
                          if drop and container.streams_opened <= int(drop.get("times", 1)) else None)
        linger = float(app.scenario.get("pod_linger"))
        with container.cond:
            index = container.first_index_since(since_moment) if since_moment is not None else 0
        sent = 0
        self.start_chunked()
        while True:
            with container.cond:
                now = clock.now()
                upto = container.due_until(now)
                batch = [container.render(i, timestamps) for i in range(index, upto)]
                index = upto
                ended = now >= container.end and index >= len(container)
                gone = not pod.exists(now, linger)
                wait = None
                if not batch and follow and not ended and not gone:
                    waits = [container.end - now, 0.5]
                    due = container.next_due(index)
                    if due is not None:
                        waits.append(due - now)
                    wait = max(0.001, min(waits))
            if wait is not None:
                yield container.cond, wait
                continue
            for line in batch:
                if drop_after is not None and sent >= drop_after:
                    self.write_chunk(line[: max(1, len(line) // 2)])
                    return self.drop_connection()
                self.write_chunk(line)
                sent += 1
            if not follow or ended or gone:
                break
        self.end_chunked()


def parse_rfc3339_seconds(text):
    """Whole seconds since 1970 of an RFC 3339 time ("2026-01-01T10:00:05.5Z", "...+01:00"),
    the fraction dropped; None when it is not one."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)[Tt](\d\d):(\d\d):(\d\d)(\.\d+)?([Zz]|[+-]\d\d:\d\d)", text)
    if not m:
        return None
    year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
    try:
        seconds = calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))
    except (ValueError, OverflowError):
        return None
    zone = m.group(8)
    if zone not in ("Z", "z"):
        sign = 1 if zone[0] == "+" else -1
        seconds -= sign * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
    return seconds


def _selector(text):
    """Equality selectors only ("a=b,c==d,e!=f"), as far as clients of this cluster use them."""
    terms = []
    for term in filter(None, (text or "").split(",")):
        for op in ("!=", "==", "="):
            if op in term:
                key, value = term.split(op, 1)
                terms.append((key.strip(), op != "!=", value.strip()))
                break
        else:
            raise ValueError(f"unable to parse requirement: {term!r} (only equality selectors are served)")
    return terms


def _fields(item):
    meta = item["metadata"]
    return {"metadata.name": meta.get("name"), "metadata.namespace": meta.get("namespace"),
            "status.phase": (item.get("status") or {}).get("phase")}


def _matches(values, terms):
    return all((values.get(key) == value) == equal for key, equal, value in terms)
