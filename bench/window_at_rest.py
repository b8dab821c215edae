#!/usr/bin/env python3
"""What the window costs standing still: the real window under WebDriver on
a project (run it as the page journeys run, under a display of its own),
a note open with the caret in it, then nothing touched. Prints the processor
time of every Velna process a half second, right after the click and once
the window has been left alone for a while, with the threads that spent it
and the commands the page sent meanwhile.

    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bench/window_at_rest.py build/velna build/velna-cli \
        --project DIR [--cores 2] [--busy] [--rounds 3]
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import page_journeys as pj  # noqa: E402
from graph_and_tabs import velna_pids, note_paths  # noqa: E402


def thread_times(w):
    """Processor seconds so far of each thread of each Velna process."""
    out, tick = {}, os.sysconf("SC_CLK_TCK")
    for pid in velna_pids(w):
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{pid}/task/{t}/stat") as f:
                    s = f.read()
            except OSError:
                continue
            fields = s.rsplit(")", 1)[1].split()
            out[(pid, int(t), s[s.index("(") + 1:s.rindex(")")])] = (int(fields[11]) + int(fields[12])) / tick
    return out


def measure(w, label, seconds=6):
    w.d.execute_script("window.__velnaTrace = []")
    a, t0 = thread_times(w), time.time()
    time.sleep(seconds)
    b, dt = thread_times(w), time.time() - t0
    spent = sorted(((k, b.get(k, v) - v) for k, v in a.items()), key=lambda kv: -kv[1])
    print(f"  {label}: {sum(v for _, v in spent) / dt * 500:.0f} ms processor a half second", flush=True)
    for (pid, tid, name), v in spent[:4]:
        if v > 0:
            print(f"      {name} ({pid}/{tid}) {v / dt * 500:.1f}")
    sent = {}
    for c in w.d.execute_script("return window.__velnaTrace ?? []"):
        sent[c["name"]] = sent.get(c["name"], 0) + 1
    print(f"      commands in {dt:.0f} s: {sent}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velna")
    ap.add_argument("velna_cli")
    ap.add_argument("--project", required=True)
    ap.add_argument("--cores", type=int, default=0)
    ap.add_argument("--busy", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    pj.VELNA, pj.VELNA_CLI = a.velna, a.velna_cli
    pj.SHOTS = os.environ.get("TMPDIR", "/tmp")
    if a.cores:
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:a.cores]))
    h = pj.Home()
    spinners = []
    try:
        h.save_prefs(dict(pj.QUIET, show_whats_new=False))
        w = pj.Window(h)
        try:
            w.resize(1600, 1000)
            pj.open_by_path(w, a.project)
            w.find('.workspace[data-settled="true"]', timeout=900)
            w.open_file(note_paths(w, 1)[0])
            if a.busy:
                spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in os.sched_getaffinity(0)]
            for r in range(a.rounds):
                w.find('.cm-content').click()
                time.sleep(1)
                measure(w, f"round {r + 1}, just after a click in the note")
                time.sleep(6)
                measure(w, f"round {r + 1}, 13 s after it")
        finally:
            w.quit()
    finally:
        for s in spinners:
            s.kill()
        h.cleanup()


if __name__ == "__main__":
    main()
