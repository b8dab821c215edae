#!/bin/bash
# Start-up time of velna-cli (commands that need no project) and of the
# window, several runs each, as median and spread. The window runs under one
# virtual display and one session bus with its milestones on standard error
# (VELNA_MEASURE_STARTUP) and a preloaded probe (startup_draw_probe.c) that
# marks the file list drawn and the first note editable, the same for every
# build. Window starts: the first one (fresh home: the terms are shown), and a
# returning user's (terms accepted, the last project reopened with one note
# open in its tab) on 2,000 short notes, on a 6,000-note vault
# (tests/gui/make_vault.py) and on a 10,000-note project with links
# (make_bench_project.py). The phases of each start are shown side by side for
# every build given, the first build being the reference of the ratios. The
# runs of the builds take turns, so that a busy machine weighs on each alike.
#
#   bench/startup.sh [RUNS] [BUILD_DIR...]        (defaults: 8 build)
#
#   STARTUP_CASES=first,2k,vault,10k   the window starts measured
#   STARTUP_CORES=0,1                  the windows held to these cores
set -euo pipefail
runs=8
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then runs=$1; shift; fi
builds=()
for b in "${@:-build}"; do builds+=("$(realpath "$b")"); done
here=$(dirname "$(realpath "$0")")

if [ -z "${VELNA_STARTUP_INNER:-}" ]; then
  export VELNA_STARTUP_INNER=1
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export HOME=$home
  # The draw probe is built here, against the WebKit the windows load.
  if cc -shared -fPIC -O2 -o "$home/startup_draw_probe.so" "$here/startup_draw_probe.c" \
       $(pkg-config --cflags --libs webkit2gtk-4.1) -ldl 2>"$home/probe.log"; then
    export VELNA_BENCH_PROBE=$home/startup_draw_probe.so
  else
    echo "file list and note not marked: the draw probe did not build" >&2
    cat "$home/probe.log" >&2
  fi
  if command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- "$0" "$runs" "${builds[@]}" 2> >(grep -v "dbus-daemon\|SpiRegistry" >&2)
  else
    echo "window not measured: needs xvfb-run and dbus-run-session" >&2
    DISPLAY= "$0" "$runs" "${builds[@]}"
  fi
  exit
fi

exec /usr/bin/python3 - "$runs" "$here" "${builds[@]}" <<'PY'
import json, os, select, signal, statistics, subprocess, sys, time

runs, here, builds = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
cases = os.environ.get("STARTUP_CASES", "first,2k,vault,10k").split(",")
cores = os.environ.get("STARTUP_CORES", "")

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
sys.stdout.flush()

if not os.environ.get("DISPLAY") or not all(os.path.exists(os.path.join(b, "velna")) for b in builds):
    sys.exit(0)

FIRST = "page first-frame-with-content"
TREE = "page tree-drawn"
NOTE = "page note-editable"

