"""Helpers for the `vorl run` scenarios: the run's own log, the requests it sent."""

import glob
import os

DEFAULT_KEYS = ["concurrency", "force", "media_dir", "media_host", "stages",
                "limit_managed_nodes", "managed_rollout_strategy",
                "concurrent_management_rollout_percentage"]


def column(text):
    return f"[{text[:57]:<57}]"


def run_dirs(sim):
    return sorted(d for d in glob.glob(os.path.join(sim.log_dir, "2*")) if os.path.isdir(d))


def install_log(sim):
    """Messages of the latest run's install.log (time stripped), as a list of lines."""
    with open(os.path.join(run_dirs(sim)[-1], "install.log"), encoding="utf-8") as f:
        return [line.split(" ", 1)[1] if " " in line else line for line in f.read().split("\n") if line]


def posted(sim, activity, what):
    """Bodies of the activity service requests of one kind, in order: "run" (run
    requests), "patch" (partial updates), "create" (new activities)."""
    out = []
    for r in sim.requests("gateway"):
        if what == "run" and r["method"] == "POST" and r["path"].endswith(f"/activities/{activity}/history/run"):
            out.append(r["body"])
        elif what == "patch" and r["method"] == "PATCH" and r["path"].endswith(f"/activities/{activity}"):
            out.append(r["body"])
        elif what == "create" and r["method"] == "POST" and r["path"].endswith("/activities"):
            out.append(r["body"])
    return out


def session_polls(sim, activity):
    return [r for r in sim.requests("gateway")
            if r["method"] == "GET" and f"/activities/{activity}/sessions/" in r["path"]]
