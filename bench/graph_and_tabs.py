#!/usr/bin/env python3
"""The everyday steps of the window on a large project, and the graph view:
the real window under WebDriver (run it as the page journeys run, under a
display of its own), each step timed over several rounds and reported as
its median (p50) and 95th percentile.

    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bench/graph_and_tabs.py build/velna build/velna-cli \
        [--busy] [--cores 2] [--rounds 5] [--notes N | --project DIR] [--tabs N] [--only STEP,...]

--notes N (6000): the help vault of N notes (make_vault.py), as a person
would have; --project DIR: a folder made beforehand, such as
bench/make_bench_project.py DIR 10000 --links. --cores N holds the window
(and, with --busy, a busy loop on each of them) to the first N cores.

Steps, in milliseconds unless said:
  graph first frame   from the key that opens the graph view to its first
                      frame drawn (the request, the drawing, the first paint);
  graph pan           frames a second while the view is panned for two
                      seconds, right after the first frame (the layout and
                      a large graph's links still coming), and once the
                      layout stopped and the links are drawn;
  graph filter key    from a key typed into the graph's name filter to the
                      next frame painted after it;
  graph memory        every Velna process (the window, its web and network
                      processes), before, with the graph shown, and after
                      it is closed (MB);
  tab open            the time from the click to the note's editor on the
                      page, for the last of N tabs; Ctrl+W from the key to
                      the next note shown;
  Ctrl+Tab            from the key to the next note drawn, among N tabs;
  create note         from Enter in the new-note dialog to the new note open;
                      each tab step and create note also print their work:
                      processor time of every Velna process (the step and
                      half a second after it; "at rest" gives the same for
                      the window standing still) and the commands the page
                      sent, with the longest wait for an answer;
  typing              the time each key takes in the editor with the local
                      graph's layout running beside it, against without;
  bounds              (--only bounds) a note embedding its own section 30
                      times, notes embedding each other 30 times four deep,
                      and 200,000 tags in the tags pane: time to drawn, boxes
                      or rows in the page, memory.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import page_journeys as pj  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402
from typing_latency import make_bench_vault  # noqa: E402

# Frames drawn while the view is dragged with the mouse for 2 s: mouse events
# made in the page, one move a frame, as a person's drag sends them (the
# renderer then draws what it draws while moving).
PAN = """
const done = arguments[arguments.length - 1];
const s = document.querySelector('.graph-canvas').sigma;
const layer = document.querySelector('.graph-canvas .sigma-mouse');
const r = layer.getBoundingClientRect();
let x = r.left + r.width / 2, y = r.top + r.height / 2, dx = 3;
const mouse = (target, type) => target.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true,
  clientX: x, clientY: y, button: 0, buttons: type === 'mouseup' ? 0 : 1}));
