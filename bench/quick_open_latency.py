#!/usr/bin/env python3
"""How fast quick open's list follows the keys on a large project: the real
window under WebDriver (run it as the page journeys run, under a display of
its own) on a help vault of N notes, once its opening has settled. Ctrl+O,
then a name typed one key at a time, several rounds.

    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bench/quick_open_latency.py build/velna build/velna-cli \
        [--busy] [--cores N] [--notes N | --project DIR] [--rounds N]

--project DIR: a folder made beforehand (bench/make_bench_project.py DIR
10000 --links), whose names are asked for by their own words; --cores N
holds the window (and, with --busy, a busy loop on each) to the first N
cores.

For each key it takes, in milliseconds: "list" from the field's input event
to the moment the page is free again with the list drawn (the match, the
ranking and the rows: all of it runs before the next task), and "to frame"
from the key to the next frame painted after it. It prints the median, 95th
percentile and largest of each.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import page_journeys as pj  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from typing_latency import busy_loops, make_bench_vault, summary  # noqa: E402

QUERIES = ["Canvas 12", "Settings", "linking notes 4", "Daily notes 9"]
# Names of the generated project (area-3/note-77.md and the like).
PROJECT_QUERIES = ["note-1234", "area-3 note 77", "note-9999", "n 42"]

# Times each key from the field's input event: the list is drawn in the
# microtasks that follow it, so a task queued at the event runs once it is.
PROBE = """
const field = document.querySelector('.quick-open input');
window.__qo = [];
field.addEventListener('input', () => {
  const k = {t0: performance.now()};
  window.__qo.push(k);
  const ch = new MessageChannel();
  ch.port1.onmessage = () => { k.list = performance.now() - k.t0; };
  ch.port2.postMessage(0);
  requestAnimationFrame(() => setTimeout(() => { k.frame = performance.now() - k.t0; }, 0));
}, true);
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velna")
    ap.add_argument("velna_cli")
    ap.add_argument("--busy", action="store_true")
    ap.add_argument("--notes", type=int, default=10000)
    ap.add_argument("--project")
    ap.add_argument("--cores", type=int, default=0)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    pj.VELNA, pj.VELNA_CLI = a.velna, a.velna_cli
    pj.SHOTS = os.environ.get("TMPDIR", "/tmp")
    if a.cores:
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:a.cores]))
    h = pj.Home()
    spinners = []
    queries = PROJECT_QUERIES if a.project else QUERIES
    try:
        root = a.project or make_bench_vault(h, a.notes)
        h.save_prefs(dict(pj.QUIET, show_whats_new=False))
        w = pj.Window(h)
        try:
            pj.open_by_path(w, root)
            w.find('.workspace[data-settled="true"]', timeout=600)
            files = w.d.execute_script("return document.querySelectorAll('.tree-row').length")
            if a.busy:
                spinners = busy_loops() if not a.cores else [
                    subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in os.sched_getaffinity(0)]
            what = a.project if a.project else f"{a.notes} notes (+ the vault's own)"
            print(f"project: {what}; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
                  f"{', a busy loop on every core' if a.busy else ''}; {files} rows in the tree", flush=True)
            lists, frames = [], []
            for _ in range(a.rounds):
                for q in queries:
                    ActionChains(w.d).key_down(Keys.CONTROL).send_keys("o").key_up(Keys.CONTROL).perform()
                    field = w.find(".quick-open input")
                    w.d.execute_script(PROBE)
                    for ch in q:
                        field.send_keys(ch)
                        time.sleep(0.12)
                    w.wait(lambda: w.d.execute_script("return window.__qo.length >= arguments[0] && "
                                                      "window.__qo.every((k) => k.frame !== undefined)", len(q)), "every key")
                    for k in w.d.execute_script("return window.__qo"):
                        lists.append(k["list"])
                        frames.append(k["frame"])
                    field.send_keys(Keys.ESCAPE)
                    w.gone(".quick-open")
            print(f"  list      {summary(lists)} ms over {len(lists)} keys")
            print(f"  to frame  {summary(frames)} ms", flush=True)
        finally:
            w.quit()
    finally:
        for s in spinners:
            s.kill()
        h.cleanup()


if __name__ == "__main__":
    main()
