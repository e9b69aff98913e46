#!/usr/bin/python3
"""Builds the site variables of a 500-product catalogue with recipe and site
layers (construction, organize_merge, manage_session_vars, files written) with
vorl's SiteConfig and with the same flow in Python (python3-yaml with its C
loader and dumper, python3-jinja2, python3-semver), side by side in one run,
on the same inputs. Prints both times and their ratio (target: ours at least
20 times faster) and checks that both wrote the same session_vars.yaml.

Usage: bench/site_config_vs_python.py [BUILD_DIR] [PRODUCTS]   (default: build 500)
"""
import copy
import functools
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

import jinja2
import semver
import yaml

ROUNDS = 5


def make_inputs(directory, products):
    rng = random.Random(500)
    names = [f"product-{i:03d}" for i in range(products)] + ["qeb"]
    catalog = {}
    for name in names:
        versions = {}
        for _ in range(rng.randint(2, 6)):
            v = f"{rng.randint(0, 3)}.{rng.randint(0, 12)}.{rng.randint(0, 30)}"
            if rng.random() < 0.2:
                v += f"-rc.{rng.randint(1, 5)}"
            versions[v] = {"configuration": {"clone_url": f"https://api-gateway.local/fenric/dovra/{name}-config-management.git",
                                             "commit": f"{rng.getrandbits(28):07x}",
                                             "import_branch": f"dovra/{name}/{v}"},
                           "images": {f"{name}-image": {"id": f"{rng.getrandbits(32):08x}"}}}
        if rng.random() < 0.1:
            versions["latest"] = {"note": "not a version"}
        catalog[name] = yaml.safe_dump(versions, default_flow_style=False)
    with open(os.path.join(directory, "catalog.json"), "w") as f:
        json.dump({"apiVersion": "v1", "kind": "ConfigMap", "data": catalog}, f)
    recipe = {"default": {"working_branch": "{{ product_type }}-{{ version_x_y_z }}",
                          "network_type": "hsn", "wlm": "slurm",
                          "suffix": "-{{ version_x_y }}"}}
    for name in names:
        recipe[name] = {"version": f"{rng.randint(1, 3)}.{rng.randint(0, 9)}.{rng.randint(0, 9)}",
                        "working_branch": "{{ working_branch }}",
                        "image_name": "{{ name }}-{{ version }}-{{ network_type }}",
                        "options": {"wlm": "{{ wlm }}", "replicas": rng.randint(1, 5),
                                    "labels": [f"{name}", "mgmt-m001"]}}
    with open(os.path.join(directory, "recipe.yaml"), "w") as f:
        yaml.safe_dump(recipe, f, default_flow_style=False)
    site = {name: {"working_branch": f"site/{name}"} for name in names[::4]}
    with open(os.path.join(directory, "site.yaml"), "w") as f:
        yaml.safe_dump(site, f, default_flow_style=False)
    media = {name: {"version": f"{rng.randint(1, 3)}.{rng.randint(0, 9)}.{rng.randint(0, 9)}"}
             for name in names[::2]}
    with open(os.path.join(directory, "media.json"), "w") as f:
        json.dump(media, f)


# -- the same flow in Python -------------------------------------------------------------

def highest_version(versions):
    valid = []
    for v in versions:
        try:
            valid.append(semver.VersionInfo.parse(v))
        except (ValueError, TypeError):
            pass
    if not valid:
        return ""
    return str(sorted(valid, key=functools.cmp_to_key(lambda a, b: a.compare(b)))[-1])


def merge(a, b):
    for key, value in b.items():
        if key in a and isinstance(a[key], dict) and isinstance(value, dict):
            merge(a[key], value)
        elif isinstance(value, dict) and not value and key in a:
            continue
        else:
            a[key] = value
    return a


def merge_dicts(maps):
    result = copy.deepcopy(maps[0])
    for m in maps[1:]:
        merge(result, copy.deepcopy(m))
    return result


def read_yaml(path):
    with open(path) as f:
        return yaml.load(f, Loader=yaml.CSafeLoader)


