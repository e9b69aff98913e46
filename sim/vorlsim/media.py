"""What the process-media stage does with the media directory.

Every `*.tar.gz` in the directory is extracted in place (members that would land
outside the directory, links and device files are refused), and the manifest
`vorl-product-manifest.yaml` in the archive's top directory names the product and
its version.
"""

import os
import tarfile

import yaml

MANIFEST = "vorl-product-manifest.yaml"


def _safe_members(archive, destination):
    root = os.path.realpath(destination)
    for member in archive.getmembers():
        if not (member.isfile() or member.isdir()):
            continue
        target = os.path.realpath(os.path.join(root, member.name))
        if os.path.isabs(member.name) or not (target == root or target.startswith(root + os.sep)):
            raise ValueError(f"member {member.name!r} would be extracted outside {destination}")
        member.mode = (member.mode or 0o644) & 0o755 | (0o700 if member.isdir() else 0o600)
        yield member


def inspect_media(directory):
    """Extract the archives of `directory`. Returns (products, notes): products as dicts
    with name, version, parent_directory and archive; notes as (level, text) for the log."""
    products, notes = [], []
    for entry in sorted(os.listdir(directory)):
        if not entry.endswith(".tar.gz"):
            continue
        path = os.path.join(directory, entry)
        try:
            with tarfile.open(path, "r:gz") as archive:
                names = [m.name for m in archive.getmembers()]
                tops = [n.split("/", 1)[0] for n in names if not n.startswith(".")]
                if not tops:
                    notes.append(("WARNING", f"{entry} holds no product directory"))
                    continue
                archive.extractall(directory, members=list(_safe_members(archive, directory)))
        except (tarfile.TarError, OSError, EOFError, ValueError) as e:
            notes.append(("WARNING", f"Skipping {entry}: {e}"))
            continue
        top = os.path.join(directory, tops[0])
        try:
            with open(os.path.join(top, MANIFEST)) as f:
                manifest = yaml.safe_load(f) or {}
            name, version = str(manifest["name"]), str(manifest["version"])
        except (OSError, yaml.YAMLError, KeyError, TypeError) as e:
            notes.append(("WARNING", f"{entry} has no usable {MANIFEST}: {e}"))
            continue
        products.append({"name": name, "version": version, "parent_directory": top, "archive": entry})
        notes.append(("INFO", f"Found product {name} version {version} in {entry}"))
    return products, notes
