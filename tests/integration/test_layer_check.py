"""scripts/check-layers: the tree keeps its layer order, and a broken include
is named with its file, the include and the rule it breaks."""

import os
import subprocess

import pytest

SOURCE_DIR = os.environ.get(
    "VORL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(SOURCE_DIR, "scripts", "check-layers")


def check(src):
    return subprocess.run([CHECK, str(src)], capture_output=True, text=True)


def make_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def test_the_tree_keeps_its_layer_order():
    result = check(os.path.join(SOURCE_DIR, "src"))
    assert result.returncode == 0, result.stdout + result.stderr


ALLOWED = {
    "yaml/yaml.h": '#include "support/errors.h"\n',
    "config/errors.h": '#include "support/errors.h"\n',
    "runner/cmd_interface.cpp": '#include "logging/install_logger.h"\n',
    "cli/main.cpp": '#include "activity/activity.h"\n#include "cli/handlers.h"\n',
    # The composition root reaches every layer.
    "config/config.cpp": '#include "activity/activity.h"\n#include "stages/stages.h"\n',
    "main.cpp": '#include "cli/main.h"\n',
}


def test_includes_downwards_pass(tmp_path):
    result = check(make_tree(tmp_path, ALLOWED))
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize("source,include,rule", [
    pytest.param("support/http.h", "config/errors.h", "support/ is below config/",
                 id="support_includes_config"),
    pytest.param("yaml/yaml.h", "net/http.h", "yaml/ is below net/",
                 id="yaml_includes_net"),
    pytest.param("jinja/filters.cpp", "yaml/yaml.h", "are on one level",
                 id="jinja_and_yaml_on_one_level"),
    pytest.param("activity/media_dir.cpp", "cli/console.h", "activity/ is below cli/",
                 id="activity_includes_cli"),
    pytest.param("config/definitions.h", "stages/stages.h", "config/ is below stages/",
                 id="config_beyond_its_root"),
    pytest.param("backend/auth.cpp", "stages/stages.h", "are on one level",
                 id="peers_on_one_level"),
    pytest.param("activity/report.cpp", "table.h", "names its folder",
                 id="include_without_folder"),
    pytest.param("tools/x.cpp", "support/value.h", "tools/ has no place",
                 id="folder_outside_the_order"),
])
def test_a_broken_include_names_file_include_and_rule(tmp_path, source, include, rule):
    files = dict(ALLOWED)
    files[source] = f'#include <vector>\n\n#include "{include}"\n'
    result = check(make_tree(tmp_path, files))
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert len(lines) == 1, result.stdout
    assert lines[0].startswith(f'src/{source}:3: #include "{include}": ')
    assert rule in lines[0]