let frames = 0; const start = performance.now();
const onRender = () => { frames++; };
s.on('afterRender', onRender);
mouse(layer, 'mousedown');
const step = () => {
  const t = performance.now() - start;
  if (t > 2000) { mouse(document, 'mouseup'); s.off('afterRender', onRender); done(frames / (t / 1000)); return; }
  x += dx; if (x > r.right - 20 || x < r.left + 20) dx = -dx;
  mouse(document, 'mousemove');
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


# Times the next key from its event (taken first, before the page's own
# handlers) to the frame painted once another note is shown with its editor.
# The figure lands in window.__step; the key is sent from outside.
STEP = """
window.__step = null;
const sig = () => (document.querySelector('.pane.focused .doc-title')?.textContent ?? '') + '|' +
  (document.querySelector('.pane.focused [role="tab"][aria-selected="true"]')?.dataset.path ?? '');
const watch = (t0, before) => {
  const look = () => {
    if (document.querySelector('.pane.focused .editor .cm-content') && sig() !== before)
      requestAnimationFrame(() => setTimeout(() => { window.__step = performance.now() - t0; }, 0));
    else if (performance.now() - t0 > 300000) window.__step = -1;
    else requestAnimationFrame(look);
  };
  look();
};
// A key handed in is sent from here, as the keyboard would (WebDriver's own
// Ctrl+Tab does not always reach the page); else the next key from outside.
const key = arguments[0];
if (key) {
  const t0 = performance.now(), before = sig();
  document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { ...key, bubbles: true, cancelable: true }));
  watch(t0, before);
} else {
  const onKey = (e) => {
    if (['Control', 'Shift', 'Alt'].includes(e.key)) return;
    window.removeEventListener('keydown', onKey, true);
    watch(performance.now(), sig());
  };
  window.addEventListener('keydown', onKey, true);
}
"""

# Each key typed into a field timed from its input event to the next frame.
KEY_PROBE = """
const field = document.querySelector(arguments[0]);
window.__keys = [];
field.addEventListener('input', () => {
  const k = {t0: performance.now()};
  window.__keys.push(k);
  requestAnimationFrame(() => setTimeout(() => { k.frame = performance.now() - k.t0; }, 0));
}, true);
"""


# Has the page record every command it sends (name, when sent, when
# answered) in window.__velnaTrace, for the commands a step sends and how
# long each waited for its answer.
TRACE = "window.__velnaTrace = [];"


def velna_pids(w):
    """Every Velna process of this window: the window and everything it
    started (web, network processes)."""
    seen, todo = [], list(w.app_pids())
    while todo:
        pid = todo.pop()
        if pid not in seen:
            seen.append(pid)
            todo += pj.children(pid)
    return seen


def velna_cpu_s(w):
    """Processor time (user and system) of every Velna process of this
    window so far, in seconds."""
    total, tick = 0, os.sysconf("SC_CLK_TCK")
    for pid in velna_pids(w):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except (OSError, IndexError, ValueError):
            pass
    return total


class StepWork:
    """The work one kind of step costs, summed over its rounds: processor
    time of all Velna processes and the commands the page sent (with the
    longest wait for an answer)."""

    def __init__(self, name):
        self.name, self.rounds, self.cpu, self.calls, self.longest, self.names = name, 0, 0.0, 0, 0.0, {}

    def start(self, w):
        w.d.execute_script(TRACE)
        self.cpu0 = velna_cpu_s(w)

    def stop(self, w):
        time.sleep(0.5)  # answers and after-work of the step land
        self.cpu += velna_cpu_s(w) - self.cpu0
        self.rounds += 1
        for c in w.d.execute_script("return window.__velnaTrace ?? []"):
            self.calls += 1
            self.names[c["name"]] = self.names.get(c["name"], 0) + 1
            if c.get("t1") is not None:
                self.longest = max(self.longest, c["t1"] - c["t0"])

    def report(self):
        if not self.rounds:
            return
        top = ", ".join(f"{n} {k / self.rounds:.1f}" for n, k in sorted(self.names.items(), key=lambda i: -i[1])[:6])
        print(f"  {'':<22} work: {self.cpu / self.rounds * 1000:6.0f} ms processor, {self.calls / self.rounds:.1f} commands"
              f" a step (longest answer {self.longest:.0f} ms): {top}", flush=True)


def p50_p95(values):
    if not values:
        return "no figures"
    v = sorted(values)
    at = lambda q: v[min(len(v) - 1, int(round(q * (len(v) - 1))))]
    return f"p50 {at(0.5):8.1f}  p95 {at(0.95):8.1f}  max {v[-1]:8.1f}  (n={len(v)})"


def report(name, values, unit="ms"):
    print(f"  {name:<22} {p50_p95(values)} {unit}", flush=True)


def velna_rss_mb(w):
    """Resident memory of every Velna process of this window, in MB."""
    total = 0
    for pid in velna_pids(w):
        try:
            with open(f"/proc/{pid}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total / 1024


def timed_key(w, keys, timeout=300, synthetic=None):
    """Sends a chord (or a key event made in the page) and returns the step's time."""
    w.d.execute_script(STEP, synthetic)
    if not synthetic:
        pj.chord(w, *keys) if len(keys) > 1 else pj.press(w, *keys)
    got = w.wait(lambda: w.d.execute_script("return window.__step"), "the step drawn", timeout=timeout)
    assert got >= 0, "the step never finished"
    return got


def graph_first_frame(w):
    w.d.execute_script("window.__asked = performance.now()")
    pj.chord(w, Keys.CONTROL, Keys.SHIFT, "e")
    view = w.find('[role="region"][aria-label="Graph"]', timeout=300)
    w.wait(lambda: view.get_attribute("data-first-frame-at"), "the first frame", timeout=300)
    total = float(view.get_attribute("data-first-frame-at")) - w.d.execute_script("return window.__asked")
    print(f"    first frame {total:.0f} ms, of which {float(view.get_attribute('data-first-frame-ms')):.0f} ms from the graph read to the frame",
          flush=True)
    return total


def graph_steps(w, rounds, word):
    first, running, still, keys, memory = [], [], [], [], []
    for r in range(rounds):
        before = velna_rss_mb(w)
        first.append(graph_first_frame(w))
        running.append(w.d.execute_async_script(PAN))
        w.find('.graph-canvas[data-layout="done"]', timeout=300)
        # A large graph's links come after the first frame: the view stands
        # complete only once they are drawn too.
        w.find('.graph-canvas[data-links="drawn"]', timeout=600)
        still.append(w.d.execute_async_script(PAN))
        shown = velna_rss_mb(w)
        field = w.find('.graph-tools input[type="search"]')
        w.d.execute_script(KEY_PROBE, '.graph-tools input[type="search"]')
        for ch in word:
            field.send_keys(ch)
            w.wait(lambda: w.d.execute_script("return window.__keys.length && window.__keys.at(-1).frame !== undefined"),
                   "the key drawn", timeout=120)
        keys += [k["frame"] for k in w.d.execute_script("return window.__keys")]
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        w.find('.graph-canvas').click()
        pj.press(w, Keys.ESCAPE)
        w.gone('[role="region"][aria-label="Graph"]')
        time.sleep(3)  # the page lets go of the drawing's memory
        w.d.execute_script("window.gc?.()")
        memory.append((before, shown, velna_rss_mb(w)))
        print(f"    round {r + 1}: first frame {first[-1]:.0f} ms; pan {running[-1]:.1f} / {still[-1]:.1f} fps; "
              f"memory {before:.0f} -> {shown:.0f} -> {memory[-1][2]:.0f} MB", flush=True)
    report("graph first frame", first)
    report("graph pan, layout on", running, "fps")
    report("graph pan, layout done", still, "fps")
    report(f"graph filter key", keys)
    report("graph memory shown", [m[1] for m in memory], "MB")
    report("graph memory closed", [m[2] - m[0] for m in memory], "MB more than before")


def note_paths(w, want):
    paths = w.d.execute_script("return [...document.querySelectorAll('.tree-row')].map((r) => r.dataset.path)"
                               ".filter((p) => p && p.endsWith('.md'))")
    for folder in w.d.find_elements("css selector", "li[aria-expanded='false'] > .tree-row")[:6]:
        if len(paths) >= want:
            break
        folder.click()
        time.sleep(0.3)
        paths = w.d.execute_script("return [...document.querySelectorAll('.tree-row')].map((r) => r.dataset.path)"
                                   ".filter((p) => p && p.endsWith('.md'))")
    return paths[:want]


def tab_steps(w, rounds, tabs, root):
    paths = note_paths(w, tabs)
    w.open_file(paths[0])
    one = velna_rss_mb(w)
    opened = [w.d.execute_async_script(OPEN_TAB, p) for p in paths[1:]]
    many = velna_rss_mb(w)
    print(f"    tab open: 2nd {opened[0]:.0f} ms, last ({len(paths)}th) {opened[-1]:.0f} ms; "
          f"memory {one:.0f} MB with one note, {many:.0f} MB with {len(paths)}", flush=True)
    # What the window spends standing still (a caret blinking, timers), to
    # set beside each step's work, which includes half a second after it.
    at, cpu0 = time.time(), velna_cpu_s(w)
    time.sleep(3)
    print(f"    at rest: {(velna_cpu_s(w) - cpu0) / (time.time() - at) * 500:.0f} ms processor a half second", flush=True)
    last, close = [opened[-1]], []
    work = {k: StepWork(k) for k in ("open", "close", "switch", "create")}
    for _ in range(rounds):
        work["close"].start(w)
        close.append(timed_key(w, (), synthetic={"key": "w", "code": "KeyW", "ctrlKey": True}))
        work["close"].stop(w)
        work["open"].start(w)
        last.append(w.d.execute_async_script(OPEN_TAB, paths[-1]))
        work["open"].stop(w)
    switch = []
    for _ in range(rounds * 4):
        work["switch"].start(w)
        switch.append(timed_key(w, (), synthetic={"key": "Tab", "code": "Tab", "ctrlKey": True}))
        work["switch"].stop(w)
    report(f"open the {len(paths)}th tab", last)
    work["open"].report()
    report("Ctrl+W", close)
    work["close"].report()
    report(f"Ctrl+Tab ({len(paths)} tabs)", switch)
    work["switch"].report()
    created = []
    for r in range(rounds):
        pj.chord(w, Keys.CONTROL, "n")
        field = w.find(".modal input[type=text]")
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in the dialog")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(f"Bench new {os.getpid()} {r}")
        w.d.execute_script(STEP, None)
        work["create"].start(w)
        field.send_keys(Keys.ENTER)
        created.append(w.wait(lambda: w.d.execute_script("return window.__step"), "the new note open", timeout=300))
        w.gone(".modal")
        work["create"].stop(w)
    report("create note", created)
    work["create"].report()
    return paths


def bounds_steps(w, h, rounds):
    """The costs that a hostile note once left without bound: a note that
    embeds its own section 30 times, notes that embed each other 30 times
    over four deep, and a note of 200,000 tags in the tags pane. Each: the
    time until its drawing stands still, the boxes or rows in the page, and
    every Velna process's memory."""
    fan = "# F\n\n" + "".join("![[fan#F]]\n\n" for _ in range(30))
    files = {"fan.md": fan, "plain.md": "# Plain\n",
             "tags.md": "# Tags\n\n" + " ".join(f"#t{i:06d}" for i in range(200000)) + "\n"}
    for i in range(4):
        files[f"c{i}.md"] = f"# C{i}\n\n" + "".join(f"![[c{i + 1}]]\n\n" for _ in range(30))
    files["c4.md"] = "# C4\n\nThe end.\n"
    root = h.project("Bounds", files)
    # The bench's own project is open before: it is closed for this one.
    if w.d.execute_script("return !!document.querySelector('.workspace')"):
        w.click_text("button", "Close project")
    pj.open_by_path(w, root)
    w.find('.workspace[data-settled="true"]', timeout=900)
    count = "return document.querySelectorAll('.preview .embed').length"
    for name in ("fan.md", "c0.md"):
        times, boxes, memory = [], [], []
        for _ in range(rounds):
            w.open_file("plain.md")
            t0 = time.time()
            w.open_file(name)
            # Drawn once the number of boxes has stood still for a second.
            last, still = -1, time.time()
            while time.time() - still < 1.0 and time.time() - t0 < 600:
                n = w.d.execute_script(count)
                if n != last:
                    last, still = n, time.time()
                time.sleep(0.1)
            times.append((still - t0) * 1000)
            boxes.append(last)
            memory.append(velna_rss_mb(w))
        report(f"embeds {name} drawn", times)
        print(f"  {'':<22} boxes {sorted(set(boxes))}; memory {max(memory):.0f} MB", flush=True)
    pj.show_panels(w, ["search"])
    w.find(".tags-panel summary").click()
    t0 = time.time()
    w.wait(lambda: w.d.execute_script("return document.querySelector('.tags-panel ul')?.dataset.count") == "200000", "the tags", timeout=900)
    drawn = (time.time() - t0) * 1000
    rows = w.d.execute_script("return document.querySelectorAll('.tags-panel li').length")
    print(f"  {'tags pane (200,000)':<22} drawn in {drawn:.0f} ms (with the back end's list); {rows} rows in the page; "
          f"memory {velna_rss_mb(w):.0f} MB", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velna")
    ap.add_argument("velna_cli")
    ap.add_argument("--busy", action="store_true")
    ap.add_argument("--cores", type=int, default=0)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--notes", type=int, default=6000)
    ap.add_argument("--project")
    ap.add_argument("--tabs", type=int, default=20)
    ap.add_argument("--only", default="graph,tabs,typing")
    ap.add_argument("--word", default="Callouts")
    a = ap.parse_args()
    only = set(a.only.split(","))
    pj.VELNA, pj.VELNA_CLI = a.velna, a.velna_cli
    pj.SHOTS = os.environ.get("TMPDIR", "/tmp")
    if a.cores:
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:a.cores]))
    h = pj.Home()
    spinners = []
    try:
        root = a.project or make_bench_vault(h, a.notes)
        h.save_prefs(dict(pj.QUIET, show_whats_new=False))
        w = pj.Window(h)
        try:
            w.resize(1600, 1000)
            # A large graph's page may be busy for minutes on cores held busy.
            w.d.set_script_timeout(900)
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
            if a.busy:
                spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in os.sched_getaffinity(0)]
            print(f"project: {counts['nodes']} notes, {counts['edges']} links, {counts['orphans']} orphans, "
                  f"{counts['unresolved']} unresolved; cores {sorted(os.sched_getaffinity(0))}, busy: {a.busy}; "
                  f"load {os.getloadavg()[0]:.1f}; {a.rounds} rounds", flush=True)
            if "graph" in only:
                graph_steps(w, a.rounds, a.word)
            if "tabs" in only:
                tab_steps(w, a.rounds, a.tabs, root)
            if "bounds" in only:
                bounds_steps(w, h, a.rounds)
            if "typing" in only:
                # Typing beside the local graph's layout, against without it.
                alone = w.d.execute_async_script(TYPE, 60)
                pj.show_panels(w, ["files", "local_graph"])
                w.find('.local-graph-canvas[data-layout]', timeout=120)
                # Depth 2 draws the note's neighbourhood again and lays it out
                # anew: the keys come while that layout runs.
                Select(w.find('[data-panel="local_graph"] select')).select_by_value("2")
                beside = w.d.execute_async_script(TYPE, 40)
                report("typing alone", alone)
                report("typing beside layout", beside)
        finally:
            w.quit()
    finally:
        for s in spinners:
            s.kill()
        h.cleanup()


if __name__ == "__main__":
    main()
