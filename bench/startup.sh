#!/bin/bash
# Start-up time of velna-cli (commands that need no project) and of the
# window (process start to the first frame with content), several runs each,
# as median and spread. The window runs under one virtual display and one
# session bus, with a fresh home folder, and prints its milestones
# (VELNA_MEASURE_STARTUP); the table shows where the time goes.
#
#   bench/startup.sh [BUILD_DIR] [RUNS]        (defaults: build, 20)
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-20}
here=$(dirname "$(realpath "$0")")

if [ -z "${VELNA_STARTUP_INNER:-}" ]; then
  export VELNA_STARTUP_INNER=1
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export HOME=$home
  if [ -x "$build/velna" ] && command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$build" "$runs"
  else
    echo "window not measured: needs $build/velna, xvfb-run and dbus-run-session" >&2
    "$0" "$build" "$runs"
  fi
  exit
fi

exec /usr/bin/python3 - "$build" "$runs" <<'PY'
import os, signal, statistics, subprocess, sys, time

build, runs = sys.argv[1], int(sys.argv[2])

def summary(values):
    v = sorted(values)
    q = lambda p: v[min(len(v) - 1, int(round(p * (len(v) - 1))))]
    return f"median {statistics.median(v):7.1f} ms   p10 {q(0.1):7.1f}   p90 {q(0.9):7.1f}   min {v[0]:7.1f}"

def run_cli(args):
    devnull = os.open(os.devnull, os.O_WRONLY)
    argv = [os.path.join(build, "velna-cli")] + args
    t0 = time.monotonic()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
    os.waitpid(pid, 0)
    os.close(devnull)
    return (time.monotonic() - t0) * 1000

print(f"velna-cli, {runs} runs each (wall time from spawn to exit)")
for args in (["--list"], ["--help"], ["get_app_version"]):
    for _ in range(3):
        run_cli(args)  # warm the page cache
    print(f"  {' '.join(args):18s} {summary([run_cli(args) for _ in range(runs)])}")

velna = os.path.join(build, "velna")
if not os.path.exists(velna) or not os.environ.get("DISPLAY"):
    sys.exit(0)

def run_window():
    env = dict(os.environ, VELNA_MEASURE_STARTUP="1")
    t0 = time.monotonic() * 1000
    p = subprocess.Popen([velna], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    marks, seen = [], set()
    deadline = time.monotonic() + 30
    for line in p.stderr:
        if line.startswith("velna-startup: "):
            stamp, name = line[len("velna-startup: "):].rstrip("\n").split(" ", 1)
            marks.append((name, float(stamp) - t0))
            if name == "page first-frame-with-content":
                break
        if time.monotonic() > deadline:
            break
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return marks

run_window()  # warm-up
all_marks = [run_window() for _ in range(runs)]
complete = [m for m in all_marks if any(n == "page first-frame-with-content" for n, _ in m)]
print(f"\nvelna window, {len(complete)} of {runs} runs reached a frame with content"
      " (ms from spawn; the first time each milestone was reached)")
order, per_mark = [], {}
for marks in complete:
    first = {}
    for name, t in marks:
        first.setdefault(name, t)
    for name, t in first.items():
        if name not in per_mark:
            order.append(name)
            per_mark[name] = []
        per_mark[name].append(t)
order.sort(key=lambda n: statistics.median(per_mark[n]))
for name in order:
    print(f"  {name[:44]:44s} {summary(per_mark[name])}")
PY
