"""The objects the simulated Kubernetes API serves.

Fixed objects (namespaces, the two secrets, the product catalogue, the deployment
that runs the activity service, the elasticsearch service) are made at start;
the per-activity config maps come from the activity service, workflows and pods
from the Argo engine, so what kubectl shows is always the service's present view.
"""

import base64
import secrets
import threading
import uuid

import yaml

NAMESPACES = ["default", "kube-system", "argo", "services", "dumo"]

# Installed versions per product: what the products' installers left in the catalogue.
CATALOGUE = {
    "kestrel": {
        "1.2.3": {"configuration": {"clone_url": "https://api-gateway.local/fenric/dovra/kestrel-config-management.git",
                                    "commit": "3f2a9c1", "import_branch": "dovra/kestrel/1.2.3"}},
        "1.9.9": {"configuration": {"commit": "a71b003", "import_branch": "dovra/kestrel/1.9.9"}},
        "1.10.0": {"configuration": {"commit": "c0ffee1", "import_branch": "dovra/kestrel/1.10.0"},
                   "images": {"kestrel-base": {"id": "4c1d"}}},
    },
    "osprey": {
        "1.9.0": {"configuration": {"commit": "9d8e7f6", "import_branch": "dovra/osprey/1.9.0"}},
        "2.0.0-rc.1": {"configuration": {"commit": "1a2b3c4", "import_branch": "dovra/osprey/2.0.0-rc.1"}},
    },
    "wren": {
        "0.9.0": {"configuration": {"commit": "5e6f7a8", "import_branch": "dovra/wren/0.9.0"}},
        "latest": {"note": "not a version: the catalogue keeps what installers write"},
    },
}


def catalogue_entry(versions):
    """The config map text of one product: a list of versions gets a little
    made-up detail per version, a mapping is dumped, a text stands as it is."""
    if isinstance(versions, str):
        return versions
    if isinstance(versions, list):
        versions = {str(v): {"configuration": {"import_branch": f"dovra/{v}"}} for v in versions}
    return yaml.safe_dump(versions, default_flow_style=False, sort_keys=False)


def b64(text):
    return base64.b64encode(text.encode()).decode()


def meta(name, namespace=None):
    m = {"name": name, "uid": str(uuid.uuid5(uuid.NAMESPACE_DNS, f"{namespace}/{name}")),
         "resourceVersion": "1", "creationTimestamp": "2026-01-01T00:00:00Z"}
    if namespace:
        m["namespace"] = namespace
    return m


class Credentials:
    """The secrets the cluster keeps: the admin API client and the git user."""

    def __init__(self):
        self.client_id = "admin-client"
        self.client_secret = secrets.token_urlsafe(24)
        self.fenric_username = "fenric-admin"
        self.fenric_password = secrets.token_urlsafe(18)