def dump(data):
    return yaml.dump(data, Dumper=yaml.CSafeDumper, default_flow_style=False)


def interpolate(pre_rendered):
    rendered = {}
    defaults = pre_rendered.get("default") or {}
    for name, stanza in pre_rendered.items():
        if name == "default":
            rendered["default"] = stanza
            continue
        variables = {"name": name, "product_type": "plarnet-host-software" if name == "qeb" else name,
                     "version": None, "version_x_y": "0.0", "version_x_y_z": "0.0.0"}
        version = stanza.get("version") if isinstance(stanza, dict) else None
        if isinstance(version, str):
            pieces = [p.split("-")[0] for p in version.split(".")[:3]] + ["0", "0", "0"]
            variables.update(version=version, version_x_y=f"{pieces[0]}.{pieces[1]}",
                             version_x_y_z=f"{pieces[0]}.{pieces[1]}.{pieces[2]}")
        rendered_defaults = yaml.load(jinja2.Template(dump(defaults)).render(**variables),
                                      Loader=yaml.CSafeLoader) or {}
        for key in ("working_branch", "network_type", "wlm"):
            variables[key] = rendered_defaults.get(key, "")
        product = yaml.load(jinja2.Template(dump({name: stanza})).render(**variables),
                            Loader=yaml.CSafeLoader)
        rendered[name] = product[name]
    return rendered


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def python_flow(inputs, work):
    state, media_dir = os.path.join(work, "state"), os.path.join(work, "media")
    with open(os.path.join(inputs, "catalog.json")) as f:
        data = json.load(f)["data"]  # kubectl's output
    for name, text in data.items():
        data[name] = yaml.load(text, Loader=yaml.CSafeLoader)
    product_catalog = {name: {"version": highest_version([k for k in (entry or {}) if k])}
                       for name, entry in data.items()}
    recipe = read_yaml(os.path.join(inputs, "recipe.yaml"))
    site = read_yaml(os.path.join(inputs, "site.yaml"))
    with open(os.path.join(inputs, "media.json")) as f:
        media = json.load(f)
    pre = merge_dicts([product_catalog, recipe])
    pre = merge_dicts([pre, site])
    pre = merge_dicts([pre, media])
    rendered = interpolate(pre)
    write_atomically(os.path.join(state, "media_versions.yaml"), dump(media))
    text = dump(rendered)
    write_atomically(os.path.join(state, "session_vars.yaml"), text)
    write_atomically(os.path.join(media_dir, "session_vars.yaml"), text)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    products = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    bench = os.path.join(build, "bench", "bench_site_config")
    with tempfile.TemporaryDirectory() as inputs:
        make_inputs(inputs, products)
        work = os.path.join(inputs, "python")
        os.makedirs(os.path.join(work, "state"))
        os.makedirs(os.path.join(work, "media"))
        best = None
        for _ in range(ROUNDS):
            start = time.perf_counter()
            python_flow(inputs, work)
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)

        out = subprocess.run([bench, "--inputs", inputs, "--benchmark_repetitions=3",
                              "--benchmark_format=json"],
                             check=True, capture_output=True, text=True).stdout
        runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
        ours = min(b["real_time"] for b in runs) / 1000.0  # ms -> s

        with open(os.path.join(work, "state", "session_vars.yaml")) as f:
            theirs_text = f.read()
        with open(os.path.join(inputs, "cpp", "state", "session_vars.yaml")) as f:
            ours_text = f.read()
        same = "identical" if ours_text == theirs_text else "DIFFERENT"

    print(f"products:                 {products + 1} (recipe and site layers, media versions)")
    print(f"python (C yaml, jinja2):  {best * 1000:8.1f} ms")
    print(f"vorl SiteConfig:          {ours * 1000:8.1f} ms")
    print(f"ratio:                    {best / ours:8.1f}x (target >= 20x)")
    print(f"session_vars.yaml:        {same}")
    return 0 if same == "identical" else 1


if __name__ == "__main__":
    sys.exit(main())
