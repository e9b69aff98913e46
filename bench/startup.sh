#!/usr/bin/env bash
# Start-up time of vorl, side by side in one run with `/bin/true` (the cost
# of starting any process on this machine, which a loaded or virtualised host
# can raise well above a millisecond), `python3 -c pass` and
# `kubectl version --client`:
#   `vorl ls` without an activity, and `vorl -a x -b DIR ls`.
# Targets: the median of `vorl ls` at most 2.5 times that of /bin/true, and
# at least 20 times below that of `kubectl version --client`.
#
#   bench/startup.sh [path/to/vorl] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
vorl=${1:-build/vorl}
runs=${2:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

exec /usr/bin/python3 - "$vorl" "$runs" "$work" <<'PY'
import os, shutil, statistics, sys, time

vorl, runs, work = os.path.abspath(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
env = {k: v for k, v in os.environ.items() if not k.startswith("VORL_")}
env["KUBECONFIG"] = os.path.join(work, "no-kubeconfig")
devnull = os.open(os.devnull, os.O_WRONLY)

def once(argv):
    # posix_spawn and waitpid directly: the yardstick and vorl pay the same
    # small launching cost, and nothing else.
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed")
    return elapsed * 1000

commands = {
    "/bin/true (floor)": ["/bin/true"],
    "python3 -c pass": ["/usr/bin/python3", "-c", "pass"],
    "vorl ls": [vorl, "ls"],
    "vorl -a x -b DIR ls": [vorl, "-a", "x", "-b", os.path.join(work, "base"), "ls"],
}
kubectl = shutil.which("kubectl")
if kubectl:
    commands["kubectl version --client"] = [kubectl, "version", "--client"]
for argv in commands.values():  # warm up caches and create the state files
    once(argv)
samples = {name: [] for name in commands}
for _ in range(runs):  # interleaved, so load changes hit every command alike
    for name, argv in commands.items():
        samples[name].append(once(argv))

print(f"{'command':<28}{'median ms':>10}{'p10 ms':>9}{'p90 ms':>9}   ({runs} runs each)")
for name, values in samples.items():
    q = statistics.quantiles(values, n=10)
    print(f"{name:<28}{statistics.median(values):>10.2f}{q[0]:>9.2f}{q[-1]:>9.2f}")

median = {name: statistics.median(values) for name, values in samples.items()}
ratio = median["vorl ls"] / median["/bin/true (floor)"]
print(f"\nvorl ls / /bin/true: {ratio:.2f}x (target at most 2.5x)")
if kubectl:
    ratio = median["kubectl version --client"] / median["vorl ls"]
    print(f"kubectl version --client / vorl ls: {ratio:.1f}x (target at least 20x)")
PY
