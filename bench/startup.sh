#!/bin/bash
# Start-up time of velna-cli (commands that need no project) and of the
# window (process start to the first frame with content), several runs each,
# as median and spread. The window runs under one virtual display and one
# session bus with its milestones on standard error (VELNA_MEASURE_STARTUP):
# the tables show where the time goes. Two window starts: the first one
# (fresh home: the terms are shown) and a returning user's (terms accepted,
# the last project of 2,000 Markdown files reopened). With several build
# folders the runs take turns, so that a busy machine weighs on each alike.
#
#   bench/startup.sh [RUNS] [BUILD_DIR...]        (defaults: 20 build)
set -euo pipefail
runs=20
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then runs=$1; shift; fi
builds=()
for b in "${@:-build}"; do builds+=("$(realpath "$b")"); done

if [ -z "${VELNA_STARTUP_INNER:-}" ]; then
  export VELNA_STARTUP_INNER=1
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export HOME=$home
  if command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- "$0" "$runs" "${builds[@]}" 2> >(grep -v "dbus-daemon\|SpiRegistry" >&2)
  else
    echo "window not measured: needs xvfb-run and dbus-run-session" >&2
    DISPLAY= "$0" "$runs" "${builds[@]}"
  fi
  exit
fi

exec /usr/bin/python3 - "$runs" "${builds[@]}" <<'PY'
import json, os, select, signal, statistics, subprocess, sys, time

runs, builds = int(sys.argv[1]), sys.argv[2:]

def summary(values):
    v = sorted(values)
    q = lambda p: v[min(len(v) - 1, int(round(p * (len(v) - 1))))]
    return f"median {statistics.median(v):7.1f} ms   p10 {q(0.1):7.1f}   p90 {q(0.9):7.1f}   min {v[0]:7.1f}"

def run_cli(build, args):
    devnull = os.open(os.devnull, os.O_WRONLY)
    argv = [os.path.join(build, "velna-cli")] + args
    t0 = time.monotonic()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
    os.waitpid(pid, 0)
    os.close(devnull)
    return (time.monotonic() - t0) * 1000

cli_cases = (["--list"], ["--help"], ["get_app_version"])
for build in builds:
    for args in cli_cases:
        for _ in range(3):
            run_cli(build, args)  # warm the page cache
cli_times = {(b, i): [] for b in builds for i in range(len(cli_cases))}
for _ in range(runs):
    for b in builds:
        for i, args in enumerate(cli_cases):
            cli_times[(b, i)].append(run_cli(b, args))
for b in builds:
    print(f"velna-cli of {b}, {runs} runs each (wall time from spawn to exit)")
    for i, args in enumerate(cli_cases):
        print(f"  {' '.join(args):40s} {summary(cli_times[(b, i)])}")

if not os.environ.get("DISPLAY") or not all(os.path.exists(os.path.join(b, "velna")) for b in builds):
    sys.exit(0)

def run_window(build, home):
    env = dict(os.environ, VELNA_MEASURE_STARTUP="1", HOME=home)
    t0 = time.monotonic() * 1000
    p = subprocess.Popen([os.path.join(build, "velna")], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    # Milestones until a second after the first frame with content (the
    # commands the page asks for meanwhile included), at most 30 s.
    marks, pending, stop = [], b"", time.monotonic() + 30
    while time.monotonic() < stop:
        ready, _, _ = select.select([p.stderr], [], [], max(0.0, stop - time.monotonic()))
        if not ready:
            break
        chunk = os.read(p.stderr.fileno(), 65536)
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            line = line.decode(errors="replace")
            if line.startswith("velna-startup: "):
                stamp, name = line[len("velna-startup: "):].split(" ", 1)
                marks.append((name, float(stamp) - t0))
                if name == "page first-frame-with-content":
                    stop = min(stop, time.monotonic() + 1.0)
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return marks

def returning_home(build):
    home = os.path.join(os.environ["HOME"], "returning")
    project = os.path.join(os.environ["HOME"], "project")
    if os.path.isdir(home):
        return home
    for i in range(2000):
        folder = os.path.join(project, f"part{i // 50:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"note{i:04d}.md"), "w") as f:
            f.write(f"# Note {i}\n\nSee [[note{(i * 7) % 2000:04d}]] for more.\n" + "Some text of the note. " * 40 + "\n")
    os.makedirs(home, exist_ok=True)
    cli = os.path.join(build, "velna-cli")
    env = dict(os.environ, HOME=home)
    subprocess.run([cli, "set_root_path", json.dumps({"path": project})], env=env, check=True, stdout=subprocess.DEVNULL)
    version = subprocess.run([cli, "get_app_version"], env=env, capture_output=True, text=True).stdout.strip()
    prefs = {"terms_accepted": True, "auto_reopen_last_project": True, "last_project_path": project,
             "whats_new_last_seen_version": json.loads(version)}
    subprocess.run([cli, "save_preferences", json.dumps({"preferences": prefs})], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return home

FIRST = "page first-frame-with-content"

def report(title, build, all_marks):
    complete = [m for m in all_marks if any(n == FIRST for n, _ in m)]
    print(f"\nvelna window of {build}, {title}: {len(complete)} of {len(all_marks)} runs reached a frame with content")
    print("  (ms from spawn; each milestone's first time; the commands the page asked for before that frame summed)")
    per_mark = {}
    busy = []
    for marks in complete:
        first, asked, spent = {}, {}, 0.0
        end = next(t for n, t in marks if n == FIRST)
        for name, t in marks:
            if name.startswith("command-asked "):
                asked.setdefault(name[14:], t)
            elif name.startswith("command-answered "):
                c = name[17:]
                if c in asked and t <= end:
                    spent += t - asked.pop(c)
            else:
                first.setdefault(name, t)
        busy.append(spent)
        for name, t in first.items():
            per_mark.setdefault(name, []).append(t)
    for name in sorted(per_mark, key=lambda n: statistics.median(per_mark[n])):
        print(f"  {name[:42]:42s} {summary(per_mark[name])}")
    if busy:
        print(f"  {'(time in commands before that frame)':42s} {summary(busy)}")

fresh = os.path.join(os.environ["HOME"], "fresh")
os.makedirs(fresh, exist_ok=True)
homes = {"first start": fresh, "returning user, last project reopened": returning_home(builds[0])}
for title, home in homes.items():
    results = {b: [] for b in builds}
    for b in builds:
        run_window(b, home)  # warm-up
    for _ in range(runs):
        for b in builds:
            results[b].append(run_window(b, home))
    for b in builds:
        report(title, b, results[b])
PY
