#!/usr/bin/env python3
"""What a keystroke costs in the editor, by the size of the note, with the
preview, the outline, the links and the history panels shown: the real window
under WebDriver (run it as the page journeys run, under a display of its own)
on a project of several thousand notes made of real Markdown, with notes of
about 1 kB, 2 MB and 5 MB made of that project's own notes (front matter,
headings, wiki links) with tables and code blocks between them. Keys are
typed one every 50 ms through the X server's test extension, auto-save on.
First, keys typed 1 s after each note shows in the editor (whatever its open
has set going still runs): how late they reach the screen against the 1 kB
note's; then the same notes once settled.

    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bench/typing_latency.py build/velna build/velna-cli \
        [--busy] [--keys N] [--rounds N] [--notes N] [--only-at-once]

--busy runs a busy loop on every core beside the window for the whole run,
as a build or a sync does on a laptop.

The notes take turns: each round opens each note, waits until the page has
settled (its preview, its panels, its process quiet) and types N keys into
it, so that a load on the machine that comes and goes falls on every note
alike. For each note it prints, in milliseconds over the keys of all rounds,
the median, 95th percentile and largest of:
  handled   from the key's event to the moment the page is free again
            (the editor's update and everything it set off at once);
  to frame  from the key's event to the next frame;
then the ratio of the median and p95 of "handled" to the 1 kB note's; the
CPU time the page's thread spent while the keys came, per key (on a busy
machine the figures above mostly measure the wait for a core; this one does
not); the time from the last key until the typed text was on disk (median
and largest over the rounds); whether the outline and the links panel show
the note's headings and links; "work", the page's own work for a key timed
within the page; and the resident memory of the page's process.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import page_journeys as pj  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SIZES = [("Small note.md", 1_000), ("Large note.md", 2_000_000), ("Huge note.md", 5_000_000)]

# The page's own work for one key, timed inside the page and free of the
# waits of a busy machine's scheduler: a character added where a person types,
# what the page does at once in reply (its microtasks), and the editor's layout.
WORK = """
const [n, done] = arguments;
const v = document.querySelector('.document .editor').cmView;
const tick = () => Promise.resolve();
(async () => {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    const end = v.state.doc.length;
    v.dispatch({changes: {from: end, insert: 'y'}, selection: {anchor: end + 1}, userEvent: 'input.type', scrollIntoView: true});
    await tick(); await tick(); await tick();
    if (typeof v.measure === 'function') v.measure();
    v.dom.getBoundingClientRect();
    out.push(performance.now() - t0);
  }
  done(out);
})();
"""

PROBE = """
window.__keys = [];
if (!window.__probing) window.__probing = document.addEventListener('keydown', (e) => {
  const t0 = performance.now();
  const k = {};
  window.__keys.push(k);
  k.seen = Date.now();
  setTimeout(() => { k.handled = performance.now() - t0; }, 0);
  requestAnimationFrame(() => { k.frame = performance.now() - t0; k.shown = Date.now(); });
}, true) || true;
"""

TABLE = "| Setting | Value | Notes |\n|---|---|---|\n" + "".join(
    f"| option {i} | {i * 7} | see [[Settings#Files and links]] |\n" for i in range(8))
CODE = "```python\ndef walk(root):\n    for name in sorted(root):\n        yield name, len(name)\n```\n"


def make_bench_vault(h, notes):
    """The help vault with `notes` notes more, in the bench's temp home."""
    root = os.path.join(h.dir, "Bench vault")
    subprocess.run([sys.executable, os.path.join(os.path.dirname(pj.__file__), "make_vault.py"), root, str(notes)],
                   check=True, timeout=600)
    return root


def vault_notes(root):
    """The project's own notes, in a fixed order."""
    found = []
    for folder, _, files in os.walk(root):
        for f in files:
            if f.endswith(".md") and "legacy" not in folder and f not in ("Big log.md", "Long note.md"):
                found.append(os.path.join(folder, f))
    return sorted(found)


def big_note(notes, size, seed):
    """A note of about `size` characters made of the project's notes, with a
    table or a code block after every few of them; one front matter on top."""
    rng = random.Random(seed)
    parts = ["---\ntitle: A long note\ntags:\n  - bench\n  - log\n---\n# A long note\n"]
    n = len(parts[0])
    while n < size:
        with open(rng.choice(notes), encoding="utf-8") as f:
            text = f.read()
        if text.startswith("---\n"):
            end = text.find("\n---\n", 4)
            text = text[end + 5:] if end > 0 else text
        text += "\n" + (TABLE if rng.random() < 0.5 else CODE) + "\n"
        parts.append(text)
        n += len(text)
    return "".join(parts)