def run_window(build, home, until, prepare=None):
    """Milestones of one start, in ms from the spawn, until a second after
    the mark `until` (the commands the page asks for meanwhile included), at
    most 60 s. `prepare` sets the home up again first."""
    if prepare:
        prepare()
    env = dict(os.environ, VELNA_MEASURE_STARTUP="1", HOME=home)
    if os.environ.get("VELNA_BENCH_PROBE"):
        env["LD_PRELOAD"] = os.environ["VELNA_BENCH_PROBE"]
    argv = [os.path.join(build, "velna")]
    if cores:
        argv = ["taskset", "-c", cores] + argv
    t0 = time.monotonic() * 1000
    p = subprocess.Popen(argv, env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    marks, pending, stop = [], b"", time.monotonic() + 60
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
                if name == until:
                    stop = min(stop, time.monotonic() + 1.0)
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return marks

def make_2k(project):
    for i in range(2000):
        folder = os.path.join(project, f"part{i // 50:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"note{i:04d}.md"), "w") as f:
            f.write(f"# Note {i}\n\nSee [[note{(i * 7) % 2000:04d}]] for more.\n" + "Some text of the note. " * 40 + "\n")

def make_with(script, *extra):
    def make(project):
        subprocess.run([sys.executable, script, project, *extra], check=True, stdout=subprocess.DEVNULL)
    return make

source = os.path.dirname(here)
PROJECTS = {
    "2k": ("2,000 short notes", make_2k, "part00/note0001.md"),
    "vault": ("6,000-note vault", make_with(os.path.join(source, "tests/gui/make_vault.py")), "Settings.md"),
    "10k": ("10,000 notes with links", make_with(os.path.join(here, "make_bench_project.py"), "10000", "--links"), None),
}

def first_markdown(project):
    for folder, dirs, files in sorted(os.walk(project)):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(files):
            if name.endswith(".md"):
                return os.path.relpath(os.path.join(folder, name), project)
    return None

def returning_home(key):
    """A home whose last project reopens with one note in its tab: the
    project made and opened once, so that its stored data is there."""
    title, make, note = PROJECTS[key]
    home = os.path.join(os.environ["HOME"], "home-" + key)
    project = os.path.join(os.environ["HOME"], "project-" + key)
    make(project)
    note = note or first_markdown(project)
    os.makedirs(home, exist_ok=True)
    cli = os.path.join(builds[0], "velna-cli")
    env = dict(os.environ, HOME=home)
    subprocess.run([cli, "set_root_path", json.dumps({"path": project})], env=env, check=True, stdout=subprocess.DEVNULL)
    version = subprocess.run([cli, "get_app_version"], env=env, capture_output=True, text=True).stdout.strip()
    session = {"panes": [{"tabs": [{"path": note, "anchor": 0, "head": 0, "top": 0}], "active": 0}], "focused": 0}
    prefs = {"terms_accepted": True, "auto_reopen_last_project": True, "last_project_path": project,
             "whats_new_last_seen_version": json.loads(version), "onboarding_walkthrough_completed": True,
             "onboarding_tour_completed": True, "onboarding_banner_dismissed": True,
             "recent_projects": [{"path": project, "name": os.path.basename(project),
                                  "last_opened": "2026-01-01T00:00:00Z", "session": json.dumps(session)}]}
    # Each start begins from this session, whatever the one before kept.
    def prepare():
        subprocess.run([cli, "save_preferences", json.dumps({"preferences": prefs})], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    prepare()
    return f"returning user, {title} reopened with a note", home, prepare

# The phases of a start: (label, how it is found in the marks).
def first_of(prefix):
    return lambda marks: next((t for n, t in marks if n.startswith(prefix)), None)

def named(name):
    return lambda marks: next((t for n, t in marks if n == name), None)

PHASES = [
    ("process started (main)", named("main")),
    ("toolkit ready", named("gtk-initialised")),
    ("window shown", named("window-shown")),
    ("web process up (load started)", named("load-started")),
    ("page script run (first command)", first_of("command-asked ")),
    ("first command answered", first_of("command-answered ")),
    ("page's first frame with content", named(FIRST)),
    ("file tree answered", named("command-answered list_files_tree")),
    ("file list drawn", named(TREE)),
    ("note editable", named(NOTE)),
]

def report(title, results):
    ref = builds[0]
    print(f"\nvelna window, {title}: {runs} runs per build, ms from spawn (median; p10-p90)")
    head = "".join(f"  {os.path.basename(os.path.dirname(b)) + '/' + os.path.basename(b):>24s}" for b in builds)
    print(f"  {'phase':34s}{head}" + ("   ratio" if len(builds) > 1 else ""))
    for label, find in PHASES:
        cols, medians = [], []
        for b in builds:
            values = sorted(v for v in (find(m) for m in results[b]) if v is not None)
            if not values:
                cols.append(f"{'-':>26s}")
                medians.append(None)
                continue
            q = lambda p: values[min(len(values) - 1, int(round(p * (len(values) - 1))))]
            med = statistics.median(values)
            medians.append(med)
            missing = len(results[b]) - len(values)
            cols.append(f"  {med:7.0f} ({q(0.1):5.0f}-{q(0.9):5.0f})" + (f"!{missing}" if missing else "  "))
        if all(m is None for m in medians):
            continue
        ratio = ""
        if len(builds) > 1 and medians[0] and medians[-1] is not None:
            ratio = f"   {medians[-1] / medians[0]:5.2f}"
        print(f"  {label:34s}" + "".join(cols) + ratio)
    print("  (!N: the phase was not reached in N runs; ratio: the last build against the first)")
    sys.stdout.flush()

starts = []
if "first" in cases:
    fresh = os.path.join(os.environ["HOME"], "fresh")
    os.makedirs(fresh, exist_ok=True)
    starts.append(("first start (terms shown)", fresh, FIRST, None))
for key in ("2k", "vault", "10k"):
    if key in cases:
        title, home, prepare = returning_home(key)
        starts.append((title, home, NOTE if os.environ.get("VELNA_BENCH_PROBE") else FIRST, prepare))
for title, home, until, prepare in starts:
    results = {b: [] for b in builds}
    for b in builds:
        run_window(b, home, until, prepare)  # warm-up
    for _ in range(runs):
        for b in builds:
            results[b].append(run_window(b, home, until, prepare))
    report(title, results)
PY
