# ctest-groups: page_process:480
"""The window outlives its page's web process: killed or crashed alone, the
web process is started again by the window, and the page comes back with the
project, both sides, every tab and each note's unsaved text, saying once what
happened; nothing is written into a note unasked."""
import os
import signal
import socket
import subprocess
import time

from page_journeys import *  # noqa: F401,F403
import page_journeys as pj
from journeys_drafts import SIDES, TYPED_IN, descendants, open_three_tabs_on_each_side, show_tab, type_in
from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options


def web_processes(w):
    pids = [p for a in w.app_pids() for p in descendants(a)]
    return [p for p in pids if "WebKitWebProcess" in (pj.program(p) or "")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reattached:
    """A WebDriver session on a window that is already running: WebKit ends
    the session that drove the page when the page's process ends, so a new
    driver is pointed at the window's own automation server."""

    def __init__(self, app_pid):
        with open(f"/proc/{app_pid}/environ", "rb") as f:
            env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        self.port = free_port()
        self.driver = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={self.port}",
                                        "--target=" + env[b"WEBKIT_INSPECTOR_SERVER"].decode()],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        options = Options()
        options.set_capability("browserName", "Velna")
        deadline = time.time() + pj.WAIT
        while True:
            try:
                self.d = webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port}", options=options)
                break
            except Exception:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        # The harness's steps, on this session.
        self.w = Window.__new__(Window)
        self.w.d = self.d

    def quit(self):
        try:
            self.d.quit()
        except Exception:
            pass
        self.driver.kill()
        self.driver.wait()


def journey_page_process_ends_alone(h):
    """Auto-save off, 3 tabs on each of 2 sides, unsaved text typed in 4
    notes; 2 s after the last key the web process alone is killed (then, in
    a second round, ends by an abort, as a crash does): the window stays, its
    page comes back with both sides, every tab and each text, one notice says
    what happened, and the notes on disk are as they were. A save from a tab
    brought back writes the note."""
    texts_at_start = {n: f"# {n[0].upper()}\n\nFirst line of {n}.\n" for n in sum(SIDES.values(), [])}
    root = h.project("Drafts", texts_at_start)
    # Not reopened at a start: after the page alone ends, it comes back anyway.
    h.save_prefs(dict(QUIET, auto_reopen_last_project=False))
    w = Window(h)
    again = None
    try:
        open_three_tabs_on_each_side(w, root)
        app = w.app_pids()
        assert len(app) == 1, app
        page = w
        typed = {}
        for round_, sig in enumerate((signal.SIGKILL, signal.SIGABRT)):
            for pane, n in TYPED_IN:
                show_tab(page, pane, n)
                more = f"Typed in {n}, round {round_}."
                type_in(page, pane, more)
                typed[n] = typed.get(n, texts_at_start[n]) + more
                page.wait(lambda: pane_editor(page, pane, "return v.state.doc.toString()") == typed[n], f"{n}'s text typed")
            # 2 s after the last key: the drafts are written by then.
            time.sleep(2)
            web = web_processes(w)
            assert len(web) == 1, web
            os.kill(web[0], sig)
            w.wait(lambda: pj.zombie(web[0]), "the web process to end")
            # A new web process comes for the page; the window never went.
            w.wait(lambda: [p for p in web_processes(w) if p != web[0]], "a new web process for the page")
            assert not pj.zombie(app[0]), "the window ended with its web process"
            if again:
                again.quit()
            again = Reattached(app[0])
            page = again.w
            page.wait(lambda: page.d.execute_script("return document.querySelector('.app')?.dataset.phase") == "ready",
                      "the page started again")
            page.wait(lambda: len(page.d.find_elements(By.CSS_SELECTOR, ".pane")) == 2, "the two sides back")
            for pane, names in SIDES.items():
                page.wait(lambda: [t[0] for t in tab_list(page, pane)] == names,
                          f"side {pane}'s tabs back: " + repr(tab_list(page, pane)))
            for pane, n in TYPED_IN:
                show_tab(page, pane, n)
                page.wait(lambda: pane_editor(page, pane, "return v.state.doc.toString()") == typed[n],
                          f"{n}'s text back in its tab (round {round_})")
                assert [t[2] for t in tab_list(page, pane) if t[0] == n] == [True], tab_list(page, pane)
            page.wait(lambda: [t for t in page.notices() if "started it again" in t], "the notice of the page's end")
            said = [t for t in page.notices() if "started it again" in t]
            assert len(said) == 1 and "stopped unexpectedly" in said[0], said
            for n, text in texts_at_start.items():
                assert read(os.path.join(root, n)) == text, f"{n} written unasked: {read(os.path.join(root, n))!r}"
        # The page brought back works with the back end: a save writes the note.
        show_tab(page, 1, "e.md")
        page.find('.pane[data-pane="1"] .cm-content').click()
        page.save()
        page.wait(lambda: read(os.path.join(root, "e.md")) == typed["e.md"], "e.md saved")
        page.wait(lambda: draft_of(h, root, "e.md") is None, "e.md's draft gone once saved")
        # A kill of the window now keeps the rest as drafts, as ever.
        os.kill(app[0], signal.SIGTERM)
        w.wait(lambda: pj.zombie(app[0]), "velna to end at its signal")
        assert draft_of(h, root, "a.md")["text"] == typed["a.md"]
    finally:
        if again:
            again.quit()
        w.quit()


GROUPS = {"page_process": [journey_page_process_ends_alone]}