def small_note():
    return ("---\ntitle: A short note\ntags: [bench]\n---\n# A short note\n\nSee [[Settings]] and [[Getting started]].\n\n"
            "## Plan\n\n" + "Some words about the plan, kept short. " * 18 + "\n")


def type_keys(n, every=0.05, key=b"x"):
    """n keys (an "x" each) typed as a fast typist types them, one every 50 ms,
    made by the X server's test extension as a keyboard makes them (no
    WebDriver command, whose own scripts in the page would be counted as the
    key's work). The moments the keys were sent, in milliseconds since the epoch."""
    import ctypes
    x11, xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XStringToKeysym.restype = ctypes.c_ulong
    display = ctypes.c_void_p(x11.XOpenDisplay(None))
    try:
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(key))
        sent = []
        for _ in range(n):
            sent.append(time.time() * 1000)
            xtst.XTestFakeKeyEvent(display, code, 1, 0)
            xtst.XTestFakeKeyEvent(display, code, 0, 0)
            x11.XFlush(display)
            time.sleep(every)
    finally:
        x11.XCloseDisplay(display)
    return sent


def percentiles(values):
    values = sorted(values)
    p95 = values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]
    return statistics.median(values), p95, values[-1]


def summary(values):
    med, p95, top = percentiles(values)
    return f"median {med:6.1f}  p95 {p95:6.1f}  max {top:6.1f}"


def busy_loops():
    """One process spinning on every core the run may use, at the same priority as the window."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(len(os.sched_getaffinity(0)) or 1)]


def saved_after(path, typed, since, limit):
    """Seconds from `since` until the file on disk ends with `typed`; None past `limit`."""
    while time.time() - since < limit:
        try:
            with open(path, encoding="utf-8") as f:
                if f.read().rstrip("\n").endswith(typed):
                    return time.time() - since
        except (OSError, UnicodeDecodeError):
            pass
        time.sleep(0.02)
    return None


def panel_counts(w):
    """Headings in the outline and links in the links panel: the counts the
    lists give (a long list keeps only the rows in view in the page), else
    the rows there are."""
    return w.d.execute_script(
        "const n = (css) => { const l = document.querySelector(css);"
        " return l ? Number(l.dataset.count ?? l.querySelectorAll('li').length) : 0; };"
        "return [n('.toc-panel .headings'), n('.links-panel .outgoing')]")


def page_pid():
    """The web process that renders this window's page (the largest web
    process whose parent is our velna; others may run on the machine)."""
    ours = os.path.realpath(pj.VELNA)
    best, most = None, -1
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "WebKitWebProces":
                    continue
            status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status") if ":" in line)
            if os.path.realpath(f"/proc/{status['PPid'].strip()}/exe") != ours:
                continue
            rss = int(status.get("VmRSS", "0 kB").split()[0])
            if rss > most:
                best, most = pid, rss
        except (OSError, KeyError, ValueError):
            pass
    return best


def velna_rss_kib():
    """Resident memory of our velna and every process it started (its web,
    network and other helper processes), summed."""
    ours = os.path.realpath(pj.VELNA)
    parents, rss = {}, {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status") if ":" in line)
            parents[pid] = status["PPid"].strip()
            rss[pid] = int(status.get("VmRSS", "0 kB").split()[0])
        except (OSError, KeyError, ValueError):
            continue
    roots = set()
    for pid in parents:
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == ours:
                roots.add(pid)
        except OSError:
            continue
    total, seen = 0, set()
    for pid in parents:
        p, chain = pid, set()
        while p in parents and p not in roots and p not in chain and p != "0":
            chain.add(p)
            p = parents[p]
        if p in roots and pid not in seen:
            seen.add(pid)
            total += rss.get(pid, 0)
    return total


def page_rss_kib():
    """Resident memory of the page's process."""
    pid = page_pid()
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    except (OSError, StopIteration, TypeError):
        return 0


def cpu_ms(pid, thread=None):
    """CPU time so far of the page's thread (`thread` given) or of all its
    process's threads, in milliseconds, from the scheduler's own count."""
    total = 0
    try:
        threads = [thread] if thread else os.listdir(f"/proc/{pid}/task")
    except OSError:  # the process has ended
        return 0
    for tid in threads:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e6