class Cluster:
    # (api group path, resource) -> kind, for Status messages and `kind` fields.
    KINDS = {"namespaces": "Namespace", "secrets": "Secret", "configmaps": "ConfigMap",
             "services": "Service", "pods": "Pod", "deployments": "Deployment",
             "workflows": "Workflow"}
    GROUPS = {"deployments": "apps", "workflows": "argoproj.io"}

    def __init__(self, clock, engine, credentials, media_base, activities, scenario=None):
        self.clock = clock
        self.engine = engine
        self.credentials = credentials
        self.media_base = media_base
        self.activities = activities  # the activity service, for per-activity config maps
        self.scenario = scenario      # a scenario's catalogue replaces the built-in one, live
        self.lock = threading.Lock()
        self.static = {}
        self._make_static()

    def _put(self, resource, namespace, obj):
        self.static[(resource, namespace, obj["metadata"]["name"])] = obj

    def _make_static(self):
        c = self.credentials
        for ns in NAMESPACES:
            self._put("namespaces", None, {"apiVersion": "v1", "kind": "Namespace", "metadata": meta(ns),
                                           "spec": {"finalizers": ["kubernetes"]},
                                           "status": {"phase": "Active"}})
        self._put("secrets", "default", {
            "apiVersion": "v1", "kind": "Secret", "type": "Opaque",
            "metadata": meta("admin-client-auth", "default"),
            "data": {"client-id": b64(c.client_id), "client-secret": b64(c.client_secret)}})
        self._put("secrets", "services", {
            "apiVersion": "v1", "kind": "Secret", "type": "Opaque",
            "metadata": meta("fenric-user-credentials", "services"),
            "data": {"fenric_username": b64(c.fenric_username),
                     "fenric_password": b64(c.fenric_password)}})
        self._put("configmaps", "services", {
            "apiVersion": "v1", "kind": "ConfigMap",
            "metadata": meta("dovra-product-catalog", "services"),
            "data": {name: yaml.safe_dump(versions, default_flow_style=False, sort_keys=False)
                     for name, versions in CATALOGUE.items()}})
        self._put("deployments", "argo", {
            "apiVersion": "apps/v1", "kind": "Deployment",
            "metadata": meta("dovra-orbo", "argo"),
            "spec": {"replicas": 1,
                     "selector": {"matchLabels": {"app": "dovra-orbo"}},
                     "template": {"metadata": {"labels": {"app": "dovra-orbo"}},
                                  "spec": {"containers": [{
                                      "name": "orbo", "image": "dovra-orbo:1.4.2",
                                      "env": [{"name": "LOG_LEVEL", "value": "info"},
                                              {"name": "MEDIA_DIR_BASE", "value": self.media_base}]}]}}},
            "status": {"replicas": 1, "readyReplicas": 1, "availableReplicas": 1}})
        self._put("services", "dumo", {
            "apiVersion": "v1", "kind": "Service", "metadata": meta("elasticsearch", "dumo"),
            "spec": {"type": "ClusterIP", "clusterIP": "10.16.0.12",
                     "ports": [{"port": 9200, "protocol": "TCP"}]}})

    def get(self, resource, namespace, name):
        """The object as a JSON-ready dict (or encoded JSON bytes for workflows), or None."""
        now = self.clock.now()
        if resource == "workflows":
            wf = self.engine.get(name) if namespace == "argo" else None
            return wf.manifest_bytes(now) if wf and not wf.deleted(now) else None
        if resource == "pods":
            p = self.engine.live_pod(name, now) if namespace == "argo" else None
            return p.manifest(self.clock, now) if p else None
        if (resource, namespace, name) == ("configmaps", "services", "dovra-product-catalog"):
            return self._catalogue_map()
        if resource == "configmaps" and namespace == "argo":
            record = self.activities.activity_record_json(name)
            if record is not None:
                return {"apiVersion": "v1", "kind": "ConfigMap", "metadata": meta(name, "argo"),
                        "data": {"vorl_activity": record}}
        return self.static.get((resource, namespace, name))

    def list(self, resource, namespace):
        now = self.clock.now()
        if resource == "workflows":
            import json
            return [json.loads(wf.manifest_bytes(now)) for wf in self.engine.all_workflows()
                    if namespace in (None, "argo") and not wf.deleted(now)]
        if resource == "pods":
            return [p.manifest(self.clock, now) for p in self.engine.live_pods(now)
                    if namespace in (None, "argo")]
        catalogue = self.static[("configmaps", "services", "dovra-product-catalog")]
        items = [self._catalogue_map() if obj is catalogue else obj
                 for (res, ns, _), obj in sorted(self.static.items(), key=lambda kv: (kv[0][1] or "", kv[0][2]))
                 if res == resource and (namespace is None or ns == namespace)]
        if resource == "configmaps" and namespace in (None, "argo"):
            for name in self.activities.names():
                items.append(self.get("configmaps", "argo", name))
        return items

    def _catalogue_map(self):
        catalogue = self.scenario.get("catalogue") if self.scenario else None
        if catalogue is None:
            return self.static[("configmaps", "services", "dovra-product-catalog")]
        return {"apiVersion": "v1", "kind": "ConfigMap",
                "metadata": meta("dovra-product-catalog", "services"),
                "data": {name: catalogue_entry(versions) for name, versions in catalogue.items()}}

    def namespace_exists(self, namespace):
        return ("namespaces", None, namespace) in self.static
