#!/usr/bin/env python3
"""How fast the review of a large proposal lists its files and brings one up:
the real window under WebDriver (run it as the page journeys run, under a
display of its own) on a project of N notes and a proposal that edits,
creates, moves and deletes N files the connector's way.

    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bench/review_list_latency.py build/velna build/velna-cli \
        [--busy] [--files N] [--jumps N]

It takes, in milliseconds: "list" from the click on Review to the moment the
file list holds a row for every file and a frame was painted after it (aim:
1000 at 200 files); "jump", once every file is read, from a click on a row of
the list to the frame painted with that file brought up and focused (aim:
100). It prints the
median, 95th percentile and largest of each.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import page_journeys as pj  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from typing_latency import busy_loops, summary  # noqa: E402

# Times the list from the click on Review: rows are counted each frame.
LIST_PROBE = """
const [button, n, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const t0 = performance.now();
const look = () => {
  if (document.querySelectorAll('.review-list-row').length >= n) {
    requestAnimationFrame(() => done(performance.now() - t0));
  } else requestAnimationFrame(look);
};
button.click();
requestAnimationFrame(look);
"""

# Times one jump: the click, the file brought up with the focus, the next frame.
JUMP_PROBE = """
const [i, done] = [arguments[0], arguments[arguments.length - 1]];
const row = document.querySelector(`.review-list-row[data-index="${i}"] .review-list-jump`);
const t0 = performance.now();
row.click();
const look = () => {
  const target = document.querySelector(`.review-file[data-index="${i}"]`);
  if (document.activeElement === target) requestAnimationFrame(() => done(performance.now() - t0));
  else requestAnimationFrame(look);
};
look();
"""


def big_proposal(root, n):
    changes = []
    for i in range(n):
        path = f"notes/n{i}.md"
        old = f"# Note {i}\n\n" + "".join(f"Line {k} of note {i}.\n" for k in range(30))
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(old)
        kind = ("edit", "edit", "edit", "create", "move", "delete")[i % 6]
        c = {"file_path": path, "new_path": None, "operation": kind, "description": f"change {i}",
             "new_content": None, "old_content": old}
        if kind == "edit":
            c["new_content"] = old.replace("Line 3 ", "Line three ").replace("Line 20 ", "Line twenty ") + "A new last line.\n"
        elif kind == "create":
            c.update(file_path=f"new/c{i}.md", new_content=f"# New {i}\n\nFresh.\n", old_content=None)
        elif kind == "move":
            c["new_path"] = f"moved/n{i}.md"
        changes.append(c)
    p = pj.proposal("p-big", "A large proposal", "x.md", None, None)
    p["changes"] = changes
    pj.write_proposal(root, p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velna")
    ap.add_argument("velna_cli")
    ap.add_argument("--busy", action="store_true")
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--jumps", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    pj.VELNA, pj.VELNA_CLI = a.velna, a.velna_cli
    pj.SHOTS = os.environ.get("TMPDIR", "/tmp")
    h = pj.Home()
    spinners = []
    try:
        root = h.project("Big review", {"notes/.keep": ""})
        h.save_prefs(dict(pj.QUIET, show_whats_new=False))
        w = pj.Window(h)
        try:
            pj.open_by_path(w, root)
            w.find('.workspace[data-settled="true"]', timeout=600)
            big_proposal(root, a.files)
            if a.busy:
                spinners = busy_loops()
            print(f"proposal: {a.files} files; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
                  f"{', a busy loop on every core' if a.busy else ''}", flush=True)
            w.d.set_script_timeout(120)
            lists, jumps = [], []
            for _ in range(a.rounds):
                review = w.wait(lambda: next(e for e in w.d.find_elements(By.CSS_SELECTOR, '.proposal[data-id="p-big"] button')
                                             if e.text.strip() == "Review" and e.is_enabled()), "the Review button")
                lists.append(w.d.execute_async_script(LIST_PROBE, review, a.files))
                # Jumps once every file is read and its line counts are in the list.
                w.wait(lambda: w.d.execute_script("return document.querySelectorAll('.review-list-row .line-counts .add').length")
                       >= a.files, "every file read", timeout=300)
                for k in range(a.jumps):
                    jumps.append(w.d.execute_async_script(JUMP_PROBE, (k * 37) % a.files))
                w.click_text(".review-header button", "Close")
                w.gone(".review")
            print(f"  list  {summary(lists)} ms over {len(lists)} openings")
            print(f"  jump  {summary(jumps)} ms over {len(jumps)} jumps", flush=True)
        finally:
            w.quit()
    finally:
        for s in spinners:
            s.kill()
        h.cleanup()


if __name__ == "__main__":
    main()