def wait_quiet(w, limit=120):
    """Until the page's process and the window's have each used under a fifth
    of a core for a second (the preview, the panels, the versions and the
    caches done with the note just opened)."""
    pids = [page_pid()] + [str(p) for p in w.app_pids()]
    end = time.time() + limit
    calm = 0
    while time.time() < end and calm < 2:
        before = [cpu_ms(p) for p in pids]
        time.sleep(0.5)
        calm = calm + 1 if all(cpu_ms(p) - b < 100 for p, b in zip(pids, before)) else 0


def open_and_settle(w, name, size):
    w.open_file(name)
    w.wait(lambda: w.d.execute_script("return document.querySelector('.document .editor')?.cmView.state.doc.length ?? 0") > size * 0.9,
           "the note in the editor", timeout=300)
    w.wait(lambda: w.d.execute_script("const p = document.querySelector('.preview .md-blocks'); return p && p.children.length > 0"),
           "the first of the preview", timeout=300)
    try:
        w.wait(lambda: all(panel_counts(w)), "the outline and the links of the note", timeout=60)
    except AssertionError:
        pass  # reported as counted
    wait_quiet(w)


def type_round(w, root, name, keys, letter, got):
    """One round of typing into the open note: the keys' times, the page
    thread's CPU per key and the time until the text was on disk go into `got`."""
    w.type_at_end(Keys.ENTER)
    w.d.execute_script(PROBE)
    pid = page_pid()
    cpu0 = cpu_ms(pid, pid)
    type_keys(keys, key=letter.encode())
    last_key = time.time()
    got["cpu"].append((cpu_ms(pid, pid) - cpu0) / keys)
    got["saved"].append(saved_after(os.path.join(root, name), letter * keys, last_key, 300))
    w.wait(lambda: w.d.execute_script("return window.__keys.length >= arguments[0] && "
                                      "window.__keys.every((k) => k.frame !== undefined && k.handled !== undefined)", keys),
           "every key handled", timeout=300)
    for k in w.d.execute_script("return window.__keys"):
        got["handled"].append(k["handled"])
        got["frame"].append(k["frame"])


def open_and_type_at_once(w, root, name, size, keys, letter, got, after=1.0):
    """The note opened, and keys typed `after` seconds after it shows in the
    editor, whatever the open has set going (the preview, the panels, the
    versions): how late each key reaches the screen then."""
    w.open_file(name)
    w.wait(lambda: w.d.execute_script("return document.querySelector('.document .editor')?.cmView.state.doc.length ?? 0") > size * 0.9,
           "the note in the editor", timeout=300)
    shown = time.time()
    # The caret at the end, as a person clicks there to go on writing.
    w.d.execute_script("const v = document.querySelector('.document .editor').cmView;"
                       " v.focus(); v.dispatch({selection: {anchor: v.state.doc.length}, scrollIntoView: true});")
    w.d.execute_script(PROBE)
    time.sleep(max(0.0, after - (time.time() - shown)))
    sent = type_keys(keys, key=letter.encode())
    w.wait(lambda: w.d.execute_script("return window.__keys.length >= arguments[0] && "
                                      "window.__keys.every((k) => k.frame !== undefined && k.handled !== undefined)", keys),
           "every key handled", timeout=300)
    # From the key sent to its frame, by the clock the window and this
    # program share: a page too busy to take the key makes it late before
    # its event even begins, which the page's own times do not see.
    for k, at in zip(w.d.execute_script("return window.__keys"), sent):
        got["handled"].append(k["seen"] - at)
        got["frame"].append(k["shown"] - at)
    wait_quiet(w)


def report_at_once(name, size, got, base):
    print(f"{name:14} {size / 1e6:5.2f} MB  {len(got['frame'])} keys typed 1 s after the note showed", flush=True)
    print(f"  on screen {summary(got['frame'])} ms from the key sent to its frame")
    print(f"  taken     {summary(got['handled'])} ms from the key sent to its event in the page")
    if base:
        med, p95, _ = percentiles(got["frame"])
        print(f"  on screen against the 1 kB note: median {med / base[0]:4.2f}x  p95 {p95 / base[1]:4.2f}x", flush=True)
    return percentiles(got["frame"])[:2]


def page_figures(w, got):
    """What the page shows and holds with the note open, after its last round."""
    got["panels"] = panel_counts(w)
    got["work"] = w.d.execute_async_script(WORK, 30)
    got["rss"] = page_rss_kib()


