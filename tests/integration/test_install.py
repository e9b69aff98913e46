"""The program as users install it: `cmake --install`, the Debian package,
`--version`, the manual page and the bash completion, all from the build
directory of the vorl under test."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from cli_helpers import VORL_BIN, clean_env, run_vorl

BUILD_DIR = Path(VORL_BIN).resolve().parent
SOURCE_DIR = Path(os.environ.get("VORL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SUBCOMMANDS = ["run", "list-stages", "resume", "restart", "abort", "activity",
               "list-activities", "workflow"]
STAGES = ["process-media", "pre-install-check", "deliver-product", "update-fenric-config",
          "update-kesh-config", "prepare-images", "management-nodes-rollout", "deploy-product",
          "post-install-service-check", "managed-nodes-rollout", "post-install-check"]
STATES = ["in_progress", "waiting_admin", "paused", "debug", "blocked"]


def complete(script: Path, cwd: Path, *words: str) -> list[str]:
    """What the completion offers for the last of `words` (the word being typed)."""
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    program = (f"source '{script}'\n"
               f"COMP_WORDS=({quoted}); COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1))\n"
               "$(complete -p vorl | sed 's/.*-F \\([^ ]*\\) .*/\\1/')\n"
               "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], cwd=cwd,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return [line for line in result.stdout.splitlines() if line]


def help_options(text: str) -> set[str]:
    """The option strings that a help text lists in its option sections."""
    options = set()
    for line in text.splitlines():
        match = re.match(r"^  (-[^ ].*?)(?:  |$)", line)
        if match:
            for part in match.group(1).split(", "):
                options.add(part.split(" ")[0])
    return options


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=120)
    return prefix


def test_install_puts_program_manual_and_completion_in_place(installed, tmp_path):
    program = installed / "bin/vorl"
    assert os.access(program, os.X_OK)
    assert (installed / "share/man/man1/vorl.1").is_file()
    assert (installed / "share/bash-completion/completions/vorl").is_file()
    result = subprocess.run([str(program), "--version"], capture_output=True, text=True,
                            env=clean_env(tmp_path))
    assert result.returncode == 0 and result.stderr == ""
    assert re.fullmatch(r"vorl \d+\.\d+\.\d+(\+git\.[0-9A-Za-z.-]+)?\n", result.stdout)


def test_version_names_the_project_version_and_the_checkout(tmp_path):
    result = run_vorl(tmp_path, "--version")
    assert (result.returncode, result.stderr) == (0, "")
    cmake_lists = (SOURCE_DIR / "CMakeLists.txt").read_text()
    version = re.search(r"project\(vorl VERSION (\S+)", cmake_lists).group(1)
    assert result.stdout.startswith(f"vorl {version}")
    describe = subprocess.run(["git", "-C", str(SOURCE_DIR), "describe", "--always", "--tags"],
                              capture_output=True, text=True)
    if describe.returncode == 0:
        assert f"+git.{describe.stdout.strip()}" in result.stdout
    # A version request does nothing else: no directory, whatever else is asked.
    assert run_vorl(tmp_path, "-a", "x", "--version", "ls").stdout == result.stdout
    assert list(tmp_path.iterdir()) == []


def test_manual_page_renders_without_warnings(installed):
    page = installed / "share/man/man1/vorl.1"
    result = subprocess.run(["groff", "-ww", "-man", "-Tutf8", str(page)],
                            capture_output=True, text=True, env={**os.environ, "LC_ALL": "C.UTF-8"})
    assert result.returncode == 0
    assert result.stderr == ""
    text = re.sub(".\b", "", result.stdout).replace("\u2010", "-").replace("\u2212", "-")
    text = re.sub(r"-\n\s+", "-", text)  # words hyphenated across lines
    for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SUBCOMMANDS", "ENVIRONMENT",
                    "FILES", "EXIT STATUS", "EXAMPLES"]:
        assert f"\n{section}\n" in text, section
    for name in ["VORL_ACTIVITY", "VORL_INPUT_FILE", "VORL_API_GATEWAY", "VORL_MEDIA_HOST",
                 "VORL_ADMIN_KUBECONFIG", "VORL_API_URL", "VORL_API_URL_RESOURCE", "KUBECONFIG",
                 "SSL_CERT_FILE", "activity_dict.yaml", "stage_hist.yaml", "install.log",
                 "session_vars.yaml", *STAGES]:
        assert name in text, name


def test_manual_page_and_completion_list_every_option_of_help(installed, tmp_path):
    page = (installed / "share/man/man1/vorl.1").read_text().replace("\\-", "-")
    script = installed / "share/bash-completion/completions/vorl"
    levels = [([], "-h")] + [([sub], f"{sub} -h") for sub in SUBCOMMANDS]
    for words, _ in levels:
        help_text = run_vorl(tmp_path, *words, "-h").stdout
        options = help_options(help_text)
        assert "-h" in options and "--help" in options
        offered = complete(script, tmp_path, "vorl", *words, "-")
        assert set(offered) == options, words
        for option in options:
            assert re.search(rf"\\fB{re.escape(option)}\\fR", page), option
        for hidden in ["--media-host", "-mh", "--dryrun", "--verbose"]:
            assert hidden not in offered


@pytest.mark.parametrize("words,expected", [
    (["vorl", ""], SUBCOMMANDS + ["ls", "la"]),
    (["vorl", "l"], ["list-stages", "ls", "list-activities", "la"]),
    (["vorl", "-a", "x", "run", "-b", ""], STAGES),
    (["vorl", "run", "-e", "post-install-"], ["post-install-service-check", "post-install-check"]),
    (["vorl", "run", "-r", "deploy-product", "pre"], ["pre-install-check", "prepare-images"]),
    (["vorl", "run", "-s", "deploy-product", "--fo"], ["--force"]),
    (["vorl", "ls", "-"], ["-h", "--help", "-o", "--output"]),
    (["vorl", "activity", ""], STATES),
    (["vorl", "-a", "x", "activity", "--status", "R"], ["Running"]),
    (["vorl", "-l", "D"], ["DEBUG"]),
    (["vorl", "run", "-mrs", ""], ["reboot", "stage"]),
    (["vorl", "-a", ""], []),
    (["vorl", "resume", ""], []),
], ids=lambda value: "_".join(value) if isinstance(value, list) and value[:1] == ["vorl"] else "")
def test_completion_offers(installed, tmp_path, words, expected):
    script = installed / "share/bash-completion/completions/vorl"
    assert sorted(complete(script, tmp_path, *words)) == sorted(expected)


@pytest.mark.parametrize("words", [
    ["vorl", "-i", ""], ["vorl", "-m", ""], ["vorl", "-b", ""],
    ["vorl", "run", "-rv", ""], ["vorl", "run", "-sv", ""], ["vorl", "run", "-bpcd", ""],
    ["vorl", "resume", "-sv", ""], ["vorl", "restart", "-bpcd", ""],
], ids=lambda words: "_".join(w for w in words if w))
def test_completion_offers_file_names(installed, tmp_path, words):
    (tmp_path / "site_vars.yaml").write_text("")
    (tmp_path / "media").mkdir()
    offered = complete(installed / "share/bash-completion/completions/vorl", tmp_path, *words)
    assert "media" in offered
    directories_only = words[-2] in ("-m", "-b", "-bpcd")
    assert ("site_vars.yaml" in offered) != directories_only


def test_debian_package_installs_a_working_program(tmp_path):
    out = tmp_path / "out"
    subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD_DIR / "CPackConfig.cmake"),
                    "-B", str(out)], check=True, capture_output=True, timeout=600)
    [deb] = out.glob("vorl_*.deb")

    def field(name):
        return subprocess.run(["dpkg-deb", "-f", str(deb), name], check=True,
                              capture_output=True, text=True).stdout.strip()

    assert field("Package") == "vorl"
    assert re.fullmatch(r"\d+\.\d+\.\d+", field("Version"))
    assert re.fullmatch(r".+ <[^@> ]+@[^> ]+>", field("Maintainer"))
    assert field("Description")
    depends = [d.strip() for d in field("Depends").split(",")]
    assert "git" in depends and "kubectl | kubernetes-client" in depends
    # From dpkg-shlibdeps: the C library the program links, with a version.
    assert any(d.startswith("libc6 (>= ") for d in depends), depends

    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    program = root / "usr/bin/vorl"
    result = subprocess.run([str(program), "--help"], capture_output=True, text=True,
                            env=clean_env(tmp_path), cwd=tmp_path)
    assert result.returncode == 0 and result.stdout.startswith("usage: vorl [-h]")
    assert (root / "usr/share/man/man1/vorl.1.gz").is_file()
    assert (root / "usr/share/doc/vorl/copyright").is_file()
    script = root / "usr/share/bash-completion/completions/vorl"
    assert sorted(complete(script, tmp_path, "vorl", "list-")) == ["list-activities",
                                                                   "list-stages"]
