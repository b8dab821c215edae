#!/usr/bin/env python3
"""What a keystroke costs in the editor, by the size of the note: the real
window under WebDriver (run it as the page journeys run, under xvfb-run),
notes of about 1 kB, 67 kB, 2 MB and 5 MB, keys typed one every 50 ms through
the X server's test extension.

    xvfb-run -a -s "-screen 0 1600x1000x24" bench/typing_latency.py build/velna build/velna-cli [KEYS]

For each note it prints, in milliseconds, the median, 95th percentile and
largest of:
  handled   from the key's event to the moment the page is free again
            (the editor's update and everything it set off at once);
  to frame  from the key's event to the next frame;
  work      the page's own work for a key, timed within the page: a character
            added, what the page does at once in reply, the editor's layout
            (on a busy machine the two above mostly measure the wait for a core);
then how long the preview took to follow after typing stopped, and the
resident memory of the page's process afterwards.
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import page_journeys as pj  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SIZES = [("small.md", 1_000), ("medium.md", 67_000), ("large.md", 2_000_000), ("huge.md", 5_000_000)]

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
  setTimeout(() => { k.handled = performance.now() - t0; }, 0);
  requestAnimationFrame(() => { k.frame = performance.now() - t0; });
}, true) || true;
"""


def note(size):
    lines, n, i = ["---", "title: A note", "tags: [bench]", "---", "# A note", ""], 0, 0
    while n < size:
        line = f"Line {i} of the note, with a [[link {i % 50}]] and *some* words to render." if i % 40 else f"\n## Part {i}\n"
        lines.append(line)
        n += len(line) + 1
        i += 1
    return "\n".join(lines) + "\n"


def page_rss_kib():
    """Resident memory of the web process that renders this window's page (the
    largest web process whose parent is our velna; others may run on the machine)."""
    ours = os.path.realpath(pj.VELNA)

    def field(pid, name):
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split()[1]
        return None
    best = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "WebKitWebProces":
                    continue
            if os.path.realpath(f"/proc/{field(pid, 'PPid')}/exe") != ours:
                continue
            best = max(best, int(field(pid, "VmRSS") or 0))
        except OSError:
            pass
    return best


def type_keys(n, every=0.05):
    """n keys "x" typed as a fast typist types them, one every 50 ms, made by the
    X server's test extension as a keyboard makes them (no WebDriver command,
    whose own scripts in the page would be counted as the key's work)."""
    import ctypes
    x11, xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XStringToKeysym.restype = ctypes.c_ulong
    display = ctypes.c_void_p(x11.XOpenDisplay(None))
    try:
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(b"x"))
        for _ in range(n):
            xtst.XTestFakeKeyEvent(display, code, 1, 0)
            xtst.XTestFakeKeyEvent(display, code, 0, 0)
            x11.XFlush(display)
            time.sleep(every)
    finally:
        x11.XCloseDisplay(display)


def summary(values):
    values = sorted(values)
    p95 = values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]
    return f"median {statistics.median(values):6.1f}  p95 {p95:6.1f}  max {values[-1]:6.1f}"


def main():
    pj.VELNA, pj.VELNA_CLI = sys.argv[1], sys.argv[2]
    pj.SHOTS = os.environ.get("TMPDIR", "/tmp")
    keys = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    h = pj.Home()
    try:
        root = h.project("Bench", {name: note(size) for name, size in SIZES})
        h.save_prefs(dict(pj.QUIET, auto_save=False))
        w = pj.Window(h)
        try:
            pj.open_by_path(w, root)
            for name, size in SIZES:
                w.open_file(name)
                w.wait(lambda: w.d.execute_script("return document.querySelector('.document .editor').cmView.state.doc.length") > size * 0.9,
                       "the note in the editor", timeout=120)
                w.wait(lambda: w.d.execute_script("const p = document.querySelector('.preview');"
                                                  "return p && p.getAttribute('aria-busy') !== 'true' && p.querySelector('.md-blocks').children.length > 0"),
                       "the first preview", timeout=300)
                w.type_at_end(Keys.ENTER)
                for mode in ("with preview", "source only"):
                    if mode == "source only":
                        w.click_text(".doc-header button", "Source only")
                        w.gone(".preview")
                        w.find(".editor .cm-content").click()
                        w.type_at_end(Keys.ENTER)
                    w.d.execute_script(PROBE)
                    type_keys(keys)
                    started = time.time()
                    w.wait(lambda: w.d.execute_script("return window.__keys.length >= arguments[0] && "
                                                      "window.__keys.every((k) => k.frame !== undefined && k.handled !== undefined)", keys),
                           "every key handled", timeout=120)
                    got = w.d.execute_script("return window.__keys")
                    print(f"{name:10} {size / 1e6:5.2f} MB  {len(got)} keys, {mode}")
                    print(f"  handled   {summary([k['handled'] for k in got])} ms")
                    print(f"  to frame  {summary([k['frame'] for k in got])} ms")
                    work = w.d.execute_async_script(WORK, keys)
                    print(f"  work      {summary(work)} ms")
                    if mode == "with preview":
                        w.wait(lambda: w.d.execute_script(
                            "return document.querySelector('.preview').getAttribute('aria-busy') !== 'true' && "
                            "(document.querySelector('.preview .md-blocks').lastElementChild?.textContent ?? '').includes('xxxx')"),
                            "the preview following", timeout=300)
                        print(f"  preview followed within {time.time() - started:5.2f} s")
                print(f"  page process {page_rss_kib() / 1024:6.0f} MiB", flush=True)
                w.click_text(".doc-header button", "Show preview")
                w.save()
                w.gone(".doc-title .dirty")
        finally:
            w.quit()
    finally:
        h.cleanup()


if __name__ == "__main__":
    main()