def report_note(name, size, got, base):
    print(f"{name:14} {size / 1e6:5.2f} MB  {len(got['handled'])} keys in {len(got['cpu'])} rounds, with the preview", flush=True)
    print(f"  handled   {summary(got['handled'])} ms")
    if base:
        med, p95, _ = percentiles(got["handled"])
        print(f"  handled against the 1 kB note: median {med / base[0]:4.2f}x  p95 {p95 / base[1]:4.2f}x")
    print(f"  to frame  {summary(got['frame'])} ms")
    print(f"  CPU       {statistics.median(got['cpu']):6.1f} ms a key on the page's thread (median of the rounds)")
    saved = [s for s in got["saved"] if s is not None]
    lost = len(got["saved"]) - len(saved)
    print("  saved     " + (f"{statistics.median(saved):5.2f} s after the last key (largest {max(saved):5.2f} s)" if saved else "never")
          + (f"; {lost} rounds not within 300 s" if lost else ""))
    if "work" in got:
        toc, links = got["panels"]
        print(f"  outline   {toc} headings, links panel {links} links")
        print(f"  work      {summary(got['work'])} ms")
        print(f"  page process {got['rss'] / 1024:6.0f} MiB", flush=True)
    return percentiles(got["handled"])[:2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velna")
    ap.add_argument("velna_cli")
    ap.add_argument("--busy", action="store_true")
    ap.add_argument("--keys", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--notes", type=int, default=3000)
    ap.add_argument("--only-at-once", action="store_true",
                    help="only the keys typed 1 s after each note shows, not those after it has settled")
    a = ap.parse_args()
    pj.VELNA, pj.VELNA_CLI = a.velna, a.velna_cli
    pj.SHOTS = os.environ.get("TMPDIR", "/tmp")
    h = pj.Home()
    spinners = []
    try:
        root = make_bench_vault(h, a.notes)
        notes = vault_notes(root)
        files = {"Small note.md": small_note()}
        for i, (name, size) in enumerate(SIZES[1:]):
            files[name] = big_note(notes, size, i)
        for name, text in files.items():
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        print(f"project: {len(notes)} notes; load: {os.getloadavg()[0]:.1f} on {len(os.sched_getaffinity(0))} cores"
              f"{', a busy loop on every core' if a.busy else ''}", flush=True)
        h.save_prefs(dict(pj.QUIET, auto_save=True, show_formatting=True, show_whats_new=False))
        w = pj.Window(h)
        try:
            pj.open_by_path(w, root)
            w.find('.workspace[data-settled="true"]', timeout=600)
            pj.show_panels(w, ["toc", "links", "history"])
            # A round on the short note first, not counted: the project's
            # opening jobs (text cache, search by meaning) and the page's
            # first compiles settle, so the 1 kB figure that the long notes
            # are held against is a fair one.
            w.open_file("Small note.md")
            w.type_at_end(Keys.ENTER)
            type_keys(a.keys, key=b"y")
            time.sleep(5)
            if a.busy:
                spinners = busy_loops()
            got = {name: {"handled": [], "frame": [], "cpu": [], "saved": []} for name, _ in SIZES}
            # Another letter each round: the save of a round is told by its own keys.
            letters = "xqzjkv"
            stopped = None
            # Keys typed right after each open, the notes taking turns; a
            # note opened from another, so its open starts from nothing.
            at_once = {name: {"handled": [], "frame": []} for name, _ in SIZES}
            for r in range(a.rounds):
                for name, _ in SIZES:
                    try:
                        open_and_type_at_once(w, root, name, len(files[name]), min(a.keys, 20), letters[r % len(letters)], at_once[name])
                    except Exception as e:
                        stopped = f"{name}, right after the open: {str(e).splitlines()[0][:200]}"
                        break
                if stopped:
                    break
            base = None
            for name, _ in SIZES:
                if not at_once[name]["frame"]:
                    break
                figures = report_at_once(name, len(files[name]), at_once[name], base)
                base = base or figures
            for r in range(0 if a.only_at_once or stopped else a.rounds):
                for name, _ in SIZES:
                    try:
                        open_and_settle(w, name, len(files[name]))
                        type_round(w, root, name, a.keys, letters[r % len(letters)], got[name])
                        if r == a.rounds - 1:
                            page_figures(w, got[name])
                    except Exception as e:  # a page that stopped answering ends the run with what it has
                        stopped = f"{name}: {str(e).splitlines()[0][:200]}"
                        break
                if stopped:
                    break
            base = None
            for name, _ in SIZES:
                if not got[name]["handled"]:
                    break
                figures = report_note(name, len(files[name]), got[name], base)
                base = base or figures
            if stopped:
                print(f"stopped: {stopped}", flush=True)
        finally:
            for p in spinners:
                p.kill()
            w.quit()
    finally:
        for p in spinners:
            p.kill()
        h.cleanup()


if __name__ == "__main__":
    main()
