#!/usr/bin/env python3
"""The graph view and the tabs on a large project: the real window under
WebDriver (run it as the page journeys run, under a display of its own).

    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bench/graph_and_tabs.py build/velna build/velna-cli \
        [--busy] [--notes N | --project DIR] [--tabs N]

--notes N: the help vault with N notes more (make_vault.py); --project DIR:
a folder made beforehand, such as bench/make_bench_project.py DIR 10000 --links.

It prints, in milliseconds:
  graph first frame   from the key that opens the graph view to its first
                      frame drawn (the request, the drawing, the first paint);
  pan                 frames a second while the view is panned for two
                      seconds, once the layout has stopped, and while it runs;
  typing              the time each key takes in the editor (from its event
                      until the page is free again) with the local graph's
                      layout running beside it, against without;
  tab open            the time from the click to the note's editor on the
                      page, for the first tab and for the last of N, and the
                      page's memory with N notes open against one.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import page_journeys as pj  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402
from typing_latency import busy_loops, make_bench_vault, summary, page_rss_kib, velna_rss_kib  # noqa: E402

# Frames drawn while the camera moves a little at every frame, for 2 s.
PAN = """
const done = arguments[arguments.length - 1];
const s = document.querySelector('.graph-canvas').sigma, camera = s.getCamera();
let frames = 0; const start = performance.now();
const onRender = () => { frames++; };
s.on('afterRender', onRender);
const step = () => {
  const t = performance.now() - start;
  if (t > 2000) { s.off('afterRender', onRender); done(frames / (t / 1000)); return; }
  camera.setState({ x: camera.x + 0.002 * camera.ratio });
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
"""

# Opens one more note in a new tab by a Ctrl+click on its row and times it
# until its editor is on the page.
OPEN_TAB = """
const [path, done] = [arguments[0], arguments[arguments.length - 1]];
const row = document.querySelector(`.tree-row[data-path="${CSS.escape(path)}"]`);
const t0 = performance.now();
row.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
const look = () => {
  const title = document.querySelector('.pane.focused .doc-title')?.textContent ?? '';
  if (title.startsWith(path) && document.querySelector('.pane.focused .editor')?.cmView) done(performance.now() - t0);
  else requestAnimationFrame(look);
};
look();
"""

# Times keys typed into the focused editor: from the key's event until a
# task queued at it runs (the page free again).
TYPE = """
const [n, done] = [arguments[0], arguments[arguments.length - 1]];
const v = document.querySelector('.pane.focused .editor').cmView;
const times = [];
let i = 0;
const next = () => {
  if (i++ >= n) { done(times); return; }
  const t0 = performance.now();
  v.dispatch({ changes: { from: v.state.doc.length, insert: 'x' }, userEvent: 'input.type' });
  const ch = new MessageChannel();
  ch.port1.onmessage = () => { times.push(performance.now() - t0); setTimeout(next, 50); };
  ch.port2.postMessage(0);
};
next();
"""


def graph_first_frame(w):
    w.d.execute_script("window.__asked = performance.now()")
    pj.chord(w, Keys.CONTROL, Keys.SHIFT, "e")
    view = w.find('[role="region"][aria-label="Graph"]', timeout=120)
    w.wait(lambda: view.get_attribute("data-first-frame-at"), "the first frame", timeout=120)
    return float(view.get_attribute("data-first-frame-at")) - w.d.execute_script("return window.__asked")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velna")
    ap.add_argument("velna_cli")
    ap.add_argument("--busy", action="store_true")
    ap.add_argument("--notes", type=int, default=10000)
    ap.add_argument("--project")
    ap.add_argument("--tabs", type=int, default=20)
    a = ap.parse_args()
    pj.VELNA, pj.VELNA_CLI = a.velna, a.velna_cli
    pj.SHOTS = os.environ.get("TMPDIR", "/tmp")
    h = pj.Home()
    spinners = busy_loops() if a.busy else []
    try:
        root = a.project or make_bench_vault(h, a.notes)
        h.save_prefs(dict(pj.QUIET, show_whats_new=False))
        w = pj.Window(h)
        try:
            w.resize(1600, 1000)
            pj.open_by_path(w, root)
            w.find('.workspace[data-settled="true"]', timeout=900)
            # The graph holds the project once two reads a few seconds apart agree.
            md = sum(f.endswith(".md") for _, _, files in os.walk(root) for f in files)
            last = None
            while True:
                counts = h.cli("--root", root, "get_graph_overview")["counts"]
                if counts == last and counts["nodes"] >= md * 0.9:
                    break
                last = counts
                time.sleep(5)
            print(f"project: {counts['nodes']} notes, {counts['edges']} links, {counts['orphans']} orphans, "
                  f"{counts['unresolved']} unresolved; busy: {a.busy}; load {os.getloadavg()[0]:.1f}", flush=True)

            first = graph_first_frame(w)
            running = w.d.execute_async_script(PAN)
            w.find('.graph-canvas[data-layout="done"]', timeout=120)
            still = w.d.execute_async_script(PAN)
            print(f"graph first frame: {first:.0f} ms; pan: {running:.1f} frames/s while the layout runs, "
                  f"{still:.1f} once it stopped", flush=True)
            pj.press(w, Keys.ESCAPE)
            w.gone('[role="region"][aria-label="Graph"]')

            # Tabs: N notes of the list, each by a Ctrl+click on its row.
            paths = w.d.execute_script("return [...document.querySelectorAll('.tree-row')].map((r) => r.dataset.path)"
                                       ".filter((p) => p && p.endsWith('.md'))")
            # The list sets aria-expanded on the folder's li, not on its row.
            for folder in w.d.find_elements("css selector", "li[aria-expanded='false'] > .tree-row")[:6]:
                if len(paths) >= a.tabs:
                    break
                folder.click()
                time.sleep(0.3)
                paths = w.d.execute_script("return [...document.querySelectorAll('.tree-row')].map((r) => r.dataset.path)"
                                           ".filter((p) => p && p.endsWith('.md'))")
            paths = paths[:a.tabs]
            w.open_file(paths[0])
            one, one_all = page_rss_kib(), velna_rss_kib()
            times = [w.d.execute_async_script(OPEN_TAB, p) for p in paths[1:]]
            many, many_all = page_rss_kib(), velna_rss_kib()
            print(f"tab open: 2nd {times[0]:.0f} ms, last ({len(paths)}th) {times[-1]:.0f} ms, "
                  f"ratio {times[-1] / max(times[0], 0.1):.2f}; all: {summary(times)}", flush=True)
            print(f"page memory: {one / 1024:.0f} MB with one note, {many / 1024:.0f} MB with {len(paths)} notes open", flush=True)
            print(f"every Velna process (the back end, its web and network processes): {one_all / 1024:.0f} MB with "
                  f"one note, {many_all / 1024:.0f} MB with {len(paths)} notes open", flush=True)

            # Typing beside the local graph's layout, against without it.
            alone = w.d.execute_async_script(TYPE, 60)
            pj.show_panels(w, ["files", "local_graph"])
            w.find('.local-graph-canvas[data-layout]', timeout=120)
            # Depth 2 draws the note's neighbourhood again and lays it out
            # anew: the keys come while that layout runs (2.5 s).
            Select(w.find('[data-panel="local_graph"] select')).select_by_value("2")
            beside = w.d.execute_async_script(TYPE, 40)
            print(f"typing alone:        {summary(alone)}", flush=True)
            print(f"typing beside layout: {summary(beside)}", flush=True)
        finally:
            w.quit()
    finally:
        for s in spinners:
            s.kill()
        h.cleanup()


if __name__ == "__main__":
    main()
