#!/usr/bin/env bash
# A whole eleven-stage `vorl run` on the simulator, measuring in the same run
# vorl's own CPU time (user + system, its log-follower threads included, its
# child processes excluded) and the CPU time of the kubectl processes it
# started, and vorl's peak resident memory. Target: vorl's own CPU at most
# 25 % of its kubectl processes' CPU.
#
#   bench/run_cpu.sh [path/to/vorl] [speed]
#
# vorl waits for every kubectl it starts, so their CPU time accumulates in
# vorl's "children" counters (cutime/cstime of /proc/PID/stat). Those are
# sampled every 10 ms while vorl runs (the last kubectl ends well before vorl
# does); vorl's own time is the total that wait4 reports for vorl less them.
set -euo pipefail
cd "$(dirname "$0")/.."
vorl=$(realpath "${1:-build/vorl}")
speed=${2:-2}
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then kill -TERM "$sim_pid"; wait "$sim_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

sim/vorl-sim --state "$work/sim" --speed "$speed" --media-base "$work/media" > "$work/sim.out" 2>&1 &
sim_pid=$!
sim/vorl-sim --wait "$work/sim"

/usr/bin/python3 - "$vorl" "$work" <<'PY'
import os, sys, time
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "integration"))
from conftest import product_archive, read_env_file

vorl, work = sys.argv[1], sys.argv[2]
env = {k: v for k, v in os.environ.items() if not k.startswith("VORL_")}
env.update(read_env_file(os.path.join(work, "sim", "env")))
media = os.path.join(work, "media", "bench")
os.makedirs(media)
for name, version in (("kestrel", "1.11.0"), ("osprey", "2.0.1"), ("wren", "1.0.0")):
    product_archive(media, name, version)
bootprep = os.path.join(work, "bootprep-config")
os.makedirs(os.path.join(bootprep, "bootprep"))
with open(os.path.join(bootprep, "product_vars.yaml"), "w") as f:
    f.write("kestrel:\n  version: 1.11.0\n")
for name in ("management-bootprep.yaml", "compute-and-wopa-bootprep.yaml"):
    with open(os.path.join(bootprep, "bootprep", name), "w") as f:
        f.write("images: []\n")

argv = [vorl, "-a", "bench", "-b", os.path.join(work, "vorl"), "-m", media, "run",
        "--bootprep-config-dir", bootprep]
ticks = os.sysconf("SC_CLK_TCK")
out = open(os.path.join(work, "run.out"), "w")
start = time.monotonic()
pid = os.posix_spawn(vorl, argv, env, file_actions=[
    (os.POSIX_SPAWN_DUP2, out.fileno(), 1), (os.POSIX_SPAWN_DUP2, out.fileno(), 2)])
children, peak_kb = 0.0, 0
while True:
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # Fields 16 and 17 (cutime, cstime) counted from 1; the text after ")"
        # starts at field 3.
        children = max(children, (int(fields[13]) + int(fields[14])) / ticks)
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak_kb = max(peak_kb, int(line.split()[1]))
    except (OSError, IndexError, ValueError):
        pass
    done, status, usage = os.wait4(pid, os.WNOHANG)
    if done:
        break
    time.sleep(0.01)
wall = time.monotonic() - start
total = usage.ru_utime + usage.ru_stime
own = total - children
print(f"vorl run of all eleven stages: exit status {os.waitstatus_to_exitcode(status)}, "
      f"{wall:.1f} s wall")
print(f"  vorl's own CPU (user+sys, children excluded): {own:.2f} s")
print(f"  CPU of the kubectl processes it started:      {children:.2f} s")
print(f"  ratio: {100 * own / children:.1f} % (target <= 25 %)" if children else "  ratio: n/a")
print(f"  vorl's peak RSS: {peak_kb / 1024:.1f} MiB")
if status != 0:
    with open(os.path.join(work, "run.out")) as f:
        print("".join(f.readlines()[-15:]), file=sys.stderr)
sys.exit(0 if status == 0 else 1)
PY
