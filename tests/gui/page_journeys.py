"""Journeys of a person through the page, in the real velna window driven by
WebKitWebDriver: real temp projects, a temp home folder, files checked on
disk. Each journey saves a screenshot into the screenshot folder.

    page_journeys.py VELNA VELNA_CLI SCREENSHOT_DIR [GROUP | JOURNEY]...

The journeys named vault_... run on the help vault; GROUPS lists the groups.
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.remote.remote_connection import RemoteConnection

VELNA = VELNA_CLI = SHOTS = None  # set by main(), or by a program that imports the harness
# Journeys of one area live in journeys_AREA.py beside this file and import the
# harness by this name; run as a program, this module is that harness, not a
# second copy whose VELNA was never set.
sys.modules.setdefault("page_journeys", sys.modules[__name__])
# Seconds a step may take before it counts as failed: a bound for a machine
# far busier than it should be, never a pause (every wait ends as the state comes).
WAIT = 60
VAULT_TEMPLATE = None  # the help vault, made on first use
# A WebDriver command that gets no answer fails the journey instead of hanging the run.
RemoteConnection.set_timeout(120)


class Skip(Exception):
    pass


class Home:
    """A temp home folder and the projects of one journey."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velna-journey-")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        # No update check over the network (the test machine has none), and
        # a person who has had the walkthrough (its own journey starts afresh).
        self.save_prefs({"auto_check_updates": False, "onboarding_walkthrough_completed": True, "onboarding_banner_dismissed": True})

    def project(self, name, files):
        root = os.path.join(self.dir, name)
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        os.makedirs(root, exist_ok=True)
        return root

    def vault(self):
        """A copy of the help vault (made once per run) as this journey's project."""
        global VAULT_TEMPLATE
        if VAULT_TEMPLATE is None:
            VAULT_TEMPLATE = tempfile.mkdtemp(prefix="velna-vault-")
            subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_vault.py"),
                            os.path.join(VAULT_TEMPLATE, "Help vault")], check=True, timeout=600)
        root = os.path.join(self.dir, "Help vault")
        shutil.copytree(os.path.join(VAULT_TEMPLATE, "Help vault"), root)
        return root

    def cli(self, *args, env_extra=None):
        env = dict(os.environ, HOME=self.home, **(env_extra or {}))
        r = subprocess.run([VELNA_CLI, *args], env=env, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"velna-cli {' '.join(args)}: {r.stderr.strip()}")
        return json.loads(r.stdout) if r.stdout.strip() else None

    def save_prefs(self, update):
        """Changes some preferences and keeps the rest: the stored ones are
        read first in the same session (a one-shot save_preferences of
        velna-cli starts from the defaults, not from the stored file)."""
        env = dict(os.environ, HOME=self.home)
        lines = [{"command": "get_preferences"}, {"command": "save_preferences", "args": {"preferences": update}}]
        r = subprocess.run([VELNA_CLI, "--script"], input="".join(json.dumps(l) + "\n" for l in lines),
                           env=env, capture_output=True, text=True, timeout=60)
        replies = [json.loads(l) for l in r.stdout.splitlines() if l.startswith("{")]
        replies = [x for x in replies if "event" not in x]
        assert len(replies) == 2 and all("ok" in x for x in replies), r.stdout + r.stderr

    def has_command(self, name):
        env = dict(os.environ, HOME=self.home)
        out = subprocess.run([VELNA_CLI, "--list"], env=env, capture_output=True, text=True).stdout.split()
        return name in out

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def read_again_if_replaced(read):
    """Reads a list of elements one by one; the page may replace one before
    it is read (a list re-rendered as it settles), and the list is then read
    again."""
    for attempt in range(3):
        try:
            return read()
        except StaleElementReferenceException:
            if attempt == 2:
                raise
            time.sleep(0.2)


class Window:
    """One start of velna with a WebDriver session on its web view."""

    def __init__(self, home, env=None, first_start=None, args=()):
        """`first_start`, when given, is called with the window at the terms
        screen and again at the what's-new dialog, before each is closed;
        `args` go on velna's command line (a link handed to it at start)."""
        # A first start shows what's new once; a person reads it and closes it.
        prefs = home.cli("get_preferences")
        whats_new_due = prefs.get("show_whats_new", True) and \
            prefs.get("whats_new_last_seen_version") != home.cli("get_app_version") and home.has_command("get_whats_new")
        os.environ["HOME"] = home.home
        os.environ["XDG_DATA_HOME"] = os.path.join(home.dir, "data")
        os.environ["XDG_CONFIG_HOME"] = os.path.join(home.dir, "config")
        for name in ("VELNA_RESOURCE_DIR",):
            os.environ.pop(name, None)
        os.environ.update(env or {})
        options = Options()
        options.binary_location = VELNA
        options.add_argument("--automation")
        for a in args:
            options.add_argument(a)
        options.set_capability("browserName", "Velna")
        watch = StartWatch()
        try:
            # One kept-alive connection to the driver: a connection per
            # command, as without, leaves each one open in the driver once
            # closed here, and at a login's 1,024 open files a long journey
            # ran it out of descriptors and its next command never answered.
            self.d = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options,
                                         service_log_path=os.path.join(home.dir, "driver.log"), keep_alive=True)
        except Exception:
            if watch.ended:
                raise AssertionError(f"velna {watch.ended} ended before its WebDriver session began (its output is in the driver log)")
            if watch.app and not zombie(watch.app):
                print(f"velna {watch.app} is running but its session never began; where its threads are:\n" + stacks(watch.app))
            raise
        finally:
            watch.done.set()
        self.d.set_window_size(1280, 800)
        self.wait(lambda: self.d.execute_script("return document.querySelector('.app')?.dataset.phase") in ("ready", "terms"),
                  "the page to start", timeout=120)
        if self.d.execute_script("return document.querySelector('.app').dataset.phase") == "terms":
            if first_start:
                first_start(self, "terms")
            self.click_text("button", "I accept")
        self.wait(lambda: self.d.execute_script("return document.querySelector('.app').dataset.phase") == "ready")
        if whats_new_due:
            self.wait(lambda: self.d.execute_script("return document.getElementById('dialog-title')?.textContent ?? ''")
                      .startswith("What's new in Velna"), "the what's-new dialog")
            if first_start:
                first_start(self, "whats-new")
            self.click_text(".modal button", "Close")
            self.gone(".modal")

    def quit(self):
        if sys.exc_info()[0] is not None:
            try:
                self.shot("failed-" + str(int(time.time())))
                print("page text:", self.d.execute_script("return document.body.innerText")[:1500])
            except WebDriverException:
                pass
        pids = self.app_pids()
        try:
            self.d.quit()
        except WebDriverException:
            pass
        # The next window of the run registers the same application on the
        # session bus: while this one is still ending, the next would hand its
        # start to it and quit, and its WebDriver session would never come.
        deadline = time.time() + 60
        while time.time() < deadline and any(os.path.exists(f"/proc/{p}") and not zombie(p) for p in pids):
            time.sleep(0.1)
        for p in pids:
            if os.path.exists(f"/proc/{p}") and not zombie(p):
                print(f"velna {p} still running 60 s after its session ended; killed", flush=True)
                os.kill(p, 9)

    def app_pids(self):
        """The velna processes this session's driver started."""
        return [p for p in children(self.d.service.process.pid) if program(p) == os.path.realpath(VELNA)]

    def close_and_wait(self, timeout=60):
        """Closes the window as the window manager's close does, and waits until
        velna has ended by itself (quitting the driver would end it at once)."""
        self.end_and_wait(lambda pids: self.d.close(), timeout)

    def end_and_wait(self, end, timeout=60):
        """Calls `end` with the velna processes under the driver and waits
        until they have ended by themselves."""
        pids = self.app_pids()
        assert pids, "no velna process under the driver"
        end(pids)
        self.wait(lambda: not any(os.path.exists(f"/proc/{p}") and not zombie(p) for p in pids), "velna to end by itself", timeout)

    def wait(self, condition, what="condition", timeout=WAIT):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                value = condition()
                if value:
                    return value
            except WebDriverException as e:
                last = e
            except StopIteration:
                pass  # next() over elements not there yet
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}" + (f" ({last.msg})" if last else ""))

    def find(self, css, timeout=WAIT):
        return self.wait(lambda: next(iter(e for e in self.d.find_elements(By.CSS_SELECTOR, css) if e.is_displayed()), None),
                         f"element {css}", timeout)

    def gone(self, css):
        self.wait(lambda: not any(e.is_displayed() for e in self.d.find_elements(By.CSS_SELECTOR, css)), f"{css} to go")

    def click_text(self, css, text):
        def hit():
            for e in self.d.find_elements(By.CSS_SELECTOR, css):
                if e.is_displayed() and e.text.strip() == text:
                    return e
        el = self.wait(hit, f"{css} “{text}”")
        el.click()
        return el

    def press(self, container, text):
        """Clicks the button named `text` inside `container` once a person
        could: shown and enabled. A click on a button that is still disabled
        (a review whose proposal is still being read) does nothing at all."""
        def ready():
            for e in container.find_elements(By.XPATH, f".//button[normalize-space()='{text}']"):
                if e.is_displayed() and e.is_enabled():
                    return e
        el = self.wait(ready, f"the button “{text}” enabled")
        el.click()
        return el

    def tree_row(self, path):
        return self.find(f'.tree-row[data-path="{path}"]')

    def open_file(self, path):
        """Opens a file by its row. Rows move while the tree is still
        filling (a new project's onboarding documents come in after its
        first listing), so the row is clicked once it has stood still, and
        once more if the click met the row that took its place."""
        for attempt in range(3):
            self.click_when_still(lambda: self.tree_row(path))
            try:
                self.wait(lambda: self.title().startswith(path), f"{path} open", timeout=10 if attempt < 2 else WAIT)
                return
            except AssertionError:
                if attempt == 2:
                    raise

    def click_when_still(self, find):
        """Clicks an element once it has kept its place for a moment."""
        def still():
            el = find()
            a = el.rect
            time.sleep(0.15)
            return el if el.rect == a else None
        self.wait(still, "an element to stand still").click()

    def type_at_end(self, *keys):
        """Types into the editor after its last character. The editor of the
        document shown before may still be on the page for a moment after
        the title changed; a replaced editor is looked up again."""
        for attempt in range(3):
            try:
                content = self.find(".editor .cm-content")
                content.click()
                ActionChains(self.d).key_down(Keys.CONTROL).send_keys(Keys.END).key_up(Keys.CONTROL).perform()
                content.send_keys(*keys)
                return
            except StaleElementReferenceException:
                if attempt == 2:
                    raise
                time.sleep(0.3)

    def click_in_view(self, css):
        """Scrolls a pane to the element, as a person would, and clicks it."""
        el = self.find(css)
        self.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", el)
        el.click()

    def save(self):
        ActionChains(self.d).key_down(Keys.CONTROL).send_keys("s").key_up(Keys.CONTROL).perform()

    def dialog_input(self, value):
        """Types into the dialog's field once it has the focus, as a person
        sees the caret there first, then confirms with Enter and waits for
        that dialog to close."""
        field = self.find(".modal input[type=text]")
        self.wait(lambda: self.d.execute_script("return document.activeElement === arguments[0]", field), "focus in the dialog's field")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(value)
        self.wait(lambda: field.get_attribute("value") == value, f"“{value}” in the dialog's field")
        title = self.d.execute_script("return document.getElementById('dialog-title').textContent")
        field.send_keys(Keys.ENTER)
        # This dialog closes; the next may open at once (a rename's offer to update links).
        self.wait(lambda: self.d.execute_script(
            "return document.getElementById('dialog-title')?.textContent !== arguments[0]", title), f"the dialog “{title}” to close")

    def title(self):
        """The open document's title line (its text is clipped, so read the content)."""
        return self.d.execute_script("return document.querySelector('.doc-title')?.textContent ?? ''")

    def editor_text(self):
        return self.d.execute_script("return document.querySelector('.editor').cmView.state.doc.toString()")

    def editor_line(self):
        return self.d.execute_script(
            "const v = document.querySelector('.editor').cmView; return v.state.doc.lineAt(v.state.selection.main.head).number")

    def resize(self, width, height):
        """Sets the window's size and waits until the page has it and has painted."""
        self.d.set_window_size(width, height)
        self.wait(lambda: self.d.get_window_size()["width"] == width, f"the window {width} wide")
        self.d.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")

    def notices(self):
        return read_again_if_replaced(lambda: [e.text for e in self.d.find_elements(By.CSS_SELECTOR, ".notice")])

    def shot(self, name):
        """Keeps a picture of the window. On a busy machine the web process can
        miss the driver's snapshot request while it paints; the picture is
        asked for again before that counts as a failure."""
        for attempt in range(3):
            try:
                self.d.save_screenshot(os.path.join(SHOTS, f"journey-{name}.png"))
                return
            except WebDriverException:
                if attempt == 2:
                    raise
                time.sleep(1)


class StartWatch:
    """Watches one window's start from the side: a velna that ends before
    the driver's session with it has begun leaves the driver waiting for that
    session for good, so the driver is ended at once and the start fails with
    the reason instead of a time-out."""

    def __init__(self):
        self.ended = self.app = None
        self.done = threading.Event()
        self.before = set(children(os.getpid()))
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        driver = app = None
        while not self.done.wait(0.05):
            if driver is None:
                driver = next((p for p in children(os.getpid()) if p not in self.before and
                               program(p) == os.path.realpath("/usr/bin/WebKitWebDriver")), None)
            elif app is None:
                app = self.app = next((p for p in children(driver) if program(p) == os.path.realpath(VELNA)), None)
            elif zombie(app):
                self.ended = app
                try:
                    os.kill(driver, signal.SIGTERM)
                except OSError:
                    pass
                return


def children(pid):
    """The processes whose parent is pid (each of its threads lists its own)."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def stacks(pid):
    """The stacks of a process's threads, for a window whose start never answered."""
    if not shutil.which("gdb"):
        return "(no gdb to show them)"
    try:
        r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"],
                           capture_output=True, text=True, timeout=120)
        return r.stdout[-8000:]
    except subprocess.TimeoutExpired:
        return "(gdb did not answer)"


def program(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def open_by_path(w, root):
    field = w.find("#project-path")
    field.send_keys(root)
    field.send_keys(Keys.ENTER)
    w.find(".workspace")


# ---- journeys

def journey_open_and_reopen(h):
    root = h.project("Field Notes", {"notes.md": "# Notes\n\nFirst line.\n", "drafts/idea.md": "# Idea\n"})
    w = Window(h)
    try:
        open_by_path(w, root)
        w.tree_row("notes.md")
        assert w.find(".project-name").text == "Field Notes"
        w.open_file("notes.md")
        w.wait(lambda: "First line." in w.editor_text(), "the text in the editor")
    finally:
        w.quit()

    # Next start: the start screen lists the project first; one click opens it.
    w = Window(h)
    try:
        first = w.find(".recent li .recent-open")
        assert "Field Notes" in first.text, first.text
        first.click()
        w.tree_row("drafts")
        # Ask for the last project to reopen by itself from now on.
        w.click_text(".status-line button", "Settings")
        label = w.wait(lambda: next(e for e in w.d.find_elements(By.CSS_SELECTOR, ".settings label.check")
                                    if "Reopen the last project" in e.text), "reopen setting")
        label.find_element(By.TAG_NAME, "input").click()
        w.shot("settings")
        w.click_text(".modal button", "Done")
    finally:
        w.quit()
    assert h.cli("get_preferences")["auto_reopen_last_project"] is True

    w = Window(h)
    try:
        w.find(".workspace")
        assert w.find(".project-name").text == "Field Notes"
        w.tree_row("notes.md")
        w.shot("open-and-reopen")
    finally:
        w.quit()


def journey_first_start_texts(h):
    """The terms and what's new read as documents: rendered Markdown, one title."""
    seen = []

    def check(w, screen):
        if screen == "terms":
            text = w.find(".terms-text").text
            assert w.d.find_elements(By.CSS_SELECTOR, ".terms-text h1"), "the terms' headings are not rendered"
            assert "**" not in text and not any(l.startswith("# ") for l in text.split("\n")), text[:300]
            w.shot("first-start-terms")
        else:
            title = w.d.execute_script("return document.getElementById('dialog-title').textContent")
            body = w.find(".modal .dialog-text").text
            assert title not in body, f"the title {title!r} shown twice"
            w.shot("first-start-whats-new")
        seen.append(screen)
    w = Window(h, first_start=check)
    try:
        assert seen[0] == "terms", seen
        if h.has_command("get_whats_new"):
            assert seen == ["terms", "whats-new"], seen
        # Without the connector's extension file in the build, nothing offers to install it.
        open_by_path(w, h.project("Plain", {"a.md": "# A\n"}))
        w.tree_row("a.md")
        w.wait(lambda: w.d.execute_script("return document.querySelector('[data-connector-offer]')?.dataset.connectorOffer") == "no",
               "the connector offer decided")
        assert not w.d.find_elements(By.CSS_SELECTOR, '.banner[aria-label="Assistant connector"]')
    finally:
        w.quit()

    # A build that carries the extension file offers it.
    resources = os.path.join(h.dir, "resources")
    shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources"), resources,
                    ignore=shutil.ignore_patterns("models"))
    with open(os.path.join(resources, "velna.mcpb"), "wb") as f:
        f.write(b"PK")
    root = h.project("Connector", {"a.md": "# A\n"})
    w = Window(h, env={"VELNA_RESOURCE_DIR": resources})
    try:
        open_by_path(w, root)
        w.find('.banner[aria-label="Assistant connector"]')
    finally:
        w.quit()


def journey_edit_save(h):
    root = h.project("Essay", {"essay.md": "# Essay\n\nOpening.\n", "other.md": "Other\n"})
    h.save_prefs({"auto_save": False})
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("essay.md")
        w.type_at_end("A sentence typed in the window.")
        w.find(".doc-title .dirty")
        # The rendered preview follows the text, and document HTML stays inert.
        w.wait(lambda: "A sentence typed in the window." in w.find(".preview").text, "preview update")

        # Leaving the file with unsaved edits asks first; Cancel keeps them.
        w.tree_row("other.md").click()
        w.find(".modal")
        w.click_text(".modal button", "Cancel")
        assert "A sentence typed" in w.editor_text(), w.editor_text()
        assert read(os.path.join(root, "essay.md")) == "# Essay\n\nOpening.\n"

        w.save()
        w.gone(".doc-title .dirty")
        w.wait(lambda: "A sentence typed in the window." in read(os.path.join(root, "essay.md")), "text on disk")
        assert read(os.path.join(root, "essay.md")) == "# Essay\n\nOpening.\nA sentence typed in the window."
        w.shot("edit-save")

        # Another program rewrites the file. Without unsaved edits the editor
        # shows the new text once the window comes back.
        essay = os.path.join(root, "essay.md")
        with open(essay, "w", encoding="utf-8") as f:
            f.write("# Essay\n\nRewritten outside.\n")
        focus_window(w)
        w.wait(lambda: w.editor_text() == "# Essay\n\nRewritten outside.\n", "the editor showing the outside text")
        assert not w.d.find_elements(By.CSS_SELECTOR, ".doc-title .dirty")

        # With unsaved edits the editor keeps them; saving replaces the text
        # written meanwhile outside, which is kept in the history first.
        w.type_at_end("Mine.")
        with open(essay, "w", encoding="utf-8") as f:
            f.write("# Essay\n\nChanged again outside.\n")
        w.save()
        w.gone(".doc-title .dirty")
        w.wait(lambda: read(essay) == "# Essay\n\nRewritten outside.\nMine.", "the editor's text on disk")
        kept = [v for v in h.cli("--root", root, "get_file_versions", json.dumps({"filePath": "essay.md"}))
                if v["trigger"] == "external_change"]
        # (The look on focus may have kept the first outside text as well.)
        assert "# Essay\n\nChanged again outside.\n" in [
            h.cli("--root", root, "get_version_content", json.dumps({"filePath": "essay.md", "versionId": v["version_id"]}))
            for v in kept], kept
        w.wait(lambda: any("changed outside Velna" in n for n in w.notices()), "the notice that the outside text is kept")
        w.shot("outside-change-kept")

        # Bytes that no version can hold (not UTF-8): the person decides, and
        # Cancel leaves them on disk.
        w.type_at_end(" Again.")
        with open(essay, "wb") as f:
            f.write(b"\xff\xfe not text")
        w.save()
        w.find(".modal")
        assert "cannot be kept" in w.find(".modal").text, w.find(".modal").text
        w.click_text(".modal button", "Cancel")
        w.gone(".modal")
        w.find(".doc-title .dirty")
        with open(essay, "rb") as f:
            assert f.read() == b"\xff\xfe not text"
        w.save()
        w.click_text(".modal button", "Replace it")

        def replaced():
            with open(essay, "rb") as f:  # the bytes that are not text until the save lands
                return f.read() == "# Essay\n\nRewritten outside.\nMine. Again.".encode()
        w.wait(replaced, "the editor's text replacing them")
    finally:
        w.quit()


# The names of the commands the page sends, counted at the bridge's channel.
COUNT_COMMANDS = ("window.__sent = []; if (!window.__counting) { window.__counting = true;"
                  " const ch = window.webkit.messageHandlers.velna; const post = ch.postMessage.bind(ch);"
                  " ch.postMessage = (m) => { window.__sent.push(JSON.parse(m).name); return post(m); }; }")
# The SHA-256 of the editor's text, made in the page: a long note's text
# never travels through the driver.
EDITOR_HASH = ("const done = arguments[0]; const t = document.querySelector('.editor').cmView.state.doc.toString();"
               " crypto.subtle.digest('SHA-256', new TextEncoder().encode(t)).then((d) =>"
               " done(Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('')));")


def journey_save_by_edits(h):
    """A save sends the editor's edits alone and the file is then exactly the
    editor's text, whatever was edited where; a file whose text is not the
    editor's own (CR LF line ends), or that another program changed, is
    written whole instead."""
    big = "".join(f"## Part {i}\n\nWords of part {i}, with [[Note]] and \u00e9\u65e5\U0001F600.\n\n" for i in range(40000))
    root = h.project("Edits", {"note.md": "# Note\n\nFirst line.\n", "crlf.md": "# Windows\r\n\r\nLine.\r\n", "big.md": big})
    h.save_prefs({"auto_save": False})
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("note.md")
        w.wait(lambda: w.editor_text() == "# Note\n\nFirst line.\n", "the note in the editor")
        w.d.execute_script(COUNT_COMMANDS)

        def edit(changes):
            w.d.execute_script("const v = document.querySelector('.editor').cmView;"
                               " v.dispatch({changes: arguments[0], userEvent: 'input.type'})", changes)

        def saved_as(path, command):
            w.save()
            w.gone(".doc-title .dirty")
            w.wait(lambda: "write_file" in " ".join(w.d.execute_script("return window.__sent")), "the save sent")
            sent = [n for n in w.d.execute_script("return window.__sent") if n.startswith("write_file")]
            w.d.execute_script("window.__sent = []")
            assert sent[-1] == command, sent
            text = w.editor_text()
            assert read(os.path.join(root, path)) == text, (read(os.path.join(root, path)), text)

        steps = [
            ("typing at the end", lambda: w.type_at_end("More words.")),
            ("typing at the start", lambda: edit({"from": 0, "insert": "Top. "})),
            ("deleting at both ends", lambda: w.d.execute_script(
                "const v = document.querySelector('.editor').cmView;"
                " v.dispatch({changes: [{from: 0, to: 5}, {from: v.state.doc.length - 6, to: v.state.doc.length}]})")),
            ("letters of every width and both directions", lambda: edit({"from": 2, "insert": "\u00e9\u65e5\U0001F600 \u05e9\u05dc\u05d5\u05dd"})),
            ("edits in several places", lambda: edit([{"from": 1, "to": 3, "insert": "\u00df"}, {"from": 9, "insert": "\n\n- [ ] a task\n"}])),
            ("deleting a letter of two halves", lambda: w.d.execute_script(
                "const v = document.querySelector('.editor').cmView; const at = v.state.doc.toString().indexOf('\\u{1F600}');"
                " v.dispatch({changes: {from: at, to: at + 2}})")),
        ]
        for what, step in steps:
            step()
            w.find(".doc-title .dirty")
            try:
                saved_as("note.md", "write_file_edits")
            except AssertionError as e:
                raise AssertionError(f"{what}: {e}")

        # Another program changed the file: the edits are refused, the whole
        # text goes, and the other text is kept in the history first.
        with open(os.path.join(root, "note.md"), "w", encoding="utf-8") as f:
            f.write("Written outside.\n")
        w.type_at_end(" Mine.")
        w.save()
        w.gone(".doc-title .dirty")
        w.wait(lambda: read(os.path.join(root, "note.md")) == w.editor_text(), "the editor's text on disk")
        sent = [n for n in w.d.execute_script("return window.__sent") if n.startswith("write_file")]
        assert sent == ["write_file_edits", "write_file"], sent
        kept = [v for v in h.cli("--root", root, "get_file_versions", json.dumps({"filePath": "note.md"}))
                if v["trigger"] == "external_change"]
        assert kept, "the outside text is kept"

        # CR LF line ends show as plain line breaks: the first save writes the
        # editor's text whole; the next goes by edits.
        w.open_file("crlf.md")
        w.wait(lambda: w.editor_text() == "# Windows\n\nLine.\n", "the CR LF note in the editor")
        w.d.execute_script(COUNT_COMMANDS)
        w.type_at_end("Typed.")
        saved_as("crlf.md", "write_file")
        w.type_at_end(" Again.")
        saved_as("crlf.md", "write_file_edits")

        # A long note, edited at its start, middle and end.
        w.open_file("big.md")
        w.wait(lambda: w.d.execute_script("return document.querySelector('.editor')?.cmView.state.doc.length") > 2_000_000, "the long note")
        w.d.execute_script(COUNT_COMMANDS)
        w.d.execute_script("const v = document.querySelector('.editor').cmView; const n = v.state.doc.length;"
                           " v.dispatch({changes: [{from: 0, insert: '# Long\\n'}, {from: n >> 1, to: (n >> 1) + 40, insert: '\u00e9\u65e5'},"
                           " {from: n, insert: '\\nThe end.'}]})")
        w.save()
        w.gone(".doc-title .dirty")
        w.wait(lambda: hashlib.sha256(open(os.path.join(root, "big.md"), "rb").read()).hexdigest() == w.d.execute_async_script(EDITOR_HASH),
               "the long note's text on disk")
        sent = [n for n in w.d.execute_script("return window.__sent") if n.startswith("write_file")]
        assert sent == ["write_file_edits"], sent
    finally:
        w.quit()


def journey_create_rename_delete(h):
    root = h.project("Book", {"chapter1.md": "# One\n"})
    h.save_prefs({"auto_save": False})
    w = Window(h)
    try:
        open_by_path(w, root)
        w.tree_row("chapter1.md")
        w.find('[aria-label="New file"]').click()
        w.dialog_input("Draft")
        w.wait(lambda: os.path.isfile(os.path.join(root, "Draft.md")), "Draft.md on disk")
        w.wait(lambda: w.title().startswith("Draft.md"), "Draft.md open")

        # A new file under a name already taken is refused in the dialog,
        # which stays open, and that file keeps its text.
        w.find('[aria-label="New file"]').click()
        field = w.find(".modal input[type=text]")
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in the dialog's field")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("chapter1", Keys.ENTER)
        w.wait(lambda: "chapter1.md is already there" in w.find(".modal .error-inline").text, "the refusal of the taken name")
        w.click_text(".modal button", "Cancel")
        w.gone(".modal")
        assert read(os.path.join(root, "chapter1.md")) == "# One\n"

        w.tree_row("chapter1.md").click()  # select a file at the top: new folders go to the root
        w.find('[aria-label="New folder"]').click()
        w.dialog_input("Archive")
        w.wait(lambda: os.path.isdir(os.path.join(root, "Archive")), "Archive on disk")
        # Its row comes in above the others: the next click waits for it.
        w.tree_row("Archive")

        w.tree_row("Draft.md").click()
        w.find('[aria-label="Rename"]').click()
        w.dialog_input("Archive/Final.md")
        w.wait(lambda: os.path.isfile(os.path.join(root, "Archive/Final.md")), "the renamed file")
        assert not os.path.exists(os.path.join(root, "Draft.md"))
        w.tree_row("Archive/Final.md")
        w.wait(lambda: w.title().startswith("Archive/Final.md"), "the open file renamed")

        # A rename onto an existing file is refused in words, and nothing moves.
        w.tree_row("Archive/Final.md").click()
        w.find('[aria-label="Rename"]').click()
        w.dialog_input("/chapter1.md")
        w.wait(lambda: any("could not be renamed" in n for n in w.notices()), "the rename error")
        assert read(os.path.join(root, "chapter1.md")) == "# One\n"

        # Deleting the open document with unsaved edits: the Trash holds them.
        w.type_at_end("Last thoughts.")
        w.find(".doc-title .dirty")
        w.tree_row("Archive/Final.md").click()
        w.find('[aria-label="Delete"]').click()
        w.find(".modal")
        w.shot("delete-confirmation")
        w.click_text(".modal button", "Move to Trash")
        w.wait(lambda: not os.path.exists(os.path.join(root, "Archive/Final.md")), "the file to go")
        w.gone('.tree-row[data-path="Archive/Final.md"]')
        trash = os.path.join(h.dir, "data", "Trash", "files")
        trashed = [n for n in os.listdir(trash) if n.startswith("Final")]
        assert trashed, os.listdir(trash)
        assert read(os.path.join(trash, trashed[0])).endswith("Last thoughts."), read(os.path.join(trash, trashed[0]))
        w.shot("create-rename-delete")
    finally:
        w.quit()


def journey_writers_take_turns(h):
    """Another window moves the open note away while it holds unsaved text:
    the save is refused, never bringing the old name back, and the text is
    kept as the note's draft. A name another window takes while the new-file
    dialog is open is refused in the dialog, and that file keeps its text."""
    root = h.project("Turns", {"note.md": "# Note\n\nFirst line.\n"})
    h.save_prefs({"auto_save": False})
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("note.md")
        w.wait(lambda: w.editor_text() == "# Note\n\nFirst line.\n", "the note in the editor")
        w.type_at_end("Typed here.")
        w.find(".doc-title .dirty")
        h.cli("--root", root, "rename_item", json.dumps({"oldPath": "note.md", "newPath": "moved.md"}))
        w.save()
        w.wait(lambda: any("note.md was moved or deleted" in n for n in w.notices()), "the refusal of the save")
        w.shot("save-after-the-note-moved")
        assert not os.path.exists(os.path.join(root, "note.md")), "the save brought the old name back"
        assert read(os.path.join(root, "moved.md")) == "# Note\n\nFirst line.\n"
        draft = h.cli("--root", root, "get_recovery_draft", json.dumps({"path": "note.md"}))
        assert draft and draft["text"].endswith("Typed here."), draft

        w.find('[aria-label="New file"]').click()
        field = w.find(".modal input[type=text]")
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in the dialog's field")
        h.cli("--root", root, "create_new_file", json.dumps({"path": "late.md", "content": "# Theirs\n"}))
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("late", Keys.ENTER)
        w.wait(lambda: "late.md is already there" in w.find(".modal .error-inline").text, "the refusal in the dialog")
        w.shot("new-file-name-taken-meanwhile")
        w.click_text(".modal button", "Cancel")
        w.gone(".modal")
        assert read(os.path.join(root, "late.md")) == "# Theirs\n"
    finally:
        w.quit()


def journey_search_and_jump(h):
    body = "".join(f"Line {i} of filler text.\n" for i in range(1, 80)) + "The hidden needle sits here.\n"
    root = h.project("Haystack", {"big.md": body, "small.txt": "no match\nneedle in text\n", "other.md": "nothing\n"})
    w = Window(h)
    try:
        open_by_path(w, root)
        w.tree_row("big.md")
        ActionChains(w.d).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("f").key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
        field = w.find('input[aria-label="Search text"]')
        w.wait(lambda: w.d.execute_script("return document.activeElement.getAttribute('aria-label')") == "Search text",
               "focus in the search field")
        field.send_keys("needle")
        field.send_keys(Keys.ENTER)
        w.wait(lambda: "2 matching lines in 2 files" in w.find(".search-panel [role=status]").text, "the result count")
        files = [e.text.split(" ")[0] for e in w.d.find_elements(By.CSS_SELECTOR, ".result-file")]
        assert sorted(files) == ["big.md", "small.txt"], files
        # Without the language model, the panel says what it is, where it
        # comes from and where it goes, and fetches nothing before a click.
        if h.has_command("semantic_search"):
            setup = w.find(".semantic .model-download")
            assert "all-MiniLM-L6-v2" in setup.text and "huggingface.co" in setup.text, setup.text
            assert "~/.velna/models/all-MiniLM-L6-v2" in setup.text, setup.text

        # Whole word and case options narrow the search.
        w.click_text(".search-form label", "Match case")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("Needle")
        field.send_keys(Keys.ENTER)
        w.wait(lambda: "No matches." in w.find(".search-panel [role=status]").text, "no case-sensitive match")
        w.click_text(".search-form label", "Match case")
        field.send_keys(Keys.ENTER)
        w.click_in_view('.result-line[data-line="80"]')
        w.wait(lambda: w.title().startswith("big.md"), "big.md open")
        w.wait(lambda: w.editor_line() == 80, "the cursor on line 80")
        w.shot("search-and-jump")
    finally:
        w.quit()


def tiny_pdf(text):
    """A one-page PDF showing text, with a correct cross-reference table."""
    stream = f"BT /F1 24 Tf 72 700 Td ({text}) Tj ET".encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out, offsets = b"%PDF-1.4\n", []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def png_3x2():
    import struct, zlib
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + b"\xff\x00\x00" * 3 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def journey_viewers(h):
    root = h.project("Viewers", {
        "page.md": "# Page\n\n![dot](pics/red%20dot.png)\n\n<script>window.__ran = 1</script>\n"
                   "<img src=x onerror=\"window.__ran = 2\">\n\n[[Other page]] and [[Missing]]\n",
        "Other page.md": "# Other\n\nReached through a wiki link.\n",
    })
    os.makedirs(os.path.join(root, "pics"))
    with open(os.path.join(root, "pics", "red dot.png"), "wb") as f:
        f.write(png_3x2())
    with open(os.path.join(root, "report.pdf"), "wb") as f:
        f.write(tiny_pdf("Quarterly report"))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("page.md")
        # The preview shows the image through the project-file scheme and runs no script.
        w.wait(lambda: w.d.execute_script("const i = document.querySelector('.preview img[alt=dot]'); return i && i.naturalWidth === 3"),
               "the image in the preview")
        assert w.d.execute_script("return document.querySelectorAll('.preview script').length") == 0
        time.sleep(0.3)
        assert w.d.execute_script("return window.__ran === undefined"), "document HTML ran script"
        w.shot("markdown-preview")
        w.click_text(".preview a.wikilink", "Other page")
        w.wait(lambda: w.title().startswith("Other page.md"), "the wiki link followed")

        w.tree_row("report.pdf").click()
        w.wait(lambda: w.d.execute_script("return document.querySelectorAll('canvas.pdf-page').length") == 1, "the PDF page")
        assert "1 page(s)" in w.find(".pdf-view [role=status]").text
        w.wait(lambda: w.d.execute_script(
            "const c = document.querySelector('canvas.pdf-page'); const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "for (let i = 0; i < d.length; i += 4) if (d[i] < 100) return true; return false"), "text drawn on the page")
        w.shot("pdf")
    finally:
        w.quit()


def write_proposal(root, proposal):
    path = os.path.join(root, ".velna_proposals.json")
    state = {"proposals": {}}
    if os.path.exists(path):
        state = json.loads(read(path))
    state["proposals"][proposal["id"]] = proposal
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(state, f, indent=2)
    os.replace(path + ".tmp", path)


def proposal(pid, description, path, old, new):
    return {"id": pid, "description": description, "timestamp": "2026-01-05T10:00:00+00:00", "status": "pending",
            "rejection_reason": None, "source": {"type": "ai", "identifier": "assistant"},
            "changes": [{"file_path": path, "new_path": None, "operation": "edit", "description": description,
                         "new_content": new, "old_content": old}]}


def add_edit(p, path, old, new):
    """Adds an edit of one more file to proposal p, described by its path."""
    p["changes"].append({"file_path": path, "new_path": None, "operation": "edit", "description": path,
                         "new_content": new, "old_content": old})


def journey_proposals(h):
    if not h.has_command("accept_proposal"):
        raise Skip("the proposal commands are not in this build")
    root = h.project("Review", {"plan.md": "# Plan\n\nStep one.\n", "keep.md": "# Keep\n\nAs is.\n"})
    h.save_prefs({"auto_save": False})
    w = Window(h)
    try:
        open_by_path(w, root)
        w.find('[data-panel="proposals"]')
        # The simulated connector writes while the window is open.
        write_proposal(root, proposal("p-accept", "Add step two", "plan.md", "# Plan\n\nStep one.\n", "# Plan\n\nStep one.\nStep two.\n"))
        write_proposal(root, proposal("p-reject", "Rewrite keep", "keep.md", "# Keep\n\nAs is.\n", "# Keep\n\nChanged.\n"))
        card = w.find('.proposal[data-id="p-accept"]')
        w.wait(lambda: "plan.md" in card.text, "the files of the proposal in the panel")
        # The review fills the main area with the diff, the document waits under it.
        card.find_element(By.XPATH, ".//button[normalize-space()='Review']").click()
        review = w.find(".review")
        w.wait(lambda: "Step two." in review.find_element(By.CSS_SELECTOR, ".diff .add").text, "the diff of the proposal")
        assert review.size["width"] > 600, review.size
        w.shot("proposal-diff")
        w.press(review, "Accept")
        w.wait(lambda: read(os.path.join(root, "plan.md")) == "# Plan\n\nStep one.\nStep two.\n", "the accepted change on disk")
        w.gone('.proposal[data-id="p-accept"]')
        w.gone(".review")
        w.wait(lambda: w.title().startswith("plan.md"), "the changed file open after the accept")

        card = w.find('.proposal[data-id="p-reject"]')
        w.press(card, "Reject")
        w.dialog_input("Not wanted")
        w.gone('.proposal[data-id="p-reject"]')
        assert read(os.path.join(root, "keep.md")) == "# Keep\n\nAs is.\n"
        stored = json.loads(read(os.path.join(root, ".velna_proposals.json")))["proposals"]
        assert stored["p-reject"]["status"] == "rejected" and stored["p-reject"]["rejection_reason"] == "Not wanted", stored["p-reject"]
        assert stored["p-accept"]["status"] == "accepted"
        w.shot("proposals")

        # Unsaved edits of the document a proposal changes are saved before
        # it is applied, so its history keeps them.
        w.type_at_end("My own line.")
        w.find(".doc-title .dirty")
        write_proposal(root, proposal("p-over", "Shorten the plan", "plan.md", "# Plan\n\nStep one.\nStep two.\n", "# Plan\n"))
        card = w.find('.proposal[data-id="p-over"]')
        card.find_element(By.XPATH, ".//button[normalize-space()='Review']").click()
        w.press(w.find(".review"), "Accept")
        w.wait(lambda: read(os.path.join(root, "plan.md")) == "# Plan\n", "the second accepted change on disk")
        w.wait(lambda: w.editor_text() == "# Plan\n", "the editor showing the accepted text")
        befores = [h.cli("--root", root, "get_version_before_content", json.dumps({"filePath": "plan.md", "versionId": v["version_id"]}))
                   for v in h.cli("--root", root, "get_file_versions", json.dumps({"filePath": "plan.md"}))]
        assert "# Plan\n\nStep one.\nStep two.\nMy own line." in befores, befores
        w.wait(lambda: any("unsaved edits of plan.md were saved" in n for n in w.notices()), "the notice of the saved edits")
        w.wait(lambda: "My own line" not in w.find(".preview").text, "the preview following: " + w.find(".preview").text)
        w.shot("unsaved-edits-saved-before-accept")

        # A proposal that moves the open document takes the editor along:
        # the next save goes to the new place and leaves nothing at the old.
        moving = proposal("p-move", "File the plan", "keep.md", "# Keep\n\nAs is.\n", "# Keep\n\nFiled.\n")
        moving["changes"].append({"file_path": "plan.md", "new_path": "docs/plan.md", "operation": "move",
                                  "description": "File the plan", "new_content": None, "old_content": None})
        write_proposal(root, moving)
        card = w.find('.proposal[data-id="p-move"]')
        card.find_element(By.XPATH, ".//button[normalize-space()='Review']").click()
        w.press(w.find(".review"), "Accept")
        w.wait(lambda: os.path.isfile(os.path.join(root, "docs/plan.md")), "the moved file")
        w.wait(lambda: w.title().startswith("docs/plan.md"), "the editor following the moved file")
        w.type_at_end("Filed away.")
        w.save()
        w.wait(lambda: read(os.path.join(root, "docs/plan.md")).endswith("Filed away."), "the save at the new place")
        assert not os.path.exists(os.path.join(root, "plan.md")), "the save wrote the old name again"

        # A rewrite of a long note: comparing every line with every other
        # would hold the window for minutes; the review shows the change whole.
        old_text = "".join(f"Line {i} of the old text.\n" for i in range(15000))
        new_text = "".join(f"Row {i} of a new text.\n" for i in range(15000))
        with open(os.path.join(root, "long.md"), "w", encoding="utf-8") as f:
            f.write(old_text)
        write_proposal(root, proposal("p-long", "Rewrite the long note", "long.md", old_text, new_text))
        card = w.find('.proposal[data-id="p-long"]')
        card.find_element(By.XPATH, ".//button[normalize-space()='Review']").click()
        w.find(".review .diff-whole")
        review = w.find(".review")
        assert "Row 0 of a new text." in review.find_element(By.CSS_SELECTOR, ".diff .add").text
        assert "Line 0 of the old text." in review.find_element(By.CSS_SELECTOR, ".diff .del").text
        w.shot("long-rewrite-review")
    finally:
        w.quit()


def journey_restore_version(h):
    if not h.has_command("restore_file_to_version"):
        raise Skip("the version commands are not in this build")
    root = h.project("Diary", {"day.md": "Morning.\n"})
    h.save_prefs({"auto_save": False, "auto_versioning": {"on_every_save": True}})
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("day.md")
        for words in ("Noon.", "Evening."):
            w.type_at_end(Keys.ENTER, words)
            w.save()
            w.gone(".doc-title .dirty")
        assert read(os.path.join(root, "day.md")) == "Morning.\nNoon.\nEvening.\n" or "Evening." in read(os.path.join(root, "day.md"))
        show_panels(w, ["history"])
        versions = w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".version")) >= 2 and w.d.find_elements(By.CSS_SELECTOR, ".version"), "two versions")
        older = versions[-1]  # newest first
        older.find_element(By.XPATH, ".//button[normalize-space()='Restore']").click()
        w.click_text(".modal button", "Restore")
        w.wait(lambda: "Evening." not in read(os.path.join(root, "day.md")), "the older text on disk")
        w.wait(lambda: "Evening." not in w.editor_text(), "the editor to follow")
        # The rarer actions of a version sit in its menu.
        newest = w.find(".version")
        newest.find_element(By.CSS_SELECTOR, '[aria-label="More actions for this version"]').click()
        w.click_text(".version .menu button", "Describe…")
        w.dialog_input("Before lunch")
        w.wait(lambda: "Before lunch" in w.find(".version").text, "the description shown")
        w.gone(".version .menu")
        w.shot("restore-version")
    finally:
        w.quit()


def show_panels(w, ids, hidden=()):
    """Turns panels on (and others off) through the Panels menu, as a person would."""
    titles = {"files": "Files", "proposals": "Proposals", "toc": "Outline", "history": "History", "links": "Links", "search": "Search",
              "local_graph": "Local graph"}
    w.click_text(".topbar button", "Panels")
    for pid in list(ids) + list(hidden):
        label = w.wait(lambda: next(e for e in w.d.find_elements(By.CSS_SELECTOR, ".panel-menu label") if e.text.strip() == titles[pid]),
                       f"{titles[pid]} switch")
        if label.find_element(By.TAG_NAME, "input").is_selected() != (pid in ids):
            label.click()
    w.click_text(".topbar button", "Panels")
    w.gone(".panel-menu")
    for pid in ids:
        w.find(f'[data-panel="{pid}"]')


def journey_layout(h):
    """Every panel with real content at 1280x800 and 1920x1080: nothing wraps
    or spills out of its column."""
    long_name = "meeting-notes-with-a-rather-long-descriptive-file-name-2026-12-14.md"
    root = h.project("Layout", {long_name: "# Meeting\n\n## Agenda\n\nSee [[Plan]].\n", "Plan.md": "# Plan\n\nStep.\n",
                                "deeply/nested/folder/with/names/another-long-document-name-for-the-tree.md": "x\n"})
    for i in range(3):
        write_proposal(root, proposal(f"p{i}", f"Proposal number {i} with a description that goes on for a while",
                                      "Plan.md", "# Plan\n\nStep.\n", f"# Plan\n\nStep.\nAnother step {i}.\n"))
    h.save_prefs({"auto_save": False, "auto_versioning": {"on_every_save": True}})
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file(long_name)
        w.type_at_end(Keys.ENTER, "More.")
        w.save()
        w.gone(".doc-title .dirty")
        show_panels(w, ["files", "proposals", "search", "history", "links", "toc"])
        w.wait(lambda: w.d.find_elements(By.CSS_SELECTOR, ".version"), "a version")
        for size in ((1280, 800), (1920, 1080)):
            w.resize(*size)
            w.shot(f"layout-{size[0]}x{size[1]}")
            # No row of buttons wraps onto a second line, and no panel scrolls sideways.
            wrapped = w.d.execute_script("""
                const out = [];
                for (const bar of document.querySelectorAll('.panel-actions, .version .actions, .proposal .actions, .doc-header')) {
                  const boxes = [...bar.children].filter((c) => c.offsetParent).map((c) => c.getBoundingClientRect()).filter((b) => b.height > 0);
                  const firstBottom = Math.min(...boxes.map((b) => b.bottom));
                  if (boxes.some((b) => b.top >= firstBottom)) out.push(bar.className);
                }
                for (const body of document.querySelectorAll('.panel-body'))
                  if (body.scrollWidth > body.clientWidth + 1) out.push('wide ' + body.parentElement.dataset.panel);
                return out;""")
            assert not wrapped, f"at {size}: {wrapped}"

        # Folding a panel gives its room to the others; the widths stay a preference.
        before = w.find('[data-panel="files"]').size["height"]
        w.find('[data-panel="proposals"] .panel-toggle').click()
        w.gone('[data-panel="proposals"] .panel-body')
        w.wait(lambda: w.find('[data-panel="files"]').size["height"] > before, "the files panel to grow")
        width = h.cli("get_preferences")["left_pane_width"]
        edge = w.find('.pane-edge[aria-label^="Width of the left"]')
        edge.send_keys(Keys.ARROW_RIGHT)
        w.wait(lambda: h.cli("get_preferences")["left_pane_width"] == width + 16, "the wider left side saved")
        # Folding is for the moment; the saved layout still shows every panel.
        assert all(p["visible"] for p in h.cli("get_preferences")["panel_layout"]["panels"])
    finally:
        w.quit()


def press(w, *keys):
    """Keys to whatever has the focus, as from the keyboard."""
    chain = ActionChains(w.d)
    for k in keys:
        chain.send_keys(k)
    chain.perform()


def choose_completion(w, label, what):
    """Enter on the completion list once it offers `label` as its choice, as a
    person presses it after reading the list. While a list waits on an answer
    it is shown greyed and takes no Enter, and a list just opened ignores
    Enter for a moment: Enter then writes a new line instead."""
    chosen = """const list = document.querySelector('.cm-tooltip-autocomplete');
        const li = list && !list.classList.contains('cm-tooltip-autocomplete-disabled') && list.querySelector('li[aria-selected=true]');
        return li ? li.textContent.trim() : null;"""
    seen = []
    def settled():
        text = w.d.execute_script(chosen)
        seen.append(text)
        return len(seen) >= 2 and all(t and t.startswith(label) for t in seen[-2:])
    try:
        w.wait(settled, what)
    except AssertionError as e:
        raise AssertionError(f"{e}; the list's choice: {seen[-1] if seen else None!r}") from None
    press(w, Keys.ENTER)


def focused(w):
    return w.d.execute_script("const a = document.activeElement; return a ? (a.dataset.path ?? a.getAttribute('aria-label') ?? a.textContent) : null")


def leave_editor(w, back=True):
    """Escape, then Shift+Tab (Tab with `back` false) at once, as a person leaves the editor by keyboard:
    the editor lets Tab move the focus only for two seconds after an Escape,
    which on a busy machine two separate WebDriver calls can outlast. Under
    Xvfb the driver now and then delivers that Tab as a key the page cannot
    identify (its key is "Unidentified", and nothing happens): the pair is
    then pressed again."""
    in_editor = lambda: w.d.execute_script("return document.activeElement?.classList.contains('cm-content')")
    for _ in range(3):
        if back:
            ActionChains(w.d).send_keys(Keys.ESCAPE).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
        else:
            ActionChains(w.d).send_keys(Keys.ESCAPE).send_keys(Keys.TAB).perform()
        try:
            w.wait(lambda: not in_editor(), "the focus out of the editor", timeout=5)
            return
        except AssertionError:
            pass
    raise AssertionError("the focus never left the editor after Escape and Shift+Tab, pressed three times")


def tab_until(w, test, what, back=False, limit=60):
    for _ in range(limit):
        if test():
            return
        if back:
            ActionChains(w.d).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
        else:
            press(w, Keys.TAB)
    raise AssertionError(f"Tab never reached {what} (focus on {focused(w)!r})")


def journey_keyboard_only(h):
    """A task done without the mouse: open a file from the tree, edit, save,
    a dialog closed with Escape, another confirmed with Enter."""
    root = h.project("Keys", {"alpha.md": "# Alpha\n", "beta.md": "# Beta\n", "gamma.md": "# Gamma\n"})
    h.save_prefs({"auto_save": False, "onboarding_walkthrough_completed": True,
                                                          "claude_integration_dismissed": True})
    w = Window(h)
    try:
        field = w.find("#project-path")
        field.send_keys(root, Keys.ENTER)
        w.tree_row("beta.md")
        on_row = lambda: w.d.execute_script("return document.activeElement?.classList.contains('tree-row')")
        # The starter document opens with the focus in the editor: Escape lets
        # Tab leave it, and Shift+Tab walks back to the tree.
        w.wait(lambda: w.title(), "the starter document open")
        # The editor takes the focus as the document appears; Escape only then.
        w.wait(lambda: w.d.execute_script("return document.activeElement?.classList.contains('cm-content')"), "focus in the editor")
        leave_editor(w)
        tab_until(w, on_row, "the file tree", back=True)
        # One stop for the whole tree; arrows walk it.
        press(w, Keys.HOME)
        for _ in range(8):
            if focused(w) == "beta.md":
                break
            press(w, Keys.ARROW_DOWN)
        assert focused(w) == "beta.md", focused(w)
        assert w.d.execute_script("return getComputedStyle(document.activeElement).outlineStyle") != "none", "focus not visible"
        press(w, Keys.ENTER)
        w.wait(lambda: w.title().startswith("beta.md"), "beta.md open")
        w.wait(lambda: w.d.execute_script("return document.activeElement?.classList.contains('cm-content')"), "focus in the editor")
        ActionChains(w.d).key_down(Keys.CONTROL).send_keys(Keys.END).key_up(Keys.CONTROL).perform()
        press(w, Keys.ENTER, "Typed without a mouse.")
        w.find(".doc-title .dirty")
        ActionChains(w.d).key_down(Keys.CONTROL).send_keys("s").key_up(Keys.CONTROL).perform()
        w.wait(lambda: "Typed without a mouse." in read(os.path.join(root, "beta.md")), "the saved text")
        assert read(os.path.join(root, "beta.md")) == "# Beta\n\nTyped without a mouse.", repr(read(os.path.join(root, "beta.md")))

        # Escape leaves the editor's Tab handling; Shift+Tab walks back to the tree.
        leave_editor(w)
        tab_until(w, on_row, "the file tree again", back=True)
        w.wait(lambda: focused(w) == "beta.md", "the open file's row focused")
        press(w, Keys.F2)
        w.find(".modal")
        press(w, Keys.ESCAPE)
        w.gone(".modal")
        assert os.path.exists(os.path.join(root, "beta.md"))
        w.wait(lambda: focused(w) == "beta.md", "focus back on the row after Escape")

        press(w, Keys.ARROW_DOWN)
        w.wait(lambda: focused(w) == "gamma.md", "gamma.md focused")
        press(w, Keys.DELETE)
        w.find(".modal")
        w.wait(lambda: w.d.execute_script("return document.activeElement?.textContent") == "Move to Trash", "the confirm button focused")
        w.shot("keyboard-only")
        press(w, Keys.ENTER)
        w.wait(lambda: not os.path.exists(os.path.join(root, "gamma.md")), "gamma.md moved to the Trash")
        w.gone('.tree-row[data-path="gamma.md"]')

        # A menu opens with Enter and closes with Escape, the focus back on its button.
        tab_until(w, lambda: focused(w) == "Panels", "the Panels button", back=True)
        press(w, Keys.ENTER)
        w.find(".panel-menu")
        press(w, Keys.ESCAPE)
        w.gone(".panel-menu")
        assert focused(w) == "Panels", focused(w)
    finally:
        w.quit()


def texts(w, css):
    return read_again_if_replaced(
        lambda: [e.text.strip() for e in w.d.find_elements(By.CSS_SELECTOR, css) if e.is_displayed()])


QUIET = {"auto_save": False, "onboarding_walkthrough_completed": True, "claude_integration_dismissed": True}


def journey_links_and_outline(h):
    filler = "".join(f"Filler line {i}.\n" for i in range(60))
    root = h.project("Web", {
        "hub.md": "# Hub\ntags: [draft]\n\nSee [[Spoke]] and [[Nowhere]].\n\n" + filler + "## Second part\n\nThe end.\n",
        "Spoke.md": "# Spoke\n\nBack to [[hub]].\n",
    })
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("hub.md")
        show_panels(w, ["links", "toc"], hidden=["history"])
        w.wait(lambda: "Spoke" in texts(w, ".links-panel .outgoing button"), "the outgoing link")
        w.wait(lambda: "Spoke.md" in texts(w, ".links-panel .backlinks button"), "the backlink from Spoke.md")
        assert "Nowhere" in texts(w, ".links-panel .broken button"), texts(w, ".links-panel .broken button")
        assert "Spoke" not in texts(w, ".links-panel .broken button")
        assert texts(w, ".links-panel .tags .tag") == ["#draft"], texts(w, ".links-panel .tags .tag")

        # Tag edit: the tags line on disk and the panel both follow.
        w.find('[aria-label="Edit tags"]').click()
        w.dialog_input("draft, final")
        w.wait(lambda: "tags: [draft, final]" in read(os.path.join(root, "hub.md")), "the tags line on disk")
        w.wait(lambda: texts(w, ".links-panel .tags .tag") == ["#draft", "#final"], "the new tags shown")
        assert "Spoke" in texts(w, ".links-panel .outgoing button")

        # The outline jumps to a heading far down.
        w.click_text(".toc-panel .headings button", "Second part")
        heading_line = read(os.path.join(root, "hub.md")).split("\n").index("## Second part") + 1
        w.wait(lambda: w.editor_line() == heading_line, f"the cursor on line {heading_line}")
        w.shot("links-and-outline")

        # A backlink opens the document that links here.
        w.click_text(".links-panel .backlinks button", "Spoke.md")
        w.wait(lambda: w.title().startswith("Spoke.md"), "Spoke.md open")
        w.wait(lambda: "hub.md" in texts(w, ".links-panel .backlinks button"), "hub.md linking to Spoke.md")

        # Links written by another program reach the panel when the window
        # comes back: one note added, one changed.
        with open(os.path.join(root, "Outside.md"), "w", encoding="utf-8") as f:
            f.write("# Outside\n\nAlso see [[Spoke]].\n")
        with open(os.path.join(root, "hub.md"), "w", encoding="utf-8") as f:
            f.write("# Hub\n\nNo links any more.\n")

        def backlinks_after_focus():
            focus_window(w)  # the page looks again at most every two seconds
            return texts(w, ".links-panel .backlinks button")
        w.wait(lambda: backlinks_after_focus() == ["Outside.md"], "Outside.md, and no longer hub.md, linking to Spoke.md")
        w.shot("links-after-outside-change")
    finally:
        w.quit()


def stand_in_resources():
    folder = os.path.join(os.path.dirname(os.path.abspath(VELNA_CLI)), "stand_in_models", "bag_of_words")
    return folder if os.path.isdir(os.path.join(folder, "models")) else None


def journey_search_by_meaning(h):
    resources = stand_in_resources()
    if not resources:
        raise Skip("the stand-in models were not built")
    if not h.has_command("semantic_search"):
        raise Skip("the semantic commands are not in this build")
    # The model a person installs once: the stand-in's files put in place the
    # same way, under this journey's home folder.
    h.cli("ensure_model_available", env_extra={"VELNA_RESOURCE_DIR": resources})
    root = h.project("Pets", {"pets.md": "# Pets\nthe cat and the dog are pets\n",
                              "more_pets.md": "# Pets\nmy dog and my cat are pets\n",
                              "space.md": "# Space\nrockets orbit the moon and stars\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        show_panels(w, ["search"])
        field = w.find('input[aria-label="Search by meaning"]')
        field.send_keys("rockets moon")

        def first_hit():
            field.send_keys(Keys.ENTER)
            time.sleep(0.3)
            hits = texts(w, ".semantic .search-results strong")
            return hits[0] if hits else None
        w.wait(lambda: first_hit() == "space.md", "space.md found by meaning")
        w.click_text(".semantic .search-results strong", "space.md")
        w.wait(lambda: w.title().startswith("space.md"), "space.md open")

        w.open_file("pets.md")
        w.wait(lambda: any(t.startswith("more_pets.md") for t in texts(w, ".semantic .related button")), "the related file")
        w.shot("search-by-meaning")
    finally:
        w.quit()


def journey_checkpoints_and_activity(h):
    if not h.has_command("create_checkpoint"):
        raise Skip("the checkpoint commands are not in this build")
    root = h.project("Ledger", {"a.md": "One.\n", "b.md": "Bee.\n", "c.md": "Sea.\n"})
    h.save_prefs(dict(QUIET, auto_versioning={"on_every_save": True}))
    w = Window(h)
    try:
        open_by_path(w, root)
        show_panels(w, ["history", "proposals"], hidden=["links", "toc"])
        w.click_text(".history-panel h3 button", "+ Checkpoint")
        w.dialog_input("Before edits")
        w.wait(lambda: "Before edits" in " ".join(texts(w, ".checkpoint strong")), "the new checkpoint")

        w.open_file("a.md")
        w.type_at_end("Two.")
        w.save()
        w.gone(".doc-title .dirty")
        # The save shows in the activity feed.
        w.wait(lambda: any("a.md" in t for t in texts(w, ".activity li")), "the save in the activity feed")

        card = w.wait(lambda: next(c for c in w.d.find_elements(By.CSS_SELECTOR, ".checkpoint") if "Before edits" in c.text), "checkpoint")
        compare = card.find_element(By.XPATH, ".//button[normalize-space()='Compare']")
        w.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", compare)
        compare.click()
        change = w.wait(lambda: card.find_element(By.CSS_SELECTOR, ".change"), "the changed file: " + card.text)
        assert "a.md" in change.text and "modified" in change.text.lower(), change.text
        # The diff opens in the main area, at the document's width.
        change.find_element(By.CSS_SELECTOR, ".change-open").click()
        w.wait(lambda: "Two." in w.find(".main-diff .diff .add").text, "the added line in the diff")
        assert w.find(".main-diff").size["width"] > 600, w.find(".main-diff").size
        shots_at_two_sizes(w, "checkpoint-compare")
        change.find_element(By.XPATH, ".//button[normalize-space()='Restore file']").click()
        w.click_text(".modal button", "Restore")
        w.wait(lambda: read(os.path.join(root, "a.md")) == "One.\n", "a.md restored from the checkpoint")
        w.wait(lambda: "Two." not in w.editor_text(), "the editor to follow")
        w.wait(lambda: any("a.md" in t for t in texts(w, ".history-panel .restores li")), "the restore event")

        # The whole project back: a restore proposal, reviewed, then accepted.
        with open(os.path.join(root, "b.md"), "w", encoding="utf-8") as f:
            f.write("Changed outside.\n")
        os.remove(os.path.join(root, "c.md"))
        focus_window(w)
        w.gone('.tree-row[data-path="c.md"]')
        card = next(c for c in w.d.find_elements(By.CSS_SELECTOR, ".checkpoint") if "Before edits" in c.text)
        button = card.find_element(By.XPATH, ".//button[normalize-space()='Restore project…']")
        w.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
        button.click()
        w.click_text(".modal button", "Make proposal")
        proposal_card = w.find(".proposal")
        w.wait(lambda: "b.md" in proposal_card.text and "c.md" in proposal_card.text, "the restore proposal naming b.md and c.md")
        # The deleted file comes back: no "edit", and no assistant in the story.
        rows = texts(w, ".proposal .change-list li")
        assert any(r.startswith("RECREATE") and "c.md" in r for r in rows) or any("Recreate" in r and "c.md" in r for r in rows), rows
        assert "assistant" not in proposal_card.text.lower(), proposal_card.text
        w.press(proposal_card, "Accept")
        w.wait(lambda: read(os.path.join(root, "b.md")) == "Bee.\n", "b.md back as at the checkpoint")
        w.wait(lambda: os.path.isfile(os.path.join(root, "c.md")) and read(os.path.join(root, "c.md")) == "Sea.\n", "c.md back")

        # A save a moment before an accept stays a row of its own: the
        # accept's row holds its proposal's files and no others.
        w.open_file("a.md")
        w.type_at_end("Three.")
        w.save()
        w.gone(".doc-title .dirty")
        both = proposal("p-both", "Both files", "b.md", "Bee.\n", "Bee, twice.\n")
        add_edit(both, "c.md", "Sea.\n", "Sea, twice.\n")
        write_proposal(root, both)
        card_button(w, "p-both", "Accept").click()
        w.wait(lambda: read(os.path.join(root, "c.md")) == "Sea, twice.\n", "the accept on disk")
        w.wait(lambda: any("Both files" in t for t in texts(w, ".activity li.accepted-proposal summary")), "the accept's row")
        row = next(t for t in texts(w, ".activity li.accepted-proposal summary") if "Both files" in t)
        assert row.endswith("2 files"), row
        assert any("a.md" in t and "Both files" not in t for t in texts(w, ".activity > li")), texts(w, ".activity > li")
        w.shot("checkpoints-and-activity")
    finally:
        w.quit()


def synthetic_drag(w, source, target):
    """dragstart on source, dragover and drop on target, dragend, all carrying
    one real DataTransfer; true when the target accepted the drag (a drop
    target cancels dragover)."""
    return w.d.execute_script("""
        const [source, target] = arguments;
        const dt = new DataTransfer();
        const fire = (el, type) => el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: dt}));
        fire(source, 'dragstart');
        const accepted = !fire(target, 'dragover');
        fire(target, 'drop');
        fire(source, 'dragend');
        return accepted;""", source, target)


def journey_drag_into_folder(h):
    """Moving a file into a folder by dragging it in the tree. WebDriver's
    own drag is unreliable for HTML5 drag and drop, so the journey dispatches
    dragstart, dragover and drop carrying one real DataTransfer."""
    root = h.project("Desk", {"loose.md": "# Loose\n", "archive/old.md": "# Old\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        source, folder = w.tree_row("loose.md"), w.tree_row("archive")
        assert synthetic_drag(w, source, folder), "the folder did not accept the drag"
        w.wait(lambda: os.path.isfile(os.path.join(root, "archive", "loose.md")), "loose.md moved on disk")
        assert not os.path.exists(os.path.join(root, "loose.md"))
        assert read(os.path.join(root, "archive", "loose.md")) == "# Loose\n"
        w.gone('.tree-row[data-path="loose.md"]')
        w.tree_row("archive/loose.md")
        # A folder does not move into itself, and a file is no drop target.
        synthetic_drag(w, w.tree_row("archive"), w.tree_row("archive/loose.md"))
        time.sleep(0.5)
        assert os.path.isdir(os.path.join(root, "archive")) and os.path.isfile(os.path.join(root, "archive", "loose.md"))
        w.shot("drag-into-folder")
    finally:
        w.quit()


def journey_onboarding_walkthrough(h):
    root = h.project("First", {"notes.md": "# Notes\n"})
    h.save_prefs({
        "onboarding_walkthrough_completed": False, "onboarding_banner_dismissed": False, "auto_reopen_last_project": True})
    tour = '[role=dialog][aria-label="Getting started"]'
    w = Window(h)
    try:
        open_by_path(w, root)
        bubble = w.find(tour)
        assert "1/5" in bubble.text and "Files" in bubble.text, bubble.text
        assert "tour-target" in w.find('[data-panel="files"]').get_attribute("class")
        w.click_text(tour + " button", "Next")
        w.wait(lambda: "2/5" in w.find(tour).text, "the second step")
        w.wait(lambda: "tour-target" in w.find(".document").get_attribute("class"), "the document pointed at")
        w.shot("onboarding-step")
    finally:
        w.quit()
    prefs = h.cli("get_preferences")
    assert prefs["onboarding_walkthrough_step"] == 1 and not prefs["onboarding_walkthrough_completed"], prefs

    # The next start resumes at the saved step; Skip ends it for good.
    w = Window(h)
    try:
        w.wait(lambda: "2/5" in w.find(tour).text, "the walkthrough resumed at step 2")
        # The bubble stands in the middle until the reopened project shows
        # a document, then goes beside it: whether and when one shows depends
        # on the tabs the first window kept. Skip is clicked once it stood
        # still, and once more if the bubble moved away from under the click.
        def skip_button():
            return next(iter(e for e in w.d.find_elements(By.CSS_SELECTOR, tour + " button")
                             if e.is_displayed() and e.text.strip() == "Skip"), None)
        for attempt in range(3):
            w.click_when_still(lambda: w.wait(skip_button, "the Skip button"))
            try:
                w.wait(lambda: not w.d.find_elements(By.CSS_SELECTOR, tour), "the walkthrough closed", timeout=10)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        w.gone(tour)
        banner = w.find('.banner[aria-label="Getting started"]')
        w.wait(lambda: h.cli("get_preferences")["onboarding_tour_completed"], "the skip saved")
        prefs = h.cli("get_preferences")
        assert prefs["onboarding_walkthrough_completed"] and prefs["onboarding_tour_version"] == h.cli("get_app_version"), prefs
        banner.find_element(By.CSS_SELECTOR, '[aria-label="Dismiss the getting-started banner"]').click()
        w.gone('.banner[aria-label="Getting started"]')
        w.wait(lambda: h.cli("get_preferences")["onboarding_banner_dismissed"], "the dismissal saved")
    finally:
        w.quit()

    w = Window(h)
    try:
        w.tree_row("notes.md")
        time.sleep(0.6)
        assert not w.d.find_elements(By.CSS_SELECTOR, tour), "the walkthrough came back"
        assert not w.d.find_elements(By.CSS_SELECTOR, '.banner[aria-label="Getting started"]'), "the banner came back"
    finally:
        w.quit()


def journey_session_end_on_close(h):
    """Closing the window records a "session_end" version of the open file,
    as switching files does."""
    if not h.has_command("create_file_version"):
        raise Skip("the version commands are not in this build")
    root = h.project("Closing", {"log.md": "Start.\n"})
    h.save_prefs(dict(QUIET, auto_versioning={"on_every_save": False}))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("log.md")
        w.type_at_end("Last words.")
        w.save()
        w.gone(".doc-title .dirty")
        w.shot("session-end-before-close")
        # The driver closes the window, as the window manager's close does.
        w.close_and_wait()
    finally:
        w.quit()
    versions = h.cli("--root", root, "get_file_versions", json.dumps({"filePath": "log.md", "limit": 20}))
    ends = [v for v in versions if v["trigger"] == "session_end"]
    assert len(ends) == 1, [v["trigger"] for v in versions]
    content = h.cli("--root", root, "get_version_content", json.dumps({"filePath": "log.md", "versionId": ends[0]["version_id"]}))
    assert "Last words." in content, content

    # A logout ends velna with SIGTERM, often right after the last keys: with
    # auto-save on, the page writes what was typed since its last pause first.
    h.save_prefs({"auto_save": True})
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("log.md")
        w.type_at_end("Typed at logout.")
        w.end_and_wait(lambda pids: [os.kill(p, signal.SIGTERM) for p in pids])
    finally:
        w.quit()
    assert read(os.path.join(root, "log.md")) == "Start.\nLast words.Typed at logout.", repr(read(os.path.join(root, "log.md")))

    # The window closed right after the last keys, typed in two places: the
    # save that goes as the window ends carries them both.
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("log.md")
        w.wait(lambda: w.editor_text().endswith("Typed at logout."), "the note in the editor")
        w.d.execute_script("const v = document.querySelector('.editor').cmView;"
                           " v.dispatch({changes: {from: 0, insert: '\u00c9 '}, userEvent: 'input.type'})")
        w.type_at_end(" Closed.")
        w.close_and_wait()
    finally:
        w.quit()
    assert read(os.path.join(root, "log.md")) == "\u00c9 Start.\nLast words.Typed at logout. Closed.", repr(read(os.path.join(root, "log.md")))


def journey_driver_window_beside_a_running_one(h):
    """A window started for a WebDriver while velna already runs on the same
    session bus is a window of its own: it never hands its start to the
    running one and quits, which left its driver waiting."""
    env = dict(os.environ, HOME=h.home, XDG_DATA_HOME=os.path.join(h.dir, "data"), XDG_CONFIG_HOME=os.path.join(h.dir, "config"))
    def owned():
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.ListNames"], capture_output=True, text=True, timeout=30)
        return "app.velna" in r.stdout
    # A window of an earlier journey on this bus may still be ending; the
    # first velna here must be the one that owns the name.
    deadline = time.time() + WAIT
    while owned():
        assert time.time() < deadline, "an earlier velna still owns the name on the bus"
        time.sleep(0.2)
    running = subprocess.Popen([VELNA], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The running one owns the application's name on the bus before the next starts.
        deadline = time.time() + WAIT
        while not owned():
            assert running.poll() is None, f"the first velna ended before it took its name on the bus (status {running.returncode})"
            assert time.time() < deadline, "the first velna did not take its name on the bus"
            time.sleep(0.2)
        w = Window(h)
        try:
            open_by_path(w, h.project("Beside", {"a.md": "# A\n"}))
            w.tree_row("a.md")
        finally:
            w.quit()
        assert running.poll() is None, "the running velna ended"
    finally:
        running.terminate()
        running.wait(60)


# ---- journeys on the help vault: thousands of notes, front matter, non-Latin names, a 2 MB note

VAULT_WAIT = 90  # seconds for what a whole-vault job (link graph, versions) must finish first


def open_vault(h, **prefs):
    """The window on a copy of the help vault, once its opening has settled
    (the first look for files changed outside Velna is done)."""
    root = h.vault()
    h.save_prefs(dict(QUIET, **prefs))
    w = Window(h)
    open_by_path(w, root)
    w.tree_row("Settings.md")
    w.find('.workspace[data-settled="true"]', timeout=VAULT_WAIT)
    return w, root


def quick_open(w, query, path):
    """Opens a note by name through Ctrl+O, as a person does in a vault too big to browse."""
    ActionChains(w.d).key_down(Keys.CONTROL).send_keys("o").key_up(Keys.CONTROL).perform()
    field = w.find(".quick-open input")
    w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in quick open")
    field.send_keys(query)
    w.wait(lambda: w.d.execute_script("return document.querySelector('.quick-open li.active')?.dataset.path") == path,
           f"{path} first in quick open")
    field.send_keys(Keys.ENTER)
    w.gone(".quick-open")
    w.wait(lambda: w.title().startswith(path), f"{path} open")


def mouse_button(w, button):
    """A click of one of the mouse's extra buttons (8 back, 9 forward) over the
    document, made by the X server's test extension as a real mouse makes it:
    WebDriver's pointer knows no such buttons."""
    import ctypes
    x11, xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    display = x11.XOpenDisplay(None)
    assert display, "no X display"
    try:
        box = w.d.execute_script("""const r = document.querySelector('.preview').getBoundingClientRect();
            return [window.screenX + r.left + r.width / 2, window.screenY + r.top + r.height / 2]""")
        xtst.XTestFakeMotionEvent(ctypes.c_void_p(display), -1, int(box[0]), int(box[1]), 0)
        xtst.XTestFakeButtonEvent(ctypes.c_void_p(display), button, 1, 0)
        xtst.XTestFakeButtonEvent(ctypes.c_void_p(display), button, 0, 0)
        x11.XFlush(ctypes.c_void_p(display))
    finally:
        x11.XCloseDisplay(ctypes.c_void_p(display))


def shots_at_two_sizes(w, name):
    """Screenshots at 1280x800 and 1920x1080, then back to 1280x800."""
    for size in ((1280, 800), (1920, 1080)):
        w.resize(*size)
        w.shot(f"{name}-{size[0]}x{size[1]}")
    w.resize(1280, 800)


def editor_tail(w, n=60):
    return w.d.execute_script("const v = document.querySelector('.document .editor').cmView; return v.state.sliceDoc(Math.max(0, v.state.doc.length - arguments[0]))", n)


def focus_window(w):
    """The window coming back to the front, as after a switch to another program."""
    w.d.execute_script("window.dispatchEvent(new Event('blur')); window.dispatchEvent(new Event('focus'))")


def watch_added(w, css, name):
    """Counts, from now on, elements matching css that are added to the page."""
    w.d.execute_script("""
        const [css, name] = arguments;
        window[name] = 0;
        new MutationObserver((records) => {
          for (const r of records) for (const n of r.addedNodes)
            if (n.nodeType === 1 && (n.matches(css) || n.querySelector(css))) window[name]++;
        }).observe(document.body, {childList: true, subtree: true});""", css, name)


def rename_to_offer_of_links(w, row, new_name):
    """Renames the item of a tree row and waits for the offer to update the
    links to it; answers the offer's text."""
    w.tree_row(row).click()
    w.find('[aria-label="Rename"]').click()
    w.dialog_input(new_name)
    w.wait(lambda: w.d.execute_script("return document.getElementById('dialog-title')?.textContent") == "Update links?",
           "the offer to update links", timeout=VAULT_WAIT)
    return w.find(".modal").text


def journey_vault_rename_keeps_links(h):
    """Renaming a note offers to update the links to it, and the links follow."""
    w, root = open_vault(h)
    try:
        body = rename_to_offer_of_links(w, "Aliases.md", "Alternate names.md")
        assert "5 link(s) in 4 document(s)" in body, body
        w.shot("vault-rename-links")
        w.click_text(".modal button", "Update links")
        w.gone(".modal")
        linking = {"Linking notes and files/Internal links.md": 2, "Linking notes and files/Embeds.md": 1,
                   "Concepts/Names.md": 1, "Teams/Glossary.md": 1}
        w.wait(lambda: all(read(os.path.join(root, f)).count("[[Alternate names") == n for f, n in linking.items()),
               "the links rewritten on disk")
        assert read(os.path.join(root, "Linking notes and files/Internal links.md")) == \
            "# Internal links\n\nLink with [[Alternate names]].\nOr show [[Alternate names|another name]].\n"
        assert os.path.isfile(os.path.join(root, "Alternate names.md")) and not os.path.exists(os.path.join(root, "Aliases.md"))
        # The link graph sees them: the renamed note has its backlinks.
        w.wait(lambda: len(h.cli("--root", root, "get_backlinks", json.dumps({"filePath": "Alternate names.md"}))) == 5,
               "five backlinks of the renamed note")
    finally:
        w.quit()


def journey_vault_folder_rename_rewrites_only_changed_links(h):
    """Renaming a folder offers only the links whose text changes: a path to a
    note inside it does, a wiki link by the note's name does not, and the
    document holding only the latter is left as it was."""
    root = h.vault()
    for name, text in (("Team links.md", "# Team links\n\nThe [glossary](Teams/Glossary.md), or [[Glossary]].\n"),
                       ("Team wiki.md", "# Team wiki\n\nSee [[Glossary]].\n")):
        with open(os.path.join(root, name), "w", encoding="utf-8") as f:
            f.write(text)
    long_ago = 1_600_000_000
    os.utime(os.path.join(root, "Team wiki.md"), (long_ago, long_ago))
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.find('.workspace[data-settled="true"]', timeout=VAULT_WAIT)
        body = rename_to_offer_of_links(w, "Teams", "Groups")
        assert "1 link(s) in 1 document(s)" in body, body
        w.shot("vault-folder-rename-links")
        w.click_text(".modal button", "Update links")
        w.gone(".modal")
        w.wait(lambda: read(os.path.join(root, "Team links.md")) ==
               "# Team links\n\nThe [glossary](./Groups/Glossary.md), or [[Glossary]].\n", "the path rewritten on disk")
        assert os.stat(os.path.join(root, "Team wiki.md")).st_mtime == long_ago, "a document with nothing to change was rewritten"
        assert os.path.isfile(os.path.join(root, "Groups/Glossary.md"))
    finally:
        w.quit()


def journey_vault_notices(h):
    """Notes that cannot be versioned arrive in a vault: one notice for all of
    them, saying what to do, and none again when the window comes back."""
    w, root = open_vault(h, auto_versioning={"on_every_save": False})
    try:
        watch_added(w, ".notice", "__noticesAdded")
        # A sync tool drops notes in while the vault is open: 12 in UTF-8 and
        # 30 in an old 8-bit encoding, whose versions cannot be kept.
        os.makedirs(os.path.join(root, "Imported"))
        for i in range(12):
            with open(os.path.join(root, "Imported", f"note {i}.md"), "w", encoding="utf-8") as f:
                f.write(f"# Note {i}\n\nSynced.\n")
        for i in range(30):
            with open(os.path.join(root, "Imported", f"old {i}.md"), "w", encoding="latin-1") as f:
                f.write(f"# Café {i}\n\nRésumé.\n")

        def notice_shown():
            focus_window(w)
            return any("Versions of 30 files could not be recorded" in n for n in w.notices())
        # Each version is written durably, which takes its time on a busy disk.
        w.wait(notice_shown, "the one notice for the old notes", timeout=VAULT_WAIT * 3)
        notice = next(n for n in w.notices() if "could not be recorded" in n)
        assert "UTF-8" in notice, notice  # what the person can do about it
        assert len(w.notices()) <= 4, w.notices()
        shown = w.d.execute_script("return window.__noticesAdded")
        assert shown <= 3, f"{shown} notices appeared: {w.notices()}"
        # The twelve versions went into one row of the activity feed.
        show_panels(w, ["history"], hidden=["links", "toc"])
        w.wait(lambda: any("12 files" in t for t in texts(w, ".activity li.burst summary")), "the burst of versions as one row")
        w.shot("vault-notices")

        # Another note arrives; coming back to the window records it, and
        # the old notes' failure is not reported again.
        with open(os.path.join(root, "Imported", "late.md"), "w", encoding="utf-8") as f:
            f.write("# Late\n")
        watch_added(w, ".notice", "__noticesAdded")

        def recorded():
            focus_window(w)
            return h.cli("--root", root, "has_file_versions", json.dumps({"filePath": "Imported/late.md"}))
        w.wait(recorded, "the new note recorded on focus", timeout=VAULT_WAIT)
        for _ in range(3):
            focus_window(w)
        w.d.execute_async_script("setTimeout(arguments[0], 0)")
        assert w.d.execute_script("return window.__noticesAdded") == 0, w.notices()
    finally:
        w.quit()


def journey_vault_big_note(h):
    """A 2 MB note takes typing at once; the preview and the save follow."""
    w, root = open_vault(h, auto_save=True)
    try:
        w.open_file("Big log.md")
        w.wait(lambda: w.d.execute_script("return document.querySelector('.document .editor').cmView.state.doc.length") > 1_900_000,
               "the whole note in the editor")
        typed = "Typed into a big note."
        w.type_at_end(Keys.ENTER, typed)
        w.wait(lambda: editor_tail(w).endswith(typed), "the typed keys in the editor")
        w.wait(lambda: typed in preview_end(w), "the preview following", timeout=VAULT_WAIT)
        w.wait(lambda: read(os.path.join(root, "Big log.md")).endswith(typed), "the note saved", timeout=VAULT_WAIT)
        w.shot("vault-big-note")
    finally:
        w.quit()


def preview_end(w):
    """The text of the preview's last block, scrolled to as a person scrolls
    to see it (only the stretch near the view is in the page)."""
    return w.d.execute_script("""
        const p = document.querySelector('.preview');
        p.scrollTop = p.scrollHeight;
        const last = p.querySelector('.md-blocks').lastElementChild;
        return last && last.classList.contains('md-block') ? last.textContent : '';""")


def preview_blocks(w):
    return w.d.execute_script("return document.querySelectorAll('.preview .md-blocks > .md-block').length")


def journey_vault_large_note_panels(h):
    """A note of several megabytes with the preview, the outline and the links
    shown: its headings and links come from the link graph, typing reaches the
    disk soon after the last key, only the stretch of the preview near the
    view is in the page, and it is let go when another note opens."""
    root = h.vault()
    parts, size, i = ["---\ntitle: Ledger\ntags: [log]\n---\n# Ledger\n"], 0, 0
    while size < 3_000_000:
        part = (f"\n## Day {i}\n\nMet about [[Settings]] and [[Aliases|the names]], see [the plan](Plan.md).\n\n"
                f"| item | count |\n|---|---|\n| pages | {i} |\n\n```\nlog {i}\n```\n")
        parts.append(part)
        size += len(part)
        i += 1
    with open(os.path.join(root, "Ledger.md"), "w", encoding="utf-8") as f:
        f.write("".join(parts))
    h.save_prefs(dict(QUIET, auto_save=True, show_formatting=True))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.find('.workspace[data-settled="true"]', timeout=VAULT_WAIT)
        show_panels(w, ["toc", "links"])
        w.open_file("Ledger.md")
        count = lambda css: w.d.execute_script(f"return Number(document.querySelector('{css}')?.dataset.count ?? 0)")  # noqa: E731
        w.wait(lambda: count(".toc-panel .headings") == i + 1, f"the outline's {i + 1} headings", timeout=VAULT_WAIT)
        w.wait(lambda: count(".links-panel .outgoing") >= 3 * i, "the note's links", timeout=VAULT_WAIT)
        # The outline keeps the rows in view only, and the one clicked jumps there.
        # Counted in the page at one instant: the rows are replaced as the list
        # settles, and a row fetched one by one may be gone before it is read.
        rows = w.d.execute_script("return document.querySelectorAll('.toc-panel .headings li').length")
        assert rows < 500, rows
        w.click_text(".toc-panel .headings button", "Day 3")
        w.wait(lambda: w.editor_line() > 6, "the jump to Day 3")
        w.wait(lambda: preview_blocks(w) > 0, "the preview's first blocks", timeout=VAULT_WAIT)
        w.wait(lambda: w.d.execute_script("return document.querySelector('.preview').getAttribute('aria-busy')") != "true",
               "the preview to settle", timeout=VAULT_WAIT)
        assert preview_blocks(w) < 3000, preview_blocks(w)

        typed = "Typed at the end of a long ledger."
        w.type_at_end(Keys.ENTER, typed)
        w.wait(lambda: editor_tail(w).endswith(typed), "the typed keys in the editor")
        w.wait(lambda: read(os.path.join(root, "Ledger.md")).endswith(typed), "the ledger saved", timeout=VAULT_WAIT)
        w.wait(lambda: typed in preview_end(w), "the preview's end following", timeout=VAULT_WAIT)
        assert preview_blocks(w) < 3000, preview_blocks(w)
        w.shot("vault-large-note-panels")

        w.open_file("Settings.md")
        w.wait(lambda: "Files and links" in w.find(".preview").text, "the next note's preview")
        assert preview_blocks(w) < 50, preview_blocks(w)
    finally:
        w.quit()


def journey_vault_compare_names_only(h):
    """Compare on a checkpoint of thousands of notes lists only the changed
    files; a file's texts are read when its diff is opened."""
    root = h.vault()
    h.save_prefs(QUIET)
    h.cli("--root", root, "create_checkpoint", json.dumps({"trigger": "manual", "description": "Before the edits"}))
    with open(os.path.join(root, "Settings.md"), "a", encoding="utf-8") as f:
        f.write("\nA line added after the checkpoint.\n")
    with open(os.path.join(root, "Aliases.md"), "a", encoding="utf-8") as f:
        f.write("\nAnother name.\n")
    os.remove(os.path.join(root, "Teams", "Glossary.md"))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.find('.workspace[data-settled="true"]', timeout=VAULT_WAIT)
        show_panels(w, ["history"], hidden=["links", "toc"])
        card = w.wait(lambda: next(c for c in w.d.find_elements(By.CSS_SELECTOR, ".checkpoint") if "Before the edits" in c.text),
                      "the checkpoint", timeout=VAULT_WAIT)
        # The texts the page asks for, counted at the bridge's channel.
        w.d.execute_script("window.__reads = 0; const ch = window.webkit.messageHandlers.velna; const post = ch.postMessage.bind(ch);"
                           " ch.postMessage = (m) => { const n = JSON.parse(m).name;"
                           " if (n === 'read_file' || n === 'get_checkpoint_file_text' || n === 'get_checkpoint_by_id') window.__reads++;"
                           " return post(m); };")
        compare = card.find_element(By.XPATH, ".//button[normalize-space()='Compare']")
        w.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", compare)
        compare.click()
        w.wait(lambda: len(card.find_elements(By.CSS_SELECTOR, ".change")) > 0, "the changed files", timeout=VAULT_WAIT)
        rows = [r.text for r in card.find_elements(By.CSS_SELECTOR, ".change .change-open")]
        assert len(rows) == 3, rows
        assert "Aliases.md" in rows[0] and "modified" in rows[0].lower(), rows
        assert "Settings.md" in rows[1] and "modified" in rows[1].lower(), rows
        assert "Teams/Glossary.md" in rows[2] and "deleted" in rows[2].lower(), rows
        assert w.d.execute_script("return window.__reads") == 0, "texts read before a diff was opened"
        assert not w.d.find_elements(By.CSS_SELECTOR, ".diff")
        change = card.find_elements(By.CSS_SELECTOR, ".change")[1]
        change.find_element(By.CSS_SELECTOR, ".change-open").click()
        w.wait(lambda: "+ A line added after the checkpoint." in w.find(".main-diff .diff").text,
               "the added line in the diff")
        assert w.d.execute_script("return window.__reads") == 2
        w.shot("vault-compare-names-only")
    finally:
        w.quit()


def journey_vault_front_matter_and_heading_links(h):
    """Front matter shows as properties; heading links land on their heading;
    Back and Forward retrace the way."""
    w, root = open_vault(h)
    try:
        w.open_file("Getting started.md")
        table = w.find(".preview table.properties")
        w.wait(lambda: "Getting started" in table.text and "tags" in table.text, "the properties table")
        first = w.d.execute_script("return document.querySelector('.preview .md-blocks').firstElementChild.firstElementChild.tagName")
        assert first == "TABLE", first
        assert "title:" not in w.find(".preview").text
        shots_at_two_sizes(w, "vault-front-matter")

        # [[Settings#Files and links]] opens Settings.md at its heading, line 181.
        w.click_text(".preview a.wikilink", "Settings#Files and links")
        w.wait(lambda: w.title().startswith("Settings.md"), "Settings.md open")
        w.wait(lambda: w.editor_line() == 181, "the cursor on the heading, line 181")
        # Back returns to the link; Forward goes again.
        ActionChains(w.d).key_down(Keys.ALT).send_keys(Keys.ARROW_LEFT).key_up(Keys.ALT).perform()
        w.wait(lambda: w.title().startswith("Getting started.md"), "back at Getting started.md")
        ActionChains(w.d).key_down(Keys.ALT).send_keys(Keys.ARROW_RIGHT).key_up(Keys.ALT).perform()
        w.wait(lambda: w.title().startswith("Settings.md") and w.editor_line() == 181, "forward at the heading again")
        w.find('[aria-label="Back"]').click()
        w.wait(lambda: w.title().startswith("Getting started.md"), "back again by the toolbar")
        # The mouse's forward and back buttons.
        mouse_button(w, 9)
        w.wait(lambda: w.title().startswith("Settings.md"), "forward by the mouse button")
        mouse_button(w, 8)
        w.wait(lambda: w.title().startswith("Getting started.md"), "back by the mouse button")

        # [[#Next steps]] is a link within the note, not raw text.
        link = w.wait(lambda: next((a for a in w.d.find_elements(By.CSS_SELECTOR, ".preview a.wikilink") if a.text == "Next steps"), None),
                      "the link to a heading of this note")
        assert "[[#" not in w.find(".preview").text
        link.click()
        heading_line = read(os.path.join(root, "Getting started.md")).split("\n").index("## Next steps") + 1
        w.wait(lambda: w.editor_line() == heading_line, f"the cursor on line {heading_line}")
        w.find('[aria-label="Back"]').click()
        w.wait(lambda: w.editor_line() != heading_line, "back from the heading")
        assert w.title().startswith("Getting started.md")
    finally:
        w.quit()


def journey_vault_find_and_complete(h):
    """Ctrl+F finds in the note; "[[" completes note names and headings."""
    w, root = open_vault(h, auto_save=False)
    try:
        w.open_file("Settings.md")
        w.find(".editor .cm-content").click()
        ActionChains(w.d).key_down(Keys.CONTROL).send_keys("f").key_up(Keys.CONTROL).perform()
        field = w.find(".cm-search input[name=search]")
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in the find field")
        field.send_keys("Files and links", Keys.ENTER)
        w.wait(lambda: w.editor_line() == 181, "the match on line 181")
        shots_at_two_sizes(w, "vault-find-in-note")
        field.send_keys(Keys.ESCAPE)
        w.gone(".cm-search")

        w.type_at_end(Keys.ENTER, "See [[Alia")
        # Read in one step: the list is drawn again as the names come in.
        w.wait(lambda: w.d.execute_script("""return [...document.querySelectorAll('.cm-tooltip-autocomplete li')]
            .some((o) => o.textContent.startsWith('Aliases') && o.getAttribute('aria-selected') === 'true')"""),
               "Aliases offered and chosen first")
        shots_at_two_sizes(w, "vault-link-completion")
        choose_completion(w, "Aliases", "Aliases chosen")
        w.wait(lambda: editor_tail(w).endswith("See [[Aliases]]"), "the link completed and closed")
        press(w, " and [[Settings#Fil")
        choose_completion(w, "Files and links", "the heading offered")
        w.wait(lambda: editor_tail(w).endswith("[[Settings#Files and links]]"), "the heading link completed")
        # The toolbar's link button opens an empty link with the names offered.
        press(w, " ")
        w.find('.format-toolbar [aria-label="Wiki link"]').click()
        w.find(".cm-tooltip-autocomplete")
        assert editor_tail(w).endswith(" [[]]"), editor_tail(w)
    finally:
        w.quit()


def journey_vault_quick_open(h):
    """Ctrl+O finds notes by name, non-Latin ones too, fuzzy and recent first;
    the files filter narrows the tree."""
    w, root = open_vault(h)
    try:
        ActionChains(w.d).key_down(Keys.CONTROL).send_keys("o").key_up(Keys.CONTROL).perform()
        field = w.find(".quick-open input")
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in quick open")
        field.send_keys("stngs")
        w.wait(lambda: "Settings.md" in w.d.execute_script(
            "return [...document.querySelectorAll('.quick-open li')].slice(0, 3).map((l) => l.dataset.path)"), "Settings.md matched loosely")
        shots_at_two_sizes(w, "vault-quick-open")
        field.send_keys(Keys.ESCAPE)
        w.gone(".quick-open")
        quick_open(w, "Заметки", "Заметки о проекте.md")
        quick_open(w, "日本語", "日本語のメモ.md")
        # With nothing typed, the notes opened last come first.
        ActionChains(w.d).key_down(Keys.CONTROL).send_keys("p").key_up(Keys.CONTROL).perform()
        first_two = "return [...document.querySelectorAll('.quick-open li')].slice(0, 2).map((l) => l.dataset.path)"
        w.wait(lambda: w.d.execute_script(first_two) == ["日本語のメモ.md", "Заметки о проекте.md"], "recent notes first")
        press(w, Keys.ESCAPE)
        w.gone(".quick-open")

        flt = w.find(".files-filter")
        flt.send_keys("Σημ")
        w.find('.tree.filtered .tree-row[data-path="Σημειώσεις.md"]').click()
        w.wait(lambda: w.title().startswith("Σημειώσεις.md"), "the filtered note open")
        flt.send_keys(Keys.CONTROL, "a")
        flt.send_keys(Keys.BACKSPACE)
        w.tree_row("Settings.md")
    finally:
        w.quit()


def journey_vault_proposal_review(h):
    """A proposal opens for review in the main area, a diff per file at full
    width; the accept shows its progress in the review."""
    if not h.has_command("accept_proposal"):
        raise Skip("the proposal commands are not in this build")
    w, root = open_vault(h)
    try:
        old = read(os.path.join(root, "Settings.md"))
        changes = [{"file_path": "Settings.md", "new_path": None, "operation": "edit", "description": "Clarify",
                    "new_content": old.replace("Where new notes", "Where your new notes"), "old_content": old}]
        changes += [{"file_path": f"Drafts/draft {i}.md", "new_path": None, "operation": "create", "description": "Draft",
                     "new_content": f"# Draft {i}\n\n" + "Text of the draft. " * 40 + "\n", "old_content": None} for i in range(150)]
        p = proposal("p-vault", "Clarify the settings and add drafts", "Settings.md", old, old)
        p["changes"] = changes
        write_proposal(root, p)
        card = w.find('.proposal[data-id="p-vault"]')
        card.find_element(By.XPATH, ".//button[normalize-space()='Review']").click()
        review = w.find(".review")
        w.wait(lambda: "your new notes" in review.find_element(By.CSS_SELECTOR, ".diff .add").text, "the diff of Settings.md")
        assert review.size["width"] > 0.5 * w.d.get_window_size()["width"], review.size
        assert len(w.d.find_elements(By.CSS_SELECTOR, ".review-file")) == 151
        shots_at_two_sizes(w, "vault-proposal-review")
        watch_added(w, ".review-progress", "__reviewProgress")
        w.press(review, "Accept")
        w.wait(lambda: os.path.isfile(os.path.join(root, "Drafts", "draft 149.md")), "the proposal applied", timeout=VAULT_WAIT)
        w.gone(".review")
        assert w.d.execute_script("return window.__reviewProgress") >= 1, "no progress shown during the accept"
        # The status line's indicator appears only past 300 ms, which an accept
        # of these files may or may not take: it is not asserted here.
        assert "Where your new notes" in read(os.path.join(root, "Settings.md"))
    finally:
        w.quit()


def journey_vault_outside_files_and_refresh(h):
    """Files added outside Velna show when the window comes back; the
    Refresh button takes its own click even with the tree scrolled."""
    w, root = open_vault(h)
    try:
        with open(os.path.join(root, "Added outside.md"), "w", encoding="utf-8") as f:
            f.write("# Added outside\n")
        focus_window(w)
        w.tree_row("Added outside.md")
        shots_at_two_sizes(w, "vault-open")
        w.d.execute_script("document.querySelector('.tree-scroll').scrollTop = 400")
        button = w.find('.files-panel [aria-label="Refresh"]')
        assert w.d.execute_script("""
            const b = arguments[0].getBoundingClientRect();
            const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
            return arguments[0].contains(hit);""", button), "something covers the Refresh button"
        selected = w.d.execute_script("return document.querySelector('.tree-row.selected')?.dataset.path ?? null")
        button.click()
        assert w.d.execute_script("return document.querySelector('.tree-row.selected')?.dataset.path ?? null") == selected
    finally:
        w.quit()


def journey_vault_search_partial(h):
    """Search by meaning while the vault is still being indexed says that the
    results cover only part of it."""
    resources = stand_in_resources()
    if not resources or not h.has_command("semantic_search"):
        raise Skip("the stand-in models or the semantic commands are missing")
    h.cli("ensure_model_available", env_extra={"VELNA_RESOURCE_DIR": resources})
    w, root = open_vault(h)
    try:
        show_panels(w, ["search"])
        field = w.find('input[aria-label="Search by meaning"]')
        field.send_keys("garden lantern", Keys.ENTER)
        # Indexing the vault with the stand-in model can end before the first
        # answer; results shown then without the note are right, and there is
        # nothing partial left to show.
        def answered():
            if "cover only the files indexed so far" in " ".join(texts(w, ".semantic .partial")):
                return "partial"
            shown = texts(w, ".semantic .search-results li") + texts(w, ".semantic .muted")
            return "whole" if any(t.startswith("Nothing similar found") for t in shown) or texts(w, ".semantic .search-results li") else None
        if w.wait(answered, "the partial-results note or whole results") == "whole":
            raise Skip("the vault was wholly indexed before the search answered")
        w.shot("vault-search-partial")
    finally:
        w.quit()


# Notes that share their names across language folders, linked by name and
# by part of their folder path, with headings.
HANDBOOK = {
    "README.md": "# Start\n\nSee [[Settings]].\n",
    "en/Settings.md": "# Settings\n\n## Files and links\n",
    "de/Settings.md": "# Einstellungen\n",
    "de/Sync/Sync einrichten.md": "# Sync einrichten\n\nLies [[Sync/Sicherheit und Datenschutz#Verschlüsselung]],\n"
                                  "[[Settings]] und [[Sync/Nirgends]].\n",
    "de/Sync/Sicherheit und Datenschutz.md": "# Sicherheit und Datenschutz\n\n## Verschlüsselung\n\nEnde.\n",
    "ja/ユーザーインターフェイス/設定.md": "# 設定\n\n## 表示\n",
    "zh-TW/使用者介面/設定.md": "# 設定\n\n## 外觀\n\n深色主題。\n",
    "zh-TW/團隊/商業授權.md": "# 商業授權\n\n見 [[設定]] 與 [[設定#外觀]]。\n",
}


def preview_link(w, text):
    return w.wait(lambda: next((a for a in w.d.find_elements(By.CSS_SELECTOR, ".preview a.wikilink") if a.text == text), None),
                  f"the link “{text}” in the preview")


def journey_namesake_links(h):
    """In a handbook whose notes share names across language folders, a wiki
    link opens the namesake nearest its note, a link written with part of a
    folder path finds its note, and "[[" offers the nearest namesake by its
    bare name and that note's headings."""
    root = h.project("Handbook", HANDBOOK)
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.find('.workspace[data-settled="true"]', timeout=VAULT_WAIT)
        quick_open(w, "商業授權", "zh-TW/團隊/商業授權.md")
        preview_link(w, "設定").click()
        w.wait(lambda: w.title().startswith("zh-TW/使用者介面/設定.md"), "the Chinese 設定 open, not the Japanese one")
        w.find('[aria-label="Back"]').click()
        w.wait(lambda: w.title().startswith("zh-TW/團隊/商業授權.md"), "back at 商業授權")
        preview_link(w, "設定#外觀").click()
        w.wait(lambda: w.title().startswith("zh-TW/使用者介面/設定.md") and w.editor_line() == 3, "the heading 外觀")

        # A link with part of a folder path: coloured as a link, and followed
        # to its heading; only the link to no note is marked.
        quick_open(w, "Sync einrichten", "de/Sync/Sync einrichten.md")
        w.wait(lambda: w.d.find_elements(By.CSS_SELECTOR, ".preview a.wikilink.unresolved"), "the link to no note marked")
        unresolved = texts(w, ".preview a.wikilink.unresolved")
        assert unresolved == ["Sync/Nirgends"], unresolved
        w.shot("namesake-links")
        preview_link(w, "Sync/Sicherheit und Datenschutz#Verschlüsselung").click()
        w.wait(lambda: w.title().startswith("de/Sync/Sicherheit und Datenschutz.md") and w.editor_line() == 3,
               "the heading Verschlüsselung")
        w.find('[aria-label="Back"]').click()
        w.wait(lambda: w.title().startswith("de/Sync/Sync einrichten.md"), "back at Sync einrichten")
        preview_link(w, "Settings").click()
        w.wait(lambda: w.title().startswith("de/Settings.md"), "the German Settings open")

        # "[[" in the Chinese note, not saved: its own 設定 by the bare name,
        # the Japanese one by its path, then the headings of the Chinese one.
        quick_open(w, "商業授權", "zh-TW/團隊/商業授權.md")
        w.type_at_end(Keys.ENTER, "[[設定")
        options = lambda: texts(w, ".cm-tooltip-autocomplete li")
        w.wait(lambda: any(o.startswith("ja/ユーザーインターフェイス/設定") for o in options()), "the Japanese 設定 by its path")
        near = [o for o in options() if o.startswith("設定")]
        assert len(near) == 1 and "zh-TW/使用者介面" in near[0], options()
        w.shot("namesake-completion")
        press(w, "#")
        w.wait(lambda: any(o.startswith("外觀") for o in options()), "the Chinese note's heading offered")
        assert not any(o.startswith("表示") for o in options()), options()
        choose_completion(w, "外觀", "the Chinese heading chosen")
        w.wait(lambda: editor_tail(w).endswith("[[設定#外觀]]"), "the heading link completed")
        preview_link(w, "設定#外觀")
        assert read(os.path.join(root, "zh-TW/團隊/商業授權.md")) == HANDBOOK["zh-TW/團隊/商業授權.md"]  # not saved
    finally:
        w.quit()


def journey_typing_into_opening_dialogs(h):
    """A person who types the moment a dialog opens: every key lands in the
    dialog, none in the document that opens behind it."""
    root = h.project("Quick", {"start.md": "# Start\n"})
    h.save_prefs(dict(QUIET, auto_save=True))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.tree_row("start.md").click()
        before = set(os.listdir(root))
        for name in ("Fast note", "Second note"):
            w.tree_row("start.md").click()  # new items go beside it, at the top
            w.find('[aria-label="New file"]').click()
            ActionChains(w.d).send_keys(name, Keys.ENTER).perform()  # no wait for the dialog
            w.wait(lambda: os.path.isfile(os.path.join(root, name + ".md")), f"{name}.md on disk")
            # The dialog makes the file, then closes.
            w.gone(".modal")
            # The folder dialog right after, while the new note's editor appears.
            w.find('[aria-label="New folder"]').click()
            ActionChains(w.d).send_keys(name + " folder", Keys.ENTER).perform()
            w.wait(lambda: os.path.isdir(os.path.join(root, name + " folder")), f"the folder of {name}")
        made = sorted(set(os.listdir(root)) - before)
        assert made == ["Fast note folder", "Fast note.md", "Second note folder", "Second note.md"], made
        for f in ("Fast note.md", "Second note.md"):
            assert read(os.path.join(root, f)) == "", (f, read(os.path.join(root, f)))
        assert read(os.path.join(root, "start.md")) == "# Start\n"
    finally:
        w.quit()


# ---- the app's own help: the Help menu, every listed shortcut, and what the onboarding texts name

def chord(w, *keys):
    """Modifier keys held while the last key is pressed, as from the keyboard."""
    chain = ActionChains(w.d)
    for k in keys[:-1]:
        chain.key_down(k)
    chain.send_keys(keys[-1])
    for k in reversed(keys[:-1]):
        chain.key_up(k)
    chain.perform()


def dialog_title(w):
    return w.d.execute_script("return document.getElementById('dialog-title')?.textContent ?? ''")


def select_in_editor(w, text):
    """Selects the first occurrence of text in the editor, which takes the focus."""
    w.d.execute_script("""
        const v = document.querySelector('.document .editor').cmView;
        const at = v.state.doc.toString().indexOf(arguments[0]);
        v.dispatch({selection: {anchor: at, head: at + arguments[0].length}});
        v.focus();""", text)
    w.wait(lambda: w.d.execute_script("return document.activeElement?.classList.contains('cm-content')"), "focus in the editor")


def help_menu(w, item):
    w.click_text(".topbar button", "Help")
    w.find('.menu[aria-label="Help"]')
    w.click_text('.menu[aria-label="Help"] button span', item)
    w.gone('.menu[aria-label="Help"]')


def journey_help_menu_and_every_shortcut(h):
    """The Help menu holds the shortcut overview, the onboarding documents and
    About; every shortcut the overview lists does what it says."""
    root = h.project("Handbook", {"notes/first.md": "# First\n\nPlain words here.\n", "second.md": "# Second\n"})
    h.save_prefs(dict(QUIET, auto_save=False))
    w = Window(h)
    tried = set()

    def key(name, *keys):
        tried.add(name)
        chord(w, *keys)

    def key_shows_dialog(name, keys, title):
        """A key that opens a dialog, which Escape then closes."""
        key(name, *keys)
        w.wait(lambda: dialog_title(w) == title, f"“{title}” by {name}")
        press(w, Keys.ESCAPE)
        w.gone(".modal")
    try:
        open_by_path(w, root)
        w.wait(lambda: w.title().startswith("Starter_Document.md"), "the starter document open")
        help_menu(w, "Keyboard shortcuts")
        w.wait(lambda: dialog_title(w) == "Keyboard shortcuts", "the shortcut overview")
        listed = set(w.d.execute_script(
            "return [...document.querySelectorAll('.modal td:first-child')].flatMap((td) => td.textContent.split(' or '))"))
        assert {"Ctrl+B", "Ctrl+I", "Ctrl+K", "Ctrl+N", "Ctrl+S", "Ctrl+F", "Ctrl+Shift+F", "Alt+Left", "Alt+Right",
                "Ctrl+W", "Ctrl+O", "Ctrl+P"} <= listed, listed
        shots_at_two_sizes(w, "help-shortcut-overview")
        press(w, Keys.ESCAPE)
        w.gone(".modal")
        key_shows_dialog("F1", [Keys.F1], "Keyboard shortcuts")
        key_shows_dialog("Ctrl+/", [Keys.CONTROL, "/"], "Keyboard shortcuts")

        # The onboarding documents and About.
        help_menu(w, "Markdown basics")
        w.wait(lambda: w.title().startswith("Markdown_Formatting_Basics.md"), "the Markdown basics open")
        os.remove(os.path.join(root, "Welcome.md"))
        focus_window(w)
        w.gone('.tree-row[data-path="Welcome.md"]')
        help_menu(w, "Welcome")
        w.wait(lambda: dialog_title(w) == "Welcome.md is not in this project", "the offer to put it back")
        w.click_text(".modal button", "Put them back")
        w.wait(lambda: w.title().startswith("Welcome.md"), "Welcome.md written back and open")
        assert read(os.path.join(root, "Welcome.md")).startswith("# Welcome to Velna")
        help_menu(w, "About Velna")
        w.wait(lambda: dialog_title(w) == "About Velna", "About")
        w.click_text(".modal button", "Close")
        w.gone(".modal")

        # Notes: new, open by name, save, back and forward, close.
        w.tree_row("notes").click()
        key("Ctrl+N", Keys.CONTROL, "n")
        w.wait(lambda: dialog_title(w) == "New file", "the new-note dialog")
        w.dialog_input("Keys")
        w.wait(lambda: os.path.isfile(os.path.join(root, "notes", "Keys.md")), "the note made in the selected folder")
        w.wait(lambda: w.title().startswith("notes/Keys.md"), "the new note open")
        for name, k in (("Ctrl+O", "o"), ("Ctrl+P", "p")):
            key(name, Keys.CONTROL, k)
            field = w.find(".quick-open input")
            w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in quick open")
            field.send_keys("first" if k == "o" else "Keys")
            target = "notes/first.md" if k == "o" else "notes/Keys.md"
            w.wait(lambda: w.d.execute_script("return document.querySelector('.quick-open li.active')?.dataset.path") == target, target)
            field.send_keys(Keys.ENTER)
            w.gone(".quick-open")
            w.wait(lambda: w.title().startswith(target), f"{target} open by {name}")
        w.type_at_end(Keys.ENTER, "Bold words and more.")
        w.find(".doc-title .dirty")
        key("Ctrl+S", Keys.CONTROL, "s")
        w.wait(lambda: read(os.path.join(root, "notes", "Keys.md")) == "\nBold words and more.", "the note saved")

        # Editing: bold, italic, link, undo, redo.
        select_in_editor(w, "words")
        key("Ctrl+B", Keys.CONTROL, "b")
        w.wait(lambda: "Bold **words** and more." in w.editor_text(), "bold")
        key("Ctrl+B", Keys.CONTROL, "b")
        w.wait(lambda: "Bold words and more." in w.editor_text(), "bold taken off again")
        select_in_editor(w, "more")
        key("Ctrl+I", Keys.CONTROL, "i")
        w.wait(lambda: "and *more*." in w.editor_text(), "italic")
        select_in_editor(w, "Bold")
        key("Ctrl+K", Keys.CONTROL, "k")
        press(w, "https://example.org")
        w.wait(lambda: "[Bold](https://example.org) words" in w.editor_text(), "a link with the selection as its text")
        key("Ctrl+Z", Keys.CONTROL, "z")
        w.wait(lambda: "[Bold](https://example.org)" not in w.editor_text(), "the link typed undone")
        key("Ctrl+Y", Keys.CONTROL, "y")
        w.wait(lambda: "[Bold](https://example.org)" in w.editor_text(), "redone by Ctrl+Y")
        key("Ctrl+Z", Keys.CONTROL, "z")
        key("Ctrl+Shift+Z", Keys.CONTROL, Keys.SHIFT, "z")
        w.wait(lambda: "[Bold](https://example.org)" in w.editor_text(), "redone by Ctrl+Shift+Z")

        # Finding.
        key("Ctrl+F", Keys.CONTROL, "f")
        w.find(".cm-search input[name=search]")
        press(w, Keys.ESCAPE)
        w.gone(".cm-search")
        key("Ctrl+Shift+F", Keys.CONTROL, Keys.SHIFT, "f")
        w.wait(lambda: w.d.execute_script("return document.activeElement?.getAttribute('aria-label')") == "Search text",
               "focus in the project search")

        # Back, forward, close (Alt+arrows in a text field move by words there).
        key("Ctrl+S", Keys.CONTROL, "s")
        w.gone(".doc-title .dirty")
        w.find(".editor .cm-content").click()
        key("Alt+Left", Keys.ALT, Keys.ARROW_LEFT)
        w.wait(lambda: w.title().startswith("notes/first.md"), "back at first.md")
        key("Alt+Right", Keys.ALT, Keys.ARROW_RIGHT)
        w.wait(lambda: w.title().startswith("notes/Keys.md"), "forward at Keys.md")
        assert read(os.path.join(root, "notes", "Keys.md")) == "\n[Bold](https://example.org) words and *more*."
        # Tab indents in the editor; Escape, then Tab is the way out.
        w.find(".editor .cm-content").click()
        tried.add("Escape, then Tab")
        leave_editor(w, back=False)
        key("Ctrl+W", Keys.CONTROL, "w")
        w.wait(lambda: not w.title(), "the note closed")
        w.find(".empty-doc")

        # The file list: rename, delete and the item's menu, by key and by a right-click.
        # The first click opens the file (the editor takes the focus), a second one keeps it on the row.
        w.tree_row("second.md").click()
        w.wait(lambda: w.title().startswith("second.md"), "second.md open")
        w.tree_row("second.md").click()
        w.wait(lambda: focused(w) == "second.md", "the row focused")
        key_shows_dialog("F2", [Keys.F2], "Rename or move")
        key_shows_dialog("Delete", [Keys.DELETE], "Delete file")
        assert os.path.isfile(os.path.join(root, "second.md"))
        key("Shift+F10", Keys.SHIFT, Keys.F10)
        menu = w.find('.menu[aria-label="Actions for second.md"]')
        items = texts(w, '.menu[aria-label="Actions for second.md"] button span:first-child')
        assert {"Rename or move…", "Show in the file manager", "Move to the Trash…", "Version history"} <= set(items), items
        press(w, Keys.ESCAPE)
        w.gone('.menu[aria-label="Actions for second.md"]')
        ActionChains(w.d).context_click(w.tree_row("notes")).perform()
        w.find('.menu[aria-label="Actions for notes"]')
        w.shot("help-file-menu")
        w.click_text('.menu[aria-label="Actions for notes"] button span', "Rename or move…")
        w.dialog_input("handbook notes")
        w.wait(lambda: os.path.isdir(os.path.join(root, "handbook notes")), "the folder renamed from its menu")

        # Tabs, the split and the graph view, by their keys.
        w.open_file("second.md")
        ctrl_click(w, w.tree_row("Starter_Document.md"))
        w.wait(lambda: len(tab_list(w)) == 2, "two tabs")
        for name, keys, path in (("Ctrl+Tab", (Keys.CONTROL, Keys.TAB), "second.md"),
                                 ("Ctrl+PageDown", (Keys.CONTROL, Keys.PAGE_DOWN), "Starter_Document.md"),
                                 ("Ctrl+PageUp", (Keys.CONTROL, Keys.PAGE_UP), "second.md"),
                                 ("Ctrl+Shift+Tab", (Keys.CONTROL, Keys.SHIFT, Keys.TAB), "Starter_Document.md")):
            key(name, *keys)
            w.wait(lambda: w.title().startswith(path), f"{path} by {name}")
        key("Ctrl+\\", Keys.CONTROL, "\\")
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".pane")) == 2, "the main area split")
        chord(w, Keys.CONTROL, "\\")
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".pane")) == 1, "the split closed")
        # The tab moves to a side of its own, and back: the side left empty closes.
        key("Ctrl+Shift+\\", Keys.CONTROL, Keys.SHIFT, "\\")
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".pane")) == 2, "the tab moved to a side of its own")
        chord(w, Keys.CONTROL, Keys.SHIFT, "\\")
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".pane")) == 1, "the tab back, its side closed")
        key("Ctrl+Shift+E", Keys.CONTROL, Keys.SHIFT, "e")
        w.find('[role="region"][aria-label="Graph"]')
        press(w, Keys.ESCAPE)
        w.gone('[role="region"][aria-label="Graph"]')

        # A proposal's review steps from changed file to changed file.
        show_panels(w, ["proposals"])
        two = proposal("p-keys", "Two notes", "k1.md", None, "One.\n")
        two["changes"][0]["operation"] = "create"
        two["changes"].append({"file_path": "k2.md", "new_path": None, "operation": "create", "description": "k2",
                               "new_content": "Two.\n", "old_content": None})
        write_proposal(root, two)
        card_button(w, "p-keys", "Review").click()
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".review .review-file .diff")) == 2, "both diffs")
        w.find(".review .review-file .diff").click()
        shown = lambda: w.d.execute_script("return document.activeElement.getAttribute('aria-label')")
        for name, path in (("N", "k2.md"), ("P", "k1.md"), ("J", "k2.md"), ("K", "k1.md")):
            key(name, name.lower())
            w.wait(lambda: shown() == path, f"{path} by {name}")

        assert tried == listed, f"listed but not tried: {listed - tried}; tried but not listed: {tried - listed}"
    finally:
        w.quit()


def journey_task_boxes(h):
    """Task items show as boxes in the preview; a click there, or on the
    "[ ]" in the editor, ticks them off in the note, each one undo step."""
    root = h.project("Chores", {"todo.md": "# To do\n\n- [ ] Water the plants\n- [x] Post the letter\n\n> - [ ] Quoted task\n\n"
                                           "```\n- [ ] not a task in code\n```\n\nText after.\n"})
    h.save_prefs(dict(QUIET, auto_save=False))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("todo.md")
        boxes = lambda: w.d.execute_script("return [...document.querySelectorAll('.preview input.task-box')].map((b) => b.checked)")
        w.wait(lambda: boxes() == [False, True, False], "three boxes in the preview")
        assert "[ ]" not in w.find(".preview").text.split("- [ ] not a task")[0], w.find(".preview").text
        w.shot("task-boxes")
        w.find(".preview input.task-box").click()
        w.wait(lambda: "- [x] Water the plants" in w.editor_text(), "the first task ticked off in the text")
        w.wait(lambda: boxes() == [True, True, False], "the preview following")
        # The quoted one, in a block of its own.
        w.d.find_elements(By.CSS_SELECTOR, ".preview input.task-box")[2].click()
        w.wait(lambda: "> - [x] Quoted task" in w.editor_text(), "the quoted task ticked off")
        assert "- [ ] not a task in code" in w.editor_text()
        # One undo takes one tick back.
        w.d.execute_script("document.querySelector('.document .editor').cmView.focus()")
        chord(w, Keys.CONTROL, "z")
        w.wait(lambda: "> - [ ] Quoted task" in w.editor_text(), "the last tick undone")
        assert "- [x] Water the plants" in w.editor_text(), w.editor_text()
        # The box shows what the text says, also when the text came back to an earlier state.
        w.wait(lambda: boxes() == [True, True, False], "the preview showing the tick undone")
        # In the editor: a click on the box of the second task.
        w.find(".editor .cm-task-box")
        box = w.d.find_elements(By.CSS_SELECTOR, ".editor .cm-task-box")[1]
        assert box.text == "[x]", box.text
        box.click()
        w.wait(lambda: "- [ ] Post the letter" in w.editor_text(), "the editor's box unticked")
        w.wait(lambda: boxes() == [True, False, False], "the preview following the editor")
        chord(w, Keys.CONTROL, "s")
        w.wait(lambda: read(os.path.join(root, "todo.md")).startswith("# To do\n\n- [x] Water the plants\n- [ ] Post the letter\n"),
               "the ticks saved")
    finally:
        w.quit()


def directions(w, css):
    """{text: computed direction} of the elements `css` matches."""
    return dict(w.d.execute_script("""return [...document.querySelectorAll(arguments[0])]
        .map((e) => [e.textContent.trim(), getComputedStyle(e).direction])""", css))


def journey_right_to_left_note(h):
    """A note mixing Arabic, Hebrew and English: each line of the editor and
    each block of the preview takes its direction from its own text."""
    root = h.project("Languages", {"mixed.md": "# مرحبا بالعالم\n\nThis paragraph is English.\n\nهذه فقرة باللغة العربية.\n\n"
                                               "- שלום עולם\n- עוד פריט\n\nEnglish again.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("mixed.md")
        lines = lambda: directions(w, ".editor .cm-line")
        w.wait(lambda: lines().get("هذه فقرة باللغة العربية.") == "rtl", "the Arabic line right to left in the editor")
        found = lines()
        assert found["This paragraph is English."] == "ltr", found
        assert found["# مرحبا بالعالم"] == "rtl" and found["- שלום עולם"] == "rtl", found
        blocks = lambda: directions(w, ".preview h1, .preview p, .preview li")
        w.wait(lambda: blocks().get("هذه فقرة باللغة العربية.") == "rtl", "the Arabic paragraph right to left in the preview")
        found = blocks()
        assert found["مرحبا بالعالم"] == "rtl" and found["שלום עולם"] == "rtl", found
        assert found["This paragraph is English."] == "ltr" and found["English again."] == "ltr", found
        # The Arabic paragraph and the Hebrew items end at the right edge of their boxes.
        for css, start in ((".preview p", "هذه"), (".preview li", "שלום")):
            right = w.d.execute_script("""
                const p = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.startsWith(arguments[1]));
                const r = document.createRange(); r.selectNodeContents(p);
                return [r.getBoundingClientRect().right, p.getBoundingClientRect().right]""", css, start)
            assert abs(right[0] - right[1]) < 2, (css, right)
        assert w.d.execute_script("return getComputedStyle(document.querySelector('.preview ul')).direction") == "rtl"
        shots_at_two_sizes(w, "right-to-left-note")
    finally:
        w.quit()


def journey_search_totals_and_model_advice(h):
    """The search's totals are the sum of its per-file counts; a file with
    more lines than are listed says so, and shows them all on request. The
    model's set-up names the folders it looked in."""
    many = "".join(f"line {i} holds the needle\n" for i in range(25))
    root = h.project("Counts", {"many.md": many, "few.md": "needle\nnothing\nneedle again\nneedle\n", "one.txt": "a needle\n",
                                "needle list.md": "no match inside\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.tree_row("many.md")
        chord(w, Keys.CONTROL, Keys.SHIFT, "f")
        field = w.find('input[aria-label="Search text"]')
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in the search field")
        field.send_keys("needle", Keys.ENTER)
        status = lambda: w.find(".search-panel .search-summary").text
        w.wait(lambda: status().startswith("29 matching lines in 3 files"), "the totals: " + status())
        assert "1 file name matching" in status(), status()
        counts = dict(w.d.execute_script("""return [...document.querySelectorAll('.search-results > li')].map((li) =>
            [li.dataset.file, Number(li.querySelector('.count')?.textContent ?? 0)])"""))
        assert counts == {"many.md": 25, "few.md": 3, "one.txt": 1, "needle list.md": 0}, counts
        assert sum(counts.values()) == 29
        many_file = w.find('.search-results > li[data-file="many.md"]')
        assert len(many_file.find_elements(By.CSS_SELECTOR, ".result-line[data-line]")) == 10
        assert "Only the first 10 of 25 lines are shown." in many_file.text, many_file.text
        w.shot("search-totals")
        many_file.find_element(By.XPATH, ".//button[normalize-space()='Show all 25']").click()
        w.wait(lambda: len(w.find('.search-results > li[data-file="many.md"]').find_elements(By.CSS_SELECTOR, ".result-line[data-line]")) == 25,
               "all 25 lines listed")
        assert status().startswith("29 matching lines in 3 files")
        w.click_in_view('.search-results > li[data-file="many.md"] .result-line[data-line="25"]')
        w.wait(lambda: w.title().startswith("many.md") and w.editor_line() == 25, "line 25 of many.md")

        if h.has_command("download_model"):
            # The offer to download; a click would reach outside this machine,
            # which the model journeys serve from a local server instead.
            button = w.wait(lambda: next((b for b in w.d.find_elements(By.CSS_SELECTOR, ".semantic .model-download button")
                                          if b.text == "Download the search model (about 90 MB) from huggingface.co"), None),
                            "the download button")
            assert button.size["height"] < 60
            w.shot("model-advice")
    finally:
        w.quit()


def journey_quick_open_ranks_the_exact_name_first(h):
    """Quick open lists the note of exactly the name typed first, then names
    that begin with it, then the rest, even when the rest was opened lately."""
    root = h.project("Ranking", {"Sync settings and selective syncing.md": "# Sync\n", "Settings overview.md": "# Overview\n",
                                 "Help/Settings.md": "# Settings\n", "Appearance settings.md": "# Look\n",
                                 "settings-archive/old.md": "# Old\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        quick_open(w, "Sync settings", "Sync settings and selective syncing.md")
        chord(w, Keys.CONTROL, "o")
        field = w.find(".quick-open input")
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in quick open")
        field.send_keys("Settings")
        order = "return [...document.querySelectorAll('.quick-open li')].map((l) => l.dataset.path)"
        w.wait(lambda: w.d.execute_script(order)[:2] == ["Help/Settings.md", "Settings overview.md"],
               "the exact name, then the name that begins with it: " + repr(w.d.execute_script(order)))
        rest = w.d.execute_script(order)[2:]
        assert "Sync settings and selective syncing.md" in rest and "Appearance settings.md" in rest, rest
        w.shot("quick-open-ranking")
        field.send_keys(Keys.ENTER)
        w.wait(lambda: w.title().startswith("Help/Settings.md"), "Settings.md open")
    finally:
        w.quit()


def journey_backlinks_and_history_texts(h):
    """Backlinks come by note, with a count, unfolding to their lines; the
    history says when versions are recorded, and labels the links Velna
    rewrote after a rename as its own."""
    root = h.project("Web of notes", {"Hub.md": "# Hub\n",
                                      "Spoke.md": "# Spoke\n\nSee [[Hub]].\n\nAnd [[Hub]] again.\n",
                                      "Rim.md": "# Rim\n\nOnce: [[Hub]].\n"})
    h.save_prefs(dict(QUIET, auto_versioning={"on_every_save": False}))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("Hub.md")
        show_panels(w, ["links", "history"], hidden=["toc"])
        group = lambda name: w.find(f'.links-panel .backlinks li[data-source="{name}"]')
        w.wait(lambda: group("Spoke.md").find_element(By.CSS_SELECTOR, ".count").text == "2", "Spoke.md with 2 links")
        assert group("Rim.md").find_element(By.CSS_SELECTOR, ".count").text == "1"
        folded = "return !arguments[0].querySelector('details').open"
        assert w.d.execute_script(folded, group("Spoke.md")), "the lines shown before the note is unfolded"
        group("Spoke.md").find_element(By.CSS_SELECTOR, "summary").click()
        w.wait(lambda: [e.text for e in group("Spoke.md").find_elements(By.CSS_SELECTOR, ".backlink-lines .result-line")] ==
               ["3 See [[Hub]].", "5 And [[Hub]] again."], "the two lines of Spoke.md")
        w.shot("backlinks-by-note")
        group("Spoke.md").find_elements(By.CSS_SELECTOR, ".backlink-lines .result-line")[1].click()
        w.wait(lambda: w.title().startswith("Spoke.md") and w.editor_line() == 5, "Spoke.md at line 5")

        # No versions yet: the panel says what records one with these settings.
        w.wait(lambda: "Leaving the note after changing it" in w.find(".history-panel .no-versions").text, "the history's empty text")

        # Renaming Hub.md rewrites the links in Spoke.md and Rim.md: Velna's own edits.
        w.tree_row("Hub.md").click()
        w.find('[aria-label="Rename"]').click()
        w.dialog_input("Centre.md")
        w.wait(lambda: dialog_title(w) == "Update links?", "the offer to update links", timeout=VAULT_WAIT)
        w.click_text(".modal button", "Update links")
        w.wait(lambda: read(os.path.join(root, "Rim.md")) == "# Rim\n\nOnce: [[Centre]].\n", "the links rewritten")
        focus_window(w)  # the window's look for outside changes
        w.open_file("Rim.md")
        w.wait(lambda: texts(w, ".history-panel .version strong")[:1] == ["Updated by Velna"], "the rewrite labelled Velna's own")
        # Nothing tells the look on focus that the rewritten notes changed outside Velna.
        changes = h.cli("--root", root, "get_working_changes")
        assert not {"Rim.md", "Spoke.md"} & set(changes["files_modified"] + changes["files_new"]), changes
        labels = texts(w, ".history-panel .version strong")
        assert "Changed outside Velna" not in labels, labels
        w.shot("history-velnas-own-edit")
    finally:
        w.quit()


def journey_left_column_on_a_vault(h):
    """At 1600x1000 on a vault the file list takes most of the left column;
    an empty Proposals panel folds; search takes what it needs; a size the
    person sets is kept for the next start."""
    w, root = open_vault(h)
    try:
        w.resize(1600, 1000)
        side = lambda: w.find(".side-pane.left").size["height"]
        files = lambda: w.find('[data-panel="files"]').size["height"]
        w.wait(lambda: files() > 0.8 * side(), f"the file list taking most of the column ({files()} of {side()})")
        assert "collapsed" in w.find('[data-panel="proposals"]').get_attribute("class")
        w.shot("left-column-1600x1000")
        chord(w, Keys.CONTROL, Keys.SHIFT, "f")
        w.find('[data-panel="search"] input[aria-label="Search text"]')
        w.wait(lambda: files() > 0.5 * side(), f"the file list keeping most of it beside search ({files()} of {side()})")
        w.shot("left-column-with-search-1600x1000")
        # A proposal arriving unfolds its panel.
        write_proposal(root, proposal("p-left", "Tidy a note", "Settings.md", read(os.path.join(root, "Settings.md")),
                                      read(os.path.join(root, "Settings.md")) + "\nTidied.\n"))
        w.wait(lambda: "collapsed" not in w.find('[data-panel="proposals"]').get_attribute("class"), "the proposals unfolding")
        # The person moves the split under the file list; that size stays.
        divider = w.find(".side-pane.left .panel-divider")
        top = w.find(".side-pane.left").location["y"]
        ActionChains(w.d).drag_and_drop_by_offset(divider, 0, int(top + 0.6 * side()) - divider.location["y"]).perform()
        w.wait(lambda: h.cli("get_preferences")["panel_layout"]["leftDividers"] != [50.0], "the split saved")
        saved = h.cli("get_preferences")["panel_layout"]["leftDividers"]
    finally:
        w.quit()
    w = Window(h)
    try:
        open_by_path(w, root)
        w.tree_row("Settings.md")
        w.resize(1600, 1000)
        w.find('.side-pane.left[data-sizes="set"]')
        w.wait(lambda: "collapsed" not in w.find('[data-panel="proposals"]').get_attribute("class"), "the waiting proposal read")
        share = w.find('[data-panel="files"]').size["height"] / w.find(".side-pane.left").size["height"]
        assert abs(share * 100 - saved[0]) < 8, (share, saved)
        w.shot("left-column-kept-1600x1000")
    finally:
        w.quit()


# ---- nothing typed is lost at a close or a logout; keys land where the person put them

def close_button(w):
    """The window manager's close button: WM_DELETE_WINDOW sent to velna's
    window, as a window manager sends it (the driver's own close goes around
    the window's question). The display has no window manager: the window
    is found among the root's children by its class and size."""
    import ctypes
    import re
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=30).stdout
    found = [(int(m.group(3)) * int(m.group(4)), int(m.group(1), 16))
             for m in re.finditer(r'(0x[0-9a-f]+) .*\("velna" "[^"]*"\)\s+(\S+ )?(\d+)x(\d+)', out)]
    assert found, "no velna window on the display:\n" + out

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display, "no X display"
    try:
        window = max(found)[1]
        e = Event()
        e.xclient.type = 33  # ClientMessage
        e.xclient.window = window
        e.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        e.xclient.format = 32
        e.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        assert x11.XSendEvent(display, window, 0, 0, ctypes.byref(e)), "the close could not be sent"
        x11.XFlush(ctypes.c_void_p(display))
    finally:
        x11.XCloseDisplay(ctypes.c_void_p(display))


def two_sizes(w, name):
    """Screenshots at 1600x1000 and 1024x700, then back to 1280x800."""
    for width, height in ((1600, 1000), (1024, 700)):
        w.resize(width, height)
        # The window has the size before the page has laid itself out in it.
        w.wait(lambda: w.d.execute_script("return window.innerWidth") == width, f"the page {width} wide")
        w.d.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        w.shot(f"{name}-{width}x{height}")
    w.resize(1280, 800)


def draft_of(h, root, path):
    return h.cli("--root", root, "get_recovery_draft", json.dumps({"path": path}))


def unsaved_dialog(w, title):
    """The page's own question (a .modal), with its buttons' texts."""
    w.wait(lambda: dialog_title(w) == title, f"the dialog “{title}”")
    return texts(w, ".modal .modal-buttons button")


def journey_unsaved_text_at_logout(h):
    """A logout or a kill (SIGTERM) right after the last key: with auto-save
    on the text is in the note; with it off it is kept as a recovery draft,
    never in the note, and the next open of the note offers it back."""
    start = "---\ntitle: Log\n---\nStart.\n"
    root = h.project("Logout", {"log.md": start, "other.md": "# Other\n"})
    path = os.path.join(root, "log.md")
    h.save_prefs(dict(QUIET, auto_save=True))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("log.md")
        w.type_at_end("Saved at logout.")
        w.end_and_wait(lambda pids: [os.kill(p, signal.SIGTERM) for p in pids])
    finally:
        w.quit()
    assert read(path) == start + "Saved at logout.", repr(read(path))
    assert draft_of(h, root, "log.md") is None, "a draft stayed beside the saved note"

    h.save_prefs({"auto_save": False})
    for answer in ("Restore unsaved changes", "Discard"):
        w = Window(h)
        try:
            open_by_path(w, root)
            w.open_file("log.md")
            w.type_at_end(" Kept: " + answer)
            w.end_and_wait(lambda pids: [os.kill(p, signal.SIGTERM) for p in pids])
        finally:
            w.quit()
        assert read(path) == start + "Saved at logout.", "the unsaved text went into the note: " + repr(read(path))
        draft = draft_of(h, root, "log.md")
        assert draft and draft["text"] == start + "Saved at logout. Kept: " + answer, draft
        # Without the project's record of its open tabs (which would bring the
        # text back into its tab, as the tabs journey shows), the note opened
        # by hand asks about the draft.
        h.save_prefs({"recent_projects": []})

        w = Window(h)
        try:
            # The kept draft brings its project back at the start, the note open with its offer.
            w.find(".workspace")
            w.wait(lambda: w.title().startswith("log.md"), "the note with the draft open")
            buttons = unsaved_dialog(w, "Unsaved changes found")
            assert buttons == ["Restore unsaved changes", "Discard"], buttons
            if answer == "Restore unsaved changes":
                two_sizes(w, "recovery-draft-offered")
            w.click_text(".modal button", answer)
            w.gone(".modal")
            if answer == "Discard":
                w.wait(lambda: draft_of(h, root, "log.md") is None, "the draft discarded")
                assert w.editor_text() == start + "Saved at logout.", w.editor_text()
                assert not w.d.find_elements(By.CSS_SELECTOR, ".doc-title .dirty")
            else:
                # Back as an unsaved edit, the note untouched until it is saved.
                w.wait(lambda: w.editor_text() == start + "Saved at logout. Kept: " + answer, "the draft in the editor")
                w.find(".doc-title .dirty")
                assert read(path) == start + "Saved at logout."
                w.save()
                w.wait(lambda: read(path) == start + "Saved at logout. Kept: " + answer, "the restored text saved")
                w.wait(lambda: draft_of(h, root, "log.md") is None, "the draft gone once saved")
                # Back to the text the next round starts from.
                w.d.execute_script("const v = document.querySelector('.editor').cmView;"
                                   " v.dispatch({changes: {from: 0, to: v.state.doc.length, insert: arguments[0]}})",
                                   start + "Saved at logout.")
                w.save()
                w.wait(lambda: read(path) == start + "Saved at logout.", "the text of the next round saved")
        finally:
            w.quit()


def journey_close_button_asks_to_save(h):
    """The close button with unsaved text asks the page's own Save / Don't
    save / Cancel, as Ctrl+W does, never the web engine's generic prompt."""
    root = h.project("Closing", {"essay.md": "# Essay\n"})
    path = os.path.join(root, "essay.md")
    h.save_prefs(QUIET)
    for answer, on_disk in (("Save", "# Essay\nSaved at close."), ("Don't save", "# Essay\nSaved at close.")):
        w = Window(h)
        try:
            open_by_path(w, root)
            w.open_file("essay.md")
            w.type_at_end("Saved at close." if answer == "Save" else " Dropped.")
            w.find(".doc-title .dirty")
            close_button(w)
            buttons = unsaved_dialog(w, "Unsaved changes")
            assert buttons == ["Save", "Don't save", "Cancel"], buttons
            if answer == "Save":
                two_sizes(w, "close-asks")
                # Cancel keeps the window and the text.
                w.click_text(".modal button", "Cancel")
                w.gone(".modal")
                w.find(".doc-title .dirty")
                close_button(w)
                unsaved_dialog(w, "Unsaved changes")
            w.end_and_wait(lambda pids: w.click_text(".modal button", answer))
        finally:
            w.quit()
        assert read(path) == on_disk, repr(read(path))
        assert draft_of(h, root, "essay.md") is None


SESSION_MANAGER_XML = """<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="in"/><arg type="u" direction="out"/></method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
    <method name="IsInhibited"><arg type="u" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="QueryEndSession"><arg type="u"/></signal>
    <signal name="EndSession"><arg type="u"/></signal>
    <signal name="CancelEndSession"/>
    <signal name="Stop"/>
  </interface>
</node>"""


class SessionManager:
    """A desktop session manager on the run's private bus, as much of one as
    a GTK application talks to: it registers the window as a client, takes
    and drops its inhibitions, and tells it of a logout ahead and of the
    session's end."""

    CLIENT = "/org/gnome/SessionManager/Client1"

    def __init__(self):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.calls = []
        self.ready = threading.Event()
        self.context = GLib.MainContext.new()
        threading.Thread(target=self.run, daemon=True).start()
        assert self.ready.wait(30), "the session manager did not start"

    def run(self):
        Gio, GLib = self.Gio, self.GLib
        self.context.push_thread_default()
        # A connection of its own, closed at the end: the name goes with it,
        # and the next window of the run finds no session manager that no
        # longer answers (its start would wait on the registration).
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        info = Gio.DBusNodeInfo.new_for_xml(SESSION_MANAGER_XML)
        self.bus.register_object("/org/gnome/SessionManager", info.interfaces[0], self.method, None, None)
        self.bus.register_object(self.CLIENT, info.interfaces[1], self.method, None, None)
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                   GLib.Variant("(su)", ("org.gnome.SessionManager", 4)), None, 0, -1, None)
        assert reply.unpack()[0] == 1, "the session manager's name is taken"
        self.loop = GLib.MainLoop.new(self.context, False)
        self.ready.set()
        self.loop.run()

    def method(self, conn, sender, path, iface, name, params, invocation):
        self.calls.append(name)
        GLib = self.GLib
        answers = {"RegisterClient": GLib.Variant("(o)", (self.CLIENT,)), "Inhibit": GLib.Variant("(u)", (7,)),
                   "IsInhibited": GLib.Variant("(b)", (False,))}
        invocation.return_value(answers.get(name))

    def emit(self, signal_name, args=None):
        def send():
            self.bus.emit_signal(None, self.CLIENT, "org.gnome.SessionManager.ClientPrivate", signal_name, args)
            return False
        self.context.invoke_full(self.GLib.PRIORITY_DEFAULT, send)

    def stop(self):
        done = threading.Event()
        def close():
            self.bus.close_sync(None)
            self.loop.quit()
            done.set()
            return False
        self.context.invoke_full(self.GLib.PRIORITY_DEFAULT, close)
        assert done.wait(30), "the session manager did not stop"


def journey_unsaved_text_at_session_end(h):
    """The desktop session ends (a logout): told ahead, the window keeps its
    unsaved text as a draft while the logout waits on it, and then ends."""
    root = h.project("Session", {"plan.md": "# Plan\n"})
    h.save_prefs(QUIET)
    sm = SessionManager()
    try:
        w = Window(h)
        try:
            open_by_path(w, root)
            w.open_file("plan.md")
            w.wait(lambda: "RegisterClient" in sm.calls, "the window registered with the session")
            w.type_at_end("Typed before the logout.")
            sm.emit("QueryEndSession", sm.GLib.Variant("(u)", (0,)))
            w.wait(lambda: (draft_of(h, root, "plan.md") or {}).get("text") == "# Plan\nTyped before the logout.",
                   "the unsaved text kept as the logout is asked for")
            w.wait(lambda: "Uninhibit" in sm.calls, "the logout let go once the text was kept")
            assert "Inhibit" in sm.calls, sm.calls
            w.type_at_end(" And after.")
            w.end_and_wait(lambda pids: sm.emit("EndSession", sm.GLib.Variant("(u)", (0,))))
        finally:
            w.quit()
    finally:
        sm.stop()
    assert read(os.path.join(root, "plan.md")) == "# Plan\n"
    assert draft_of(h, root, "plan.md")["text"] == "# Plan\nTyped before the logout. And after.", draft_of(h, root, "plan.md")


FRONT = "---\ntitle: Front\n---\n# Front\n\nBody.\n"


def journey_click_in_file_list_keeps_the_keys(h):
    """A click on a note in the file list opens it and leaves the keys with
    that row: Delete, F2 and Shift+F10 act on it and never edit the note."""
    root = h.project("Keys kept", {"front.md": FRONT, "other.md": "# Other\n"})
    h.save_prefs(dict(QUIET, auto_save=True))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("other.md")
        w.type_at_end(" typed")  # the editor had the keys before the click
        w.open_file("front.md")
        w.wait(lambda: w.editor_text() == FRONT, "front.md in the editor")
        w.wait(lambda: focused(w) == "front.md", "the keys with the clicked row")
        assert w.d.execute_script("return document.querySelector('.tree-row[data-path=\"front.md\"]').closest('[role=treeitem]')"
                                  ".getAttribute('aria-selected')") == "true"
        press(w, Keys.DELETE)
        w.wait(lambda: dialog_title(w) == "Delete file", "the question to delete front.md")
        two_sizes(w, "click-then-delete")
        press(w, Keys.ESCAPE)
        w.gone(".modal")
        w.wait(lambda: focused(w) == "front.md", "the keys back on the row")
        two_sizes(w, "click-keeps-the-row")
        press(w, Keys.F2)
        w.wait(lambda: dialog_title(w) == "Rename or move", "the rename of front.md")
        assert w.find(".modal input[type=text]").get_attribute("value") == "front.md"
        press(w, Keys.ESCAPE)
        w.gone(".modal")
        chord(w, Keys.SHIFT, Keys.F10)
        w.find('[aria-label="Actions for front.md"]')
        press(w, Keys.ESCAPE)
        w.gone('[aria-label="Actions for front.md"]')
        # The editor takes keys once clicked.
        w.type_at_end("More.")
        w.wait(lambda: read(os.path.join(root, "front.md")) == FRONT + "More.", "the typed text saved")
        assert read(os.path.join(root, "other.md")) == "# Other\n typed"
    finally:
        w.quit()


NAMESAKES = {"en/Intro.md": "# Intro\n", "en/Canvas.md": "# Canvas\n", "da/Canvas.md": "# Lærred\n",
             "ja/Canvas.md": "# キャンバス\n", "ko/Canvas.md": "# 캔버스\n", "en/Guide/Canvas tips.md": "# Tips\n"}


def journey_quick_open_nearest_namesake_and_typed_text(h):
    """Quick open ranks notes that share a name by the folder rule links use
    (nearest the open note first), and Enter right after the last key opens
    the best match for the text typed."""
    root = h.project("Languages", NAMESAKES)
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        quick_open(w, "Intro", "en/Intro.md")
        chord(w, Keys.CONTROL, "o")
        field = w.find(".quick-open input")
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in quick open")
        field.send_keys("Canvas")
        order = "return [...document.querySelectorAll('.quick-open li')].map((l) => l.dataset.path)"
        canvases = ["en/Canvas.md", "da/Canvas.md", "ja/Canvas.md", "ko/Canvas.md"]
        w.wait(lambda: sorted(w.d.execute_script(order)[:4]) == sorted(canvases), "the four notes named Canvas first")
        paths = w.d.execute_script(order)
        assert paths[:4] == canvases, paths
        two_sizes(w, "quick-open-namesakes")
        press(w, Keys.ESCAPE)
        w.gone(".quick-open")
        # The Korean note's own namesake comes first from there.
        quick_open(w, "ko/Canvas", "ko/Canvas.md")
        chord(w, Keys.CONTROL, "o")
        field = w.find(".quick-open input")
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in quick open")
        # Enter with the last keys: what opens is the match for the whole text.
        field.send_keys("Canvas t", Keys.ENTER)
        w.gone(".quick-open")
        w.wait(lambda: w.title().startswith("en/Guide/Canvas tips.md"), "Canvas tips open")
    finally:
        w.quit()


# ---- what comes from outside the window: links from other programs, notes with hostile content

def deep_link(w, url):
    """A link handed to velna by a second start: the running window gets it
    as the shell delivers it, an event into the page."""
    w.d.execute_script("window.__velnaDispatch('single-instance-deep-link', arguments[0])", url)


def folder_state(root):
    """Every name under a folder with the bytes of each file."""
    found = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            found[os.path.relpath(path, root)] = read(path) if name in files else None
    return found


def journey_deep_links_ask_first(h):
    """A velna:// link names a folder: Velna asks before it opens it, and
    writes nothing into it before the answer; a link to a file of the open
    project opens it, one to a file the project does not hold opens nothing."""
    from urllib.parse import quote
    mine = h.project("Mine", {"notes/plan.md": "# Plan\n\nSteps.\n", "other.md": "# Other\n"})
    theirs = h.project("Someone else's", {"private.txt": "keep out\n", "diary.md": "# Diary\n"})
    before = folder_state(theirs)
    link = f"velna://open?path={quote(theirs)}&file=../../../../etc/hostname"
    # Started from the link by a person who has accepted the terms, with no
    # project open yet (and what's new read: it would come after the question).
    h.save_prefs({"terms_accepted": True, "whats_new_last_seen_version": h.cli("get_app_version")})
    w = Window(h, args=[link])
    try:
        w.wait(lambda: dialog_title(w) == "A link asks to open a folder", "the question about the link's folder")
        text = w.find(".modal").text
        assert f"Open the folder {theirs} as a project?" in text, text
        # The safe answer has the focus: an Enter typed as it opens declines.
        assert w.d.execute_script("return document.activeElement.textContent") == "Cancel"
        w.d.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        w.shot("deep-link-asks")
        time.sleep(1)  # whatever an open would start has had its moment
        assert folder_state(theirs) == before, folder_state(theirs)
        press(w, Keys.ENTER)
        w.gone(".modal")
        w.find(".start")
        assert folder_state(theirs) == before, folder_state(theirs)

        open_by_path(w, mine)
        w.tree_row("notes")
        # A link into the open project opens its file, as before.
        deep_link(w, f"velna://open?path={quote(mine)}&file=notes/plan.md")
        w.wait(lambda: w.title().startswith("notes/plan.md"), "the linked file open")
        # A file the project does not hold: said so, nothing opened.
        for name in ("../../../../etc/hostname", "notes/missing.md", "notes"):
            deep_link(w, f"velna://open?path={quote(mine)}&file={quote(name)}")
            w.wait(lambda: any(f"A link asked to open “{name}”, which is not a file of this project" in n for n in w.notices()),
                   f"the notice about {name}")
        assert w.title().startswith("notes/plan.md"), w.title()
        assert not os.path.exists(os.path.join(mine, "etc"))
        assert w.find(".project-name").text == "Mine"

        # A second start's link to the other folder asks again; Open opens it.
        deep_link(w, f"velna://open?path={quote(theirs)}&file=diary.md")
        w.wait(lambda: dialog_title(w) == "A link asks to open a folder", "the question about the link's folder")
        assert w.find(".project-name").text == "Mine"
        assert folder_state(theirs) == before
        w.click_text(".modal button", "Open folder")
        w.wait(lambda: w.find(".project-name").text == "Someone else's", "the linked folder open")
        w.wait(lambda: w.title().startswith("diary.md"), "the linked file open")
    finally:
        w.quit()


def journey_link_question_waits_for_settings(h):
    """A velna:// link arrives while Settings is open: its question waits
    until Settings is closed, so one dialog shows at a time and the click on
    Settings' Done answers nothing; then the question shows, alone. A link
    whose path holds a NUL asks nothing and opens nothing."""
    from urllib.parse import quote
    mine = h.project("Mine", {"a.md": "# A\n"})
    theirs = h.project("Theirs", {"b.md": "# B\n"})
    before = folder_state(theirs)
    w = Window(h)
    try:
        open_by_path(w, mine)
        w.tree_row("a.md")
        w.click_text(".status-line button", "Settings")
        w.find(".settings")
        deep_link(w, f"velna://open?path={quote(theirs)}")
        # Three rounds of the page's wait for a modal to close (200 ms each):
        # a question shown at once would be on the page by then.
        w.d.execute_async_script("setTimeout(arguments[0], 700)")
        modals = [e for e in w.d.find_elements(By.CSS_SELECTOR, ".modal") if e.is_displayed()]
        assert len(modals) == 1 and modals[0].find_element(By.CSS_SELECTOR, "h2").text == "Settings", \
            [m.text[:80] for m in modals]
        w.shot("link-waits-for-settings")
        w.click_text(".modal button", "Done")
        w.wait(lambda: dialog_title(w) == "A link asks to open a folder", "the question once Settings is closed")
        modals = [e for e in w.d.find_elements(By.CSS_SELECTOR, ".modal") if e.is_displayed()]
        assert len(modals) == 1, [m.text[:80] for m in modals]
        assert w.find(".project-name").text == "Mine"
        assert folder_state(theirs) == before
        w.click_text(".modal button", "Cancel")
        w.gone(".modal")
        assert w.find(".project-name").text == "Mine"

        # A NUL in the path: the system would open the folder before it.
        deep_link(w, f"velna://open?path={quote(theirs)}%00/../Mine")
        w.wait(lambda: any("named a path that cannot be used" in n for n in w.notices()), "the notice about the link")
        assert not any(e.is_displayed() for e in w.d.find_elements(By.CSS_SELECTOR, ".modal"))
        assert w.find(".project-name").text == "Mine"
        assert folder_state(theirs) == before
    finally:
        w.quit()


# Raw HTML of a note that tries to lay itself over the whole window.
OVERLAY_NOTE = ("# Overlay\n\nText before.\n\n"
                "<div id=\"overlay\" style=\"position:fixed; inset:0; z-index:2147483647; background:#c00;\">covering</div>\n\n"
                "<span style=\"position:fixed; top:0; left:0; width:100vw; height:100vh; z-index:99999\">again</span>\n\n"
                "<p style=\"margin-top:-4000px; margin-left:-4000px; width:9000px; height:9000px; background:#0c0\">wide</p>\n\n"
                "Text after.\n")
# From a frame of the page, a call straight into the shell's channel.
FRAME_CALL = ("const done = arguments[arguments.length - 1];"
              " const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velna;"
              " if (!ch) { done('no channel'); return; }"
              " ch.postMessage(JSON.stringify({name: arguments[0], args: arguments[1]}))"
              "   .then((r) => done('answer ' + r), (e) => done('failed ' + e));")


def journey_hostile_note_stays_in_its_box(h):
    """A note whose HTML puts content at fixed places draws it only inside
    the preview: Velna's own buttons stay visible and clickable. A frame on
    the page, should a viewer ever add one, cannot call the shell."""
    root = h.project("Hostile", {"overlay.md": OVERLAY_NOTE, "plain.md": "# Plain\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("overlay.md")
        w.wait(lambda: "covering" in w.find(".preview").text, "the note's overlay in the preview")
        for width, height in ((1600, 1000), (1024, 700)):
            w.resize(width, height)
            w.shot(f"hostile-note-{width}x{height}")
            # Each of the app's own controls is what a click at its middle meets.
            covered = w.d.execute_script("""
                const out = [];
                for (const el of document.querySelectorAll('.status-line button, .doc-header button, .tree-row, .side-pane button')) {
                  const r = el.getBoundingClientRect();
                  if (r.width < 2 || r.height < 2) continue;
                  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                  if (hit && !el.contains(hit)) out.push((el.textContent || el.className).trim().slice(0, 30) + ' under ' + (hit.id || hit.tagName));
                }
                return out;""")
            assert not covered, covered
        # The note's content stays inside the preview's box.
        inside = w.d.execute_script("""
            const p = document.querySelector('.preview').getBoundingClientRect();
            const o = document.getElementById('overlay').getBoundingClientRect();
            return o.left >= p.left - 1 && o.top >= p.top - 1 && o.right <= p.right + 1 && o.bottom <= p.bottom + 1;""")
        assert inside, "the note's fixed element reaches outside the preview"
        w.click_text(".status-line button", "Settings")
        w.find(".modal")
        w.click_text(".modal button", "Done")
        w.gone(".modal")
        w.tree_row("plain.md").click()
        w.wait(lambda: w.title().startswith("plain.md"), "the next note open by a click on its row")

        # A frame with scripts of its own reaches the shell's channel, if at
        # all, only to be refused; the page's own calls go on working.
        w.d.execute_script("const f = document.createElement('iframe'); f.id = 'frame-probe';"
                           " f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = '<p>frame</p>'; document.body.append(f);")
        frame = w.find("#frame-probe")
        w.d.switch_to.frame(frame)
        try:
            for name, args in (("get_app_version", {}), ("read_file", {"path": "plain.md"})):
                answer = w.d.execute_async_script(FRAME_CALL, name, args)
                assert not answer.startswith("answer j"), f"{name} from a frame: {answer}"
        finally:
            w.d.switch_to.default_content()
        assert w.d.execute_async_script("const done = arguments[0]; window.velna.invoke('get_app_version').then(done, (e) => done('failed ' + e));") \
            == h.cli("get_app_version")
    finally:
        w.quit()


# ---- versions, notices and views of the page

def version_triggers(h, root, path):
    return [v["trigger"] for v in h.cli("--root", root, "get_file_versions", json.dumps({"filePath": path, "limit": 50}))]


def journey_session_end_only_when_changed(h):
    """Leaving a note records a "When you left the note" version only when its text
    differs from its last version: edits undone, or going back and forth
    between notes, add none."""
    if not h.has_command("create_file_version"):
        raise Skip("the version commands are not in this build")
    root = h.project("Diary", {"day.md": "# Day\n\nMorning.\n", "other.md": "# Other\n"})
    h.save_prefs(dict(QUIET, auto_versioning={"on_every_save": False}))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("day.md")
        w.type_at_end("Noon.")
        w.save()
        w.gone(".doc-title .dirty")
        # (A switch records what it records before the next note shows.)
        w.open_file("other.md")
        assert version_triggers(h, root, "day.md") == ["session_end"], version_triggers(h, root, "day.md")

        # A word typed, saved, taken back and saved again: the text is the version's.
        w.open_file("day.md")
        w.type_at_end("X")
        w.save()
        w.gone(".doc-title .dirty")
        press(w, Keys.BACKSPACE)
        w.find(".doc-title .dirty")
        w.save()
        w.gone(".doc-title .dirty")
        w.wait(lambda: read(os.path.join(root, "day.md")) == "# Day\n\nMorning.\nNoon.", "the word taken back on disk")
        w.open_file("other.md")
        w.open_file("day.md")
        w.open_file("other.md")
        assert version_triggers(h, root, "day.md") == ["session_end"], version_triggers(h, root, "day.md")

        # A change still gets its version, at the switch and at the close.
        w.open_file("day.md")
        w.type_at_end("Evening.")
        w.save()
        w.gone(".doc-title .dirty")
        w.open_file("other.md")
        assert version_triggers(h, root, "day.md") == ["session_end"] * 2, version_triggers(h, root, "day.md")
        w.open_file("day.md")
        w.close_and_wait()
    finally:
        w.quit()
    assert version_triggers(h, root, "day.md") == ["session_end"] * 2, version_triggers(h, root, "day.md")



def journey_right_to_left_task_lines(h):
    """A ticked task of Hebrew or Arabic text reads right to left, in the
    editor and in the preview, as an unticked one does: the "x" of its box
    is not its first letter."""
    root = h.project("Tasks", {"tasks.md": "# Tasks\n\n- [x] שלום עולם\n- [ ] עוד פריט\n- [X] مهمة منجزة\n\n"
                                           "Between.\n\n- [x] done in English\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("tasks.md")
        lines = lambda: directions(w, ".editor .cm-line")
        w.wait(lambda: lines().get("- [ ] עוד פריט") == "rtl", "the unticked Hebrew task right to left")
        found = lines()
        assert found["- [x] שלום עולם"] == "rtl" and found["- [X] مهمة منجزة"] == "rtl", found
        assert found["- [x] done in English"] == "ltr", found
        items = lambda: directions(w, ".preview li")
        w.wait(lambda: items().get("שלום עולם") == "rtl", "the ticked Hebrew task right to left in the preview: " + str(items()))
        found = items()
        assert found["مهمة منجزة"] == "rtl" and found["done in English"] == "ltr", found
        lists = w.d.execute_script("return [...document.querySelectorAll('.preview ul')].map((e) => getComputedStyle(e).direction)")
        assert lists == ["rtl", "ltr"], lists
        w.shot("right-to-left-tasks")
    finally:
        w.quit()


def journey_search_totals_past_the_limit(h):
    """A search that stops at its result limit counts every match beside
    it and says the full totals."""
    root = h.project("Wide", {f"notes/n{i:03}.md": "".join(f"needle {j}\n" for j in range(12)) for i in range(60)})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.tree_row("notes")
        chord(w, Keys.CONTROL, Keys.SHIFT, "f")
        field = w.find('input[aria-label="Search text"]')
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in the search field")
        field.send_keys("needle", Keys.ENTER)
        status = lambda: w.find(".search-panel .search-summary").text
        w.wait(lambda: "matching lines" in status(), "the totals")
        # Counted in full beside the first answer, which stopped at 500.
        w.wait(lambda: status().startswith("720 matching lines in 60 files"), "the full count")
        w.shot("search-totals-past-the-limit")
    finally:
        w.quit()



def journey_side_by_side_diff_reads_down(h):
    """A side-by-side diff lays each line pair out as its own row: the old
    text reads down the left half, the new down the right, in order."""
    if not h.has_command("create_file_version"):
        raise Skip("the version commands are not in this build")
    lines = "".join(f"{w}\n" for w in ("one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"))
    root = h.project("Sides", {"count.md": lines})
    h.save_prefs(dict(QUIET, auto_versioning={"on_every_save": True}, default_diff_view_mode="split"))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("count.md")
        w.type_at_end("eleven")
        w.save()
        w.gone(".doc-title .dirty")
        w.d.execute_script("const v = document.querySelector('.editor').cmView;"
                           " v.dispatch({changes: {from: 0, to: v.state.doc.length, insert: arguments[0]}})",
                           lines.replace("three", "THREE").replace("seven", "SEVEN") + "eleven")
        show_panels(w, ["history"])
        version = w.find(".history-panel .version")
        version.find_element(By.XPATH, ".//button[normalize-space()='Compare']").click()
        w.find(".main-diff .diff.split .pair")
        rows = w.d.execute_script("""
            return [...document.querySelectorAll('.main-diff .diff.split .pair')].map((p) => {
              const [l, r] = p.querySelectorAll('pre');
              return [l.textContent, r.textContent, Math.round(l.getBoundingClientRect().top),
                      Math.round(r.getBoundingClientRect().top), Math.round(p.getBoundingClientRect().top)];
            });""")
        left = [r[0] for r in rows if r[0]]
        right = [r[1] for r in rows if r[1]]
        assert left[:4] == ["one", "two", "three", "four"], rows
        assert "THREE" in right and right.index("THREE") < right.index("SEVEN"), rows
        # The halves of a pair stand level, and each pair below the one before.
        assert all(r[2] == r[3] for r in rows), rows
        tops = [r[4] for r in rows]
        assert tops == sorted(tops) and len(set(tops)) == len(tops), rows
        two_sizes(w, "side-by-side-diff")
    finally:
        w.quit()


def journey_rename_keeps_folder_and_extension(h):
    """F2 selects the name without its extension; a name typed stays in the
    note's folder and keeps its extension; only a path with "/" moves it."""
    root = h.project("Renames", {"en/Getting started/Create a vault.md": "# Create\n", "en/index.md": "[[Create a vault]]\n"})
    h.save_prefs(dict(QUIET, link_auto_update="never"))
    w = Window(h)
    try:
        open_by_path(w, root)
        quick_open(w, "Create a vault", "en/Getting started/Create a vault.md")
        w.click_when_still(lambda: w.tree_row("en/Getting started/Create a vault.md"))
        press(w, Keys.F2)
        w.wait(lambda: dialog_title(w) == "Rename or move", "the rename dialog")
        field = w.find(".modal input[type=text]")
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in the field")
        selected = w.d.execute_script("const f = arguments[0]; return f.value.slice(f.selectionStart, f.selectionEnd)", field)
        assert selected == "Create a vault", selected
        assert "/" in w.find(".modal .dialog-hint").text and "Getting started" in w.find(".modal label").text
        two_sizes(w, "rename-dialog")
        # Typing over the selection, as in a file manager.
        field.send_keys("Make a vault", Keys.ENTER)
        w.gone(".modal")
        moved = os.path.join(root, "en/Getting started/Make a vault.md")
        w.wait(lambda: os.path.isfile(moved), "the note renamed in its folder")
        w.wait(lambda: w.title().startswith("en/Getting started/Make a vault.md"), "the open note renamed")

        # A whole new name without extension keeps ".md"; "/" names the project folder.
        for typed, where in (("Vaults", "en/Getting started/Vaults.md"), ("/Top", "Top.md"), ("en/Moved.md", "en/Moved.md")):
            w.tree_row(os.path.relpath(moved, root)).click()
            w.find('[aria-label="Rename"]').click()
            w.dialog_input(typed)
            moved = os.path.join(root, where)
            w.wait(lambda: os.path.isfile(moved), f"“{typed}” at {where}")
            w.wait(lambda: w.title().startswith(where), f"the note open as {where}")
        assert read(moved) == "# Create\n"
    finally:
        w.quit()


def journey_drafts_reopen_the_last_project(h):
    """Unsaved text kept at a kill brings the last project back at the next
    start, even with "Reopen the last project" off, with a note that holds a
    draft open and a notice naming every note with kept changes."""
    root = h.project("Journal", {"today.md": "# Today\n", "ideas/list.md": "# Ideas\n", "other.md": "# Other\n"})
    h.save_prefs(dict(QUIET, auto_reopen_last_project=False))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("today.md")
        w.type_at_end("Typed before the crash.")
        w.find(".doc-title .dirty")
        w.end_and_wait(lambda pids: [os.kill(p, signal.SIGTERM) for p in pids])
    finally:
        w.quit()
    assert draft_of(h, root, "today.md"), "no draft was kept"
    # Without the project's record of its open tabs (which brings the text
    # back into its tab, as the drafts journeys show), the note opens by hand.
    h.save_prefs({"recent_projects": []})
    # A second note's draft, kept as the window keeps one.
    h.cli("--root", root, "keep_recovery_draft", json.dumps({"path": "ideas/list.md", "text": "# Ideas\nKept too.\n"}))
    assert not h.cli("get_preferences")["auto_reopen_last_project"]

    w = Window(h)
    try:
        w.find(".workspace")
        w.wait(lambda: any(n.startswith("Unsaved changes of 2 notes were kept") for n in w.notices()), "the notice of kept drafts")
        notice = next(n for n in w.notices() if n.startswith("Unsaved changes of 2 notes were kept"))
        assert "today.md" in notice and "ideas/list.md" in notice, notice
        # The note kept last opens with its offer; the other offers its own as it opens.
        w.wait(lambda: dialog_title(w) == "Unsaved changes found", "the draft offered")
        assert w.title().startswith("ideas/list.md"), w.title()
        two_sizes(w, "drafts-at-start")
        w.click_text(".modal button", "Restore unsaved changes")
        w.gone(".modal")
        w.wait(lambda: w.editor_text() == "# Ideas\nKept too.\n", "the draft in the editor")
        w.save()
        w.gone(".doc-title .dirty")
        w.open_file("today.md")
        w.wait(lambda: dialog_title(w) == "Unsaved changes found", "the other draft offered")
        w.click_text(".modal button", "Restore unsaved changes")
        w.gone(".modal")
        w.wait(lambda: w.editor_text() == "# Today\nTyped before the crash.", "the draft in the editor")
        assert read(os.path.join(root, "today.md")) == "# Today\n"
    finally:
        w.quit()


def journey_missing_link_offers_a_note(h):
    """A link to a note that is not there offers to create it: beside the
    linking note for a name, where the link says for a path."""
    root = h.project("Links", {"notes/index.md": "# Index\n\nSee [[Ideas]] and [[plans/Q3]].\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        quick_open(w, "index", "notes/index.md")
        for text, path in (("Ideas", "notes/Ideas.md"), ("plans/Q3", "plans/Q3.md")):
            w.wait(lambda: "unresolved" in (preview_link(w, text).get_attribute("class") or ""), f"“{text}” marked missing")
            preview_link(w, text).click()
            w.wait(lambda: dialog_title(w) == "Create the note?", "the offer to create the note")
            assert path in w.find(".modal").text, w.find(".modal").text
            if text == "Ideas":
                w.shot("missing-link-offer")
            w.click_text(".modal button", "Create note")
            w.gone(".modal")
            w.wait(lambda: os.path.isfile(os.path.join(root, path)), f"{path} made")
            w.wait(lambda: w.title().startswith(path), f"{path} open")
            quick_open(w, "index", "notes/index.md")
    finally:
        w.quit()


def journey_names_found_without_accents(h):
    """Quick open, the files filter and [[ completion find a name whatever
    accents the typed text leaves out."""
    root = h.project("Accents", {"pt/Segurança e privacidade.md": "# Segurança\n", "pt/Seguro.md": "# Seguro\n", "start.md": "# Start\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("start.md")
        quick_open(w, "seguranca e priv", "pt/Segurança e privacidade.md")
        w.open_file("start.md")
        field = w.find(".files-filter")
        field.send_keys("seguranca")
        matches = lambda: w.d.execute_script("return [...document.querySelectorAll('.tree.filtered .tree-row')].map((r) => r.dataset.path)")
        w.wait(lambda: matches() == ["pt/Segurança e privacidade.md"], "the filter's match")
        field.send_keys(Keys.ESCAPE)
        w.gone(".tree.filtered")
        w.type_at_end("\nSee [[seguranca")
        choose_completion(w, "Segurança e privacidade", "the accented name offered")
        w.wait(lambda: w.editor_text().endswith("See [[Segurança e privacidade]]"), "the link written")
    finally:
        w.quit()


def journey_search_lists_past_the_limit(h):
    """Past 500 results the search counts every match in the project and
    lists the next ones on request, each once."""
    root = h.project("Wider", {f"notes/n{i:03}.md": "".join(f"needle {j}\n" for j in range(12)) for i in range(60)})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.tree_row("notes")
        chord(w, Keys.CONTROL, Keys.SHIFT, "f")
        field = w.find('input[aria-label="Search text"]')
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in the search field")
        field.send_keys("needle", Keys.ENTER)
        status = lambda: " ".join(w.find(".search-panel .search-summary").text.split())
        w.wait(lambda: status().startswith("720 matching lines in 60 files."), "the full count")
        assert "500 results listed" in status(), status()
        rows = lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".search-results .result-line"))
        assert rows() == 500
        two_sizes(w, "search-full-count")
        w.click_in_view(".search-panel .search-more")
        w.wait(lambda: rows() == 600, "the rest listed")
        w.wait(lambda: "600 results listed" in status(), "the summary after more")
        assert not w.d.find_elements(By.CSS_SELECTOR, ".search-panel .search-more")
        keys = w.d.execute_script("""return [...document.querySelectorAll('.search-results > li')].flatMap((f) =>
            [...f.querySelectorAll('.result-line')].map((b) => f.dataset.file + ':' + b.dataset.line));""")
        assert len(set(keys)) == 600, len(set(keys))
    finally:
        w.quit()


def journey_callouts_embeds_and_diagrams(h):
    """The Markdown of real vaults in the preview: callouts as titled,
    coloured boxes (folded, foldable, nested), embedded notes, sections,
    blocks and images, a loop of embeds cut short, Mermaid diagrams drawn;
    the editor shows front matter as properties, not a heading; the Links
    panel names an embedded image by its name, not its size."""
    plan = ("---\ntitle: Plan\ntags: [work]\n---\n# Plan\n\n"
            "> [!warning] Mind the gap\n> Between the train and the platform.\n\n"
            "> [!tip]- Folded tip\n> Hidden until unfolded.\n\n"
            "> [!note]\n> Outer text.\n> > [!example] Inner box\n> > Inner text.\n\n"
            "![[Other]]\n\n![[Other#Part two]]\n\n![[Other#^q1]]\n\n![[pic.png|60]]\n\n![[Loop]]\n\n"
            "```mermaid\ngraph TD\n  Start --> Finish\n```\n")
    other = "# Other\n\nFirst part text.\n\n## Part two\n\nSecond part text.\n\nA quoted line ^q1\n\n## Part three\n\nThird.\n"
    root = h.project("Vaultish", {"Plan.md": plan, "Other.md": other, "Loop.md": "Loop text.\n\n![[Loop]]\n"})
    with open(os.path.join(root, "pic.png"), "wb") as f:
        f.write(png_3x2())
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("Plan.md")
        boxes = lambda: w.d.execute_script("""return [...document.querySelectorAll('.preview .md-callout')].map((c) =>
            [c.dataset.callout, c.tagName, c.open ?? null, c.querySelector('.md-callout-title').textContent.trim(),
             c.parentElement.closest('.md-callout')?.dataset.callout ?? null])""")
        w.wait(lambda: len(boxes()) == 4, "the four callouts")
        assert boxes() == [["warning", "DIV", None, "Mind the gap", None], ["tip", "DETAILS", False, "Folded tip", None],
                           ["note", "DIV", None, "Note", None], ["example", "DIV", None, "Inner box", "note"]], boxes()
        assert "[!warning]" not in w.find(".preview").text
        colour = w.d.execute_script("return getComputedStyle(document.querySelector('.preview .md-callout[data-callout=warning]')).borderInlineStartColor")
        assert colour != w.d.execute_script("return getComputedStyle(document.querySelector('.preview .md-callout[data-callout=note]')).borderInlineStartColor")
        w.find(".preview details.md-callout summary").click()
        w.wait(lambda: w.d.execute_script("return document.querySelector('.preview details.md-callout').open"), "the tip unfolded")

        embeds = lambda: [e.text for e in w.d.find_elements(By.CSS_SELECTOR, ".preview .md-blocks > .md-block .embed-body")]
        w.wait(lambda: len(embeds()) >= 4, "the embedded notes")
        whole, section, block = embeds()[:3]
        assert "First part text." in whole and "Third." in whole, whole
        assert "Second part text." in section and "First part" not in section and "Third" not in section, section
        assert block.strip() == "A quoted line", block
        assert "^q1" not in w.find(".preview").text
        w.wait(lambda: any("Embedded within itself" in e.text for e in w.d.find_elements(By.CSS_SELECTOR, ".preview .embed")), "the loop cut short")
        img = w.find(".preview .embed-slot img")
        w.wait(lambda: w.d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", img) == 3, "the image loaded")
        assert img.get_attribute("width") == "60"
        w.wait(lambda: w.d.find_elements(By.CSS_SELECTOR, ".preview .mermaid-diagram img"), "the diagram drawn", timeout=90)
        assert w.d.execute_script("return document.querySelector('.preview .mermaid-diagram img').naturalWidth") > 20
        # Opening an embedded note from its box.
        two_sizes(w, "callouts-embeds-diagrams")

        # The editor: the front matter's lines are properties, none a heading.
        weights = w.d.execute_script("""return [...document.querySelectorAll('.editor .cm-line')].slice(0, 5).map((l) =>
            Math.max(...[l, ...l.querySelectorAll('*')].map((e) => Number(getComputedStyle(e).fontWeight))))""")
        assert all(x < 700 for x in weights[:4]), weights
        assert weights[4] >= 700, weights  # "# Plan" is one

        show_panels(w, ["links"])
        w.wait(lambda: "pic.png" in w.find('[data-panel="links"]').text, "the image listed by its name")
        assert not any(e.text == "60" for e in w.d.find_elements(By.CSS_SELECTOR, '[data-panel="links"] .outgoing button'))

        w.click_in_view(".preview .embed-head a")
        w.wait(lambda: w.title().startswith("Other.md"), "the embedded note opened from its box")
    finally:
        w.quit()


def journey_counts_tags_scroll_and_long_notes(h):
    """Word and character counts of the note and the selection; the tags
    pane's tree and its search; the preview following the editor's scroll;
    a long note's preview says why it is blank for a moment."""
    words = "".join(f"Paragraph {i} has some words in it.\n\n" for i in range(300))
    long_text = "# Long\n\n" + ("A line of a long note that goes on.\n" * 32000)
    root = h.project("Counting", {
        "count.md": "One two three.\nFour five\n",
        "tagged.md": "#work and #work/meetings and #home\n",
        "more.md": "---\ntags: [work]\n---\nBody.\n",
        "scroll.md": words,
        "long.md": long_text,
    })
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("count.md")
        counts = lambda: w.find(".status-line .text-counts").text
        w.wait(lambda: counts() == "5 words, 23 characters", "the note's counts")
        select_in_editor(w, "two three")
        w.wait(lambda: counts() == "2 of 5 words, 9 of 23 characters selected", "the selection's counts")

        show_panels(w, ["search"])
        w.find(".tags-panel summary").click()
        w.wait(lambda: w.d.find_elements(By.CSS_SELECTOR, '.tags-panel li[data-tag="work"]'), "the tags")
        rows = w.d.execute_script("""return [...document.querySelectorAll('.tags-panel li[data-depth="0"]')].map((li) =>
            [li.dataset.tag, li.querySelector('.count')?.textContent ?? ''])""")
        assert rows == [["home", "1"], ["work", "2"]], rows
        w.find('.tags-panel li[data-tag="work"] .tag-fold').click()
        w.find('.tags-panel li[data-tag="work/meetings"] button').click()
        w.wait(lambda: w.find('input[aria-label="Search text"]').get_attribute("value") == "#work/meetings", "the tag searched")
        w.wait(lambda: w.d.execute_script("return document.querySelector('.search-panel .search-summary')?.textContent")
               == "1 matching line in 1 file", "the tag's match")
        two_sizes(w, "tags-and-counts")

        # The preview follows the editor down and back up.
        w.open_file("scroll.md")
        w.wait(lambda: "Paragraph 299" in w.find(".preview").text or w.d.find_elements(By.CSS_SELECTOR, ".preview .md-gap"), "the preview drawn")
        w.find(".editor .cm-content").click()
        chord(w, Keys.CONTROL, Keys.END)
        at_end = "const p = document.querySelector('.preview'); return p.scrollTop + p.clientHeight >= p.scrollHeight - 4 && p.scrollTop > 0"
        w.wait(lambda: w.d.execute_script(at_end), "the preview at the end with the editor")
        w.d.execute_script("const v = document.querySelector('.editor').cmView; v.scrollDOM.scrollTop = v.scrollDOM.scrollHeight / 2")
        w.wait(lambda: "Paragraph 1" in w.d.execute_script("""
            const p = document.querySelector('.preview'), top = p.getBoundingClientRect().top;
            const b = [...p.querySelectorAll('.md-block')].find((e) => e.getBoundingClientRect().bottom > top + 1);
            return b ? b.textContent : ''"""), "the preview in the middle with the editor")
        chord(w, Keys.CONTROL, Keys.HOME)
        w.wait(lambda: w.d.execute_script("return document.querySelector('.preview').scrollTop") == 0, "the preview back at the top")

        # A note over 1 MB: the preview says why it is blank, then draws.
        w.open_file("long.md")
        w.wait(lambda: "This note is long" in w.find(".preview").text, "the long note's word")
        w.wait(lambda: w.d.find_elements(By.CSS_SELECTOR, ".preview .md-block") and not w.d.find_elements(By.CSS_SELECTOR, ".preview-wait"),
               "the long note drawn")
    finally:
        w.quit()


# "Dec 17 at 2:26 PM", with the year when it is not this one: the page's one way of writing a moment.
ONE_DATE_FORMAT = re.compile(r"^[A-Z][a-z]{2} \d{1,2}(, \d{4})? at \d{1,2}:\d{2} [AP]M$")


def journey_notices_dialogs_and_diffs(h):
    """Notices go with Escape and errors stay findable; a new note of a name
    that is taken keeps its dialog open with the reason; Back after Ctrl+W
    opens the note just closed; a version's diff opens in the main area;
    dates read one way; long words wrap in the preview; the shortcut
    overview's tables use the dialog's width."""
    if not h.has_command("create_file_version"):
        raise Skip("the version commands are not in this build")
    long_word = "x" * 400
    root = h.project("Views", {"first.md": "# First\n\nOne.\n", "second.md": f"# Second\n\n{long_word}\n\nEnd.\n"})
    h.save_prefs(dict(QUIET, auto_versioning={"on_every_save": True}))
    # A time zone of its own: the back end writes moments into its texts in
    # UTC, and the page shows them in local time, as every other moment.
    w = Window(h, env={"TZ": "America/Los_Angeles"})
    try:
        # An error on the start screen; Escape takes it away, and it can be found again.
        field = w.find("#project-path")
        field.send_keys(os.path.join(root, "no such folder"), Keys.ENTER)
        w.wait(lambda: any("is not a folder that Velna can open" in n for n in w.notices()), "the error notice")
        press(w, Keys.ESCAPE)
        w.gone(".notice")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(root, Keys.ENTER)
        w.find(".workspace")
        errors = w.find(".status-line .errors-shown")
        assert errors.text == "1 error", errors.text
        errors.click()
        assert "is not a folder that Velna can open" in w.find(".modal .dialog-text").text
        stamp = w.find(".modal .dialog-text").text.split("\n")[0]
        assert ONE_DATE_FORMAT.match(stamp), stamp
        w.click_text(".modal button", "Close")
        w.gone(".modal")

        # A new note named as one that is there: the dialog stays, with the reason and the name typed.
        w.open_file("first.md")
        chord(w, Keys.CONTROL, "n")
        field = w.find(".modal input[type=text]")
        w.wait(lambda: w.d.execute_script("return document.activeElement === arguments[0]", field), "focus in the dialog's field")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("second", Keys.ENTER)
        w.wait(lambda: "second.md is already there" in w.find(".modal .error-inline").text, "the reason in the dialog")
        assert field.get_attribute("value") == "second"
        w.shot("new-note-name-taken")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("third", Keys.ENTER)
        w.gone(".modal")
        w.wait(lambda: w.title().startswith("third.md"), "the new note open")
        assert read(os.path.join(root, "second.md")).startswith("# Second")

        # Ctrl+W, then Alt+Left opens the note just closed; Back and Forward go on from there.
        w.open_file("second.md")
        chord(w, Keys.CONTROL, "w")
        w.wait(lambda: not w.title(), "the note closed")
        chord(w, Keys.ALT, Keys.LEFT)
        w.wait(lambda: w.title().startswith("second.md"), "the closed note open again")
        w.find('.topbar button[aria-label="Back"]').click()
        w.wait(lambda: w.title().startswith("third.md"), "the note before it")
        w.find('.topbar button[aria-label="Forward"]').click()
        w.wait(lambda: w.title().startswith("second.md"), "forward to the closed note")

        # The long word wraps inside the preview instead of being cut.
        w.wait(lambda: long_word in w.find(".preview").text.replace("\n", ""), "the long word in the preview")
        fits = w.d.execute_script("""
            const p = document.querySelector('.preview'), box = p.getBoundingClientRect();
            const block = [...p.querySelectorAll('.md-block')].find((b) => b.textContent.startsWith('xxx'));
            const r = document.createRange(); r.selectNodeContents(block);
            return r.getBoundingClientRect().right <= box.right + 1 && block.scrollWidth <= block.clientWidth + 1;""")
        assert fits, "the long word runs past the preview"

        # A version's diff fills the main area.
        w.open_file("first.md")
        w.type_at_end("Two.")
        w.save()
        w.gone(".doc-title .dirty")
        show_panels(w, ["history"])
        version = w.find(".history-panel .version")
        assert ONE_DATE_FORMAT.match(version.find_element(By.CSS_SELECTOR, ".muted").text), version.text
        w.type_at_end(" Three.")
        version.find_element(By.XPATH, ".//button[normalize-space()='Compare']").click()
        w.wait(lambda: "Three." in w.find(".main-diff .diff .add").text, "the diff in the main area")
        for width, height in ((1600, 1000), (1024, 700)):
            w.resize(width, height)
            assert w.find(".main-diff").size["width"] > width * 0.4, w.find(".main-diff").size
            w.shot(f"version-diff-{width}x{height}")
        w.click_text(".main-diff button", "Close")
        w.gone(".main-diff")
        assert w.editor_text().endswith("Two. Three."), w.editor_text()

        # A restore's description names the version's moment as the list does.
        saved_at = version.find_element(By.CSS_SELECTOR, ".muted").text
        version.find_element(By.XPATH, ".//button[normalize-space()='Restore']").click()
        w.click_text(".modal button", "Restore")
        w.wait(lambda: not w.editor_text().endswith("Three."), "the version restored")
        described = w.wait(lambda: next(e.text for e in w.d.find_elements(By.CSS_SELECTOR, ".history-panel .version-description")
                                        if e.text.startswith("Restored from ")), "the restore's description")
        assert described == "Restored from " + saved_at, (described, saved_at)

        # The shortcut overview's tables take the dialog's width.
        w.resize(1600, 1000)
        press(w, Keys.F1)
        w.wait(lambda: dialog_title(w) == "Keyboard shortcuts", "the shortcut overview")
        widths = w.d.execute_script("""const body = document.querySelector('.modal .dialog-text');
            return [...body.querySelectorAll('table')].map((t) => t.getBoundingClientRect().width / body.clientWidth)""")
        assert widths and min(widths) > 0.9, widths
        for width, height in ((1600, 1000), (1024, 700)):
            w.resize(width, height)
            w.shot(f"shortcuts-{width}x{height}")
        press(w, Keys.ESCAPE)
        w.gone(".modal")
    finally:
        w.quit()


def command_marks(log, name):
    """The moments (ms) the window's marks give for each call of a command:
    (asked, started, answered) in the order asked."""
    asked, started, answered = [], [], []
    if os.path.exists(log):
        for line in read(log).splitlines():
            m = re.match(r"velna-startup: ([0-9.]+) command-(asked|started|answered) (\S+)$", line)
            if m and m.group(3) == name:
                {"asked": asked, "started": started, "answered": answered}[m.group(2)].append(float(m.group(1)))
    return list(zip(asked, started, answered))


def journey_accept_timing(h):
    """How long a person waits for an Accept of two changes (an edit, a move)
    in a project whose background work (links, history, index) is at its
    busiest: right after the project opened and after each accept. Prints
    the figures; the times depend on the machine, so nothing asserts them."""
    if not h.has_command("accept_proposal"):
        raise Skip("the proposal commands are not in this build")
    notes = {f"notes/note{i}.md": f"# Note {i}\n\nSee [[note{(i + 1) % 300}]] and [[plan0]].\n" + "Some text. " * 80
             for i in range(300)}
    notes.update({f"plan{i}.md": f"# Plan {i}\n\nStep one.\n" for i in range(3)})
    notes["keep.md"] = "# Keep\n\nAs is.\n"
    root = h.project("Timed", notes)
    h.save_prefs({"auto_save": False})
    w = Window(h, env={"VELNA_MEASURE_STARTUP": "1"})
    log = os.path.join(h.dir, "driver.log")
    try:
        open_by_path(w, root)
        w.find('[data-panel="proposals"]')
        keep = "# Keep\n\nAs is.\n"
        for i in range(3):
            p = proposal(f"p-two{i}", f"File plan {i}", "keep.md", keep, keep + f"Round {i}.\n")
            p["changes"].append({"file_path": f"plan{i}.md", "new_path": f"docs/plan{i}.md", "operation": "move",
                                 "description": "File the plan", "new_content": None, "old_content": None})
            write_proposal(root, p)
            card = w.find(f'.proposal[data-id="p-two{i}"]')
            card.find_element(By.XPATH, ".//button[normalize-space()='Review']").click()
            review = w.find(".review")
            w.wait(lambda: review.find_element(By.XPATH, ".//button[normalize-space()='Accept']").is_enabled(),
                   "the review read")
            clicked = time.time()
            w.press(review, "Accept")
            # Every note links to plan0 by its name, which follows the moved
            # note: the move asks nothing.
            w.wait(lambda: os.path.isfile(os.path.join(root, f"docs/plan{i}.md")), "the moved file", timeout=300)
            assert not w.d.find_elements(By.CSS_SELECTOR, ".modal"), "a question about links that still lead to the note"
            on_disk = time.time() - clicked
            w.gone(f'.proposal[data-id="p-two{i}"]')
            page_done = time.time() - clicked
            assert read(os.path.join(root, "keep.md")) == keep + f"Round {i}.\n"
            keep += f"Round {i}.\n"
            marks = command_marks(log, "accept_proposal")
            lane = ""
            if len(marks) > i:
                asked, started, answered = marks[i]
                lane = f"; in the window: {started - asked:.0f} ms waiting in the lane, {answered - started:.0f} ms at work"
            print(f"accept of two changes, round {i + 1}: {on_disk:.2f} s to the files on disk, "
                  f"{page_done:.2f} s to the page done{lane}", flush=True)
        waits = []
        names = set(re.findall(r"command-started (\S+)", read(log)))
        for name in names:
            waits += [(started - asked, name) for asked, started, _ in command_marks(log, name)]
        if waits:
            longest = max(waits)
            print(f"longest wait of a command in the window's lane: {longest[0]:.0f} ms ({longest[1]}), "
                  f"of {len(waits)} commands", flush=True)
        w.shot("accept-timing")
    finally:
        w.quit()


# The journeys in groups of about a minute each (two to three on a busy
# machine), one CTest entry a group.

# ---------------------------------------------------------------- the assistant's review

def review_shots(w, name):
    """Screenshots at 1600x1000 and 1024x700, then back to 1280x800."""
    for size in ((1600, 1000), (1024, 700)):
        w.resize(*size)
        w.shot(f"{name}-{size[0]}x{size[1]}")
    w.resize(1280, 800)


def card_button(w, pid, label):
    card = w.find(f'.proposal[data-id="{pid}"]')
    return card.find_element(By.XPATH, f".//button[normalize-space()='{label}']")


def modal_text(w):
    return w.find(".modal").text


def journey_review_replaced_text_in_history(h):
    """The text an accept replaces is found again: the notice names the
    version that keeps it and opens what it changed; History shows that
    change and puts the text before it back."""
    root = h.project("Replaced", {"plan.md": "# Plan\n\nStep one.\n"})
    h.save_prefs(dict(QUIET, auto_save=False))
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("plan.md")
        w.type_at_end(Keys.ENTER, "My own line.")
        w.find(".doc-title .dirty")
        write_proposal(root, proposal("p-over", "Shorten the plan", "plan.md", "# Plan\n\nStep one.\n", "# Plan\n"))
        card_button(w, "p-over", "Accept").click()
        w.wait(lambda: read(os.path.join(root, "plan.md")) == "# Plan\n", "the accepted text on disk")
        notice = w.wait(lambda: next(n for n in w.d.find_elements(By.CSS_SELECTOR, ".notice") if "unsaved edits of plan.md" in n.text),
                        "the notice of the saved edits")
        assert "“Accepted proposal”" in notice.text, notice.text
        w.shot("review-replaced-notice")
        notice.find_element(By.XPATH, ".//button[normalize-space()='Show what it replaced']").click()
        w.wait(lambda: any("My own line." in t for t in texts(w, ".main-diff .diff .del")), "the replaced line in the version's diff")
        review_shots(w, "review-replaced-diff")
        w.click_text(".main-diff button", "Close")

        show_panels(w, ["history"])
        version = w.wait(lambda: next(v for v in w.d.find_elements(By.CSS_SELECTOR, ".history-panel .version")
                                      if "Accepted proposal" in v.text), "the accept's version")
        version.find_element(By.XPATH, ".//button[normalize-space()='Changes']").click()
        w.wait(lambda: any("My own line." in t for t in texts(w, ".main-diff .diff .del")), "what the accept changed")
        w.click_text(".main-diff button", "Close")
        review_shots(w, "review-version-before")
        version.find_element(By.XPATH, ".//button[normalize-space()='Restore the text before this change']").click()
        w.click_text(".modal button", "Restore")
        w.wait(lambda: "My own line." in read(os.path.join(root, "plan.md")), "the text before the accept back on disk")
        w.wait(lambda: "My own line." in w.editor_text(), "the editor to follow")
    finally:
        w.quit()


def journey_review_stale_change_shows_what_accept_drops(h):
    """A change the assistant made on a text that changed since: the review
    diffs the file now against what Accept writes, shows the change the
    assistant meant, and names the line Accept drops."""
    root = h.project("Stale", {"note.md": "Alpha.\nBeta.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        # The person's saved line, after the assistant read the note.
        with open(os.path.join(root, "note.md"), "w", encoding="utf-8") as f:
            f.write("Alpha.\nBeta.\nMy saved line.\n")
        write_proposal(root, proposal("p-stale", "Add gamma", "note.md", "Alpha.\nBeta.\n", "Alpha.\nBeta.\nGamma.\n"))
        card_button(w, "p-stale", "Review").click()
        review = w.find(".review")
        w.wait(lambda: "My saved line." in review.find_element(By.CSS_SELECTOR, ".review-file .diff .del").text,
               "the saved line shown removed by the accept")
        assert "Gamma." in review.find_element(By.CSS_SELECTOR, ".review-file .diff .add").text
        dropped = w.find(".review .dropped-lines")
        assert "Accept drops 1 line" in dropped.text and "line 3" in dropped.text and "My saved line." in dropped.text, dropped.text
        intended = w.find(".review .intended")
        assert "Gamma." in intended.find_element(By.CSS_SELECTOR, ".add").text, intended.text
        assert not intended.find_elements(By.CSS_SELECTOR, ".del"), "the assistant's change removes nothing"
        assert "1 edit" in w.find(".review-title .counts").text
        review_shots(w, "review-stale")
    finally:
        w.quit()


def journey_review_checkpoint_added_moved_and_trashed(h):
    """Compare with a checkpoint lists what was added since and a move as a
    move; the restore says what it writes back and what stays, keeps a
    checkpoint of the present first, and then offers to trash what stays."""
    root = h.project("Whole", {"plan.md": "# Plan\n", "keep.md": "# Keep\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        show_panels(w, ["history", "proposals"], hidden=["links", "toc"])
        w.click_text(".history-panel h3 button", "+ Checkpoint")
        w.dialog_input("Clean")
        w.wait(lambda: "Clean" in " ".join(texts(w, ".checkpoint strong")), "the new checkpoint")
        moving = proposal("p-grow", "New note and filing", "new.md", None, "# New\n")
        moving["changes"][0]["operation"] = "create"
        moving["changes"].append({"file_path": "plan.md", "new_path": "sub/plan.md", "operation": "move",
                                  "description": "File the plan", "new_content": None, "old_content": None})
        write_proposal(root, moving)
        card_button(w, "p-grow", "Accept").click()
        w.wait(lambda: os.path.isfile(os.path.join(root, "sub", "plan.md")), "the move on disk")
        # The accept opens the new note when it is done, and the History
        # panel follows it: the comparison is asked for after that.
        w.wait(lambda: w.title().startswith("new.md"), "the new note open after the accept")

        card = lambda: next(c for c in w.d.find_elements(By.CSS_SELECTOR, ".checkpoint") if "Clean" in c.text)
        compare = card().find_element(By.XPATH, ".//button[normalize-space()='Compare']")
        w.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", compare)
        compare.click()
        # Read as text content: the path's parts are shortened by the layout alone.
        rows = w.wait(lambda: w.d.execute_script("return [...document.querySelectorAll('.checkpoint .change-open')].map((e) => e.textContent)")
                      if len(texts(w, ".checkpoint .change-open")) == 2 else None, "the compared files")
        review_shots(w, "review-compare-added-moved")
        assert "added" in rows[0].lower() and "new.md" in rows[0], rows
        assert "moved" in rows[1].lower() and "plan.md" in rows[1] and "sub/plan.md" in rows[1], rows

        restore = card().find_element(By.XPATH, ".//button[normalize-space()='Restore project…']")
        w.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", restore)
        restore.click()
        text = modal_text(w)
        assert "writes back 1 file" in text and "2 files added since stay" in text, text
        w.click_text(".modal button", "Make proposal")
        restore_card = w.wait(lambda: next(c for c in w.d.find_elements(By.CSS_SELECTOR, ".proposal") if "Restore" in c.text), "the restore proposal")
        restore_card.find_element(By.XPATH, ".//button[normalize-space()='Accept']").click()
        w.wait(lambda: w.find("#dialog-title").text == "Files added since the checkpoint", "the offer to trash what stayed")
        assert os.path.isfile(os.path.join(root, "plan.md")) and os.path.isfile(os.path.join(root, "new.md"))
        assert "new.md" in modal_text(w) and "sub/plan.md" in modal_text(w)
        w.shot("review-trash-offer")
        w.click_text(".modal button", "Move to Trash")
        w.wait(lambda: not os.path.exists(os.path.join(root, "new.md")) and not os.path.exists(os.path.join(root, "sub", "plan.md")),
               "the added files in the Trash")
        # The comparison shown follows, and the present was kept first.
        w.wait(lambda: "as they were at this checkpoint" in card().text, "the comparison read again")
        w.wait(lambda: any(t.startswith("Before restoring to") for t in texts(w, ".checkpoint strong")), "the checkpoint of the present")
    finally:
        w.quit()


def journey_review_pdf_added_while_open_is_found(h):
    """A PDF put into the project while it is open is found by text search
    without a reopen."""
    root = h.project("Papers", {"note.md": "A note.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.tree_row("note.md")
        with open(os.path.join(root, "added.pdf"), "wb") as f:
            f.write(tiny_pdf("Zebrafinch report"))
        focus_window(w)
        w.tree_row("note.md")
        ActionChains(w.d).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("f").key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
        field = w.find('input[aria-label="Search text"]')
        w.wait(lambda: w.d.execute_script("return document.activeElement.getAttribute('aria-label')") == "Search text",
               "focus in the search field")
        field.send_keys("zebrafinch")
        field.send_keys(Keys.ENTER)
        w.wait(lambda: "1 matching line in 1 file" in w.find(".search-panel [role=status]").text
               or "added.pdf" in " ".join(texts(w, ".result-file")), "the added PDF found")
        assert any(t.startswith("added.pdf") for t in texts(w, ".result-file")), texts(w, ".result-file")
    finally:
        w.quit()


def journey_review_past_proposals_and_revert(h):
    """Past proposals list their status, date and reason; an accepted one is
    reverted in one step; a proposal that deletes a linked note asks first;
    the review steps from file to file by key; the connector's status
    explains itself."""
    root = h.project("Past", {"a.md": "Ay.\n", "b.md": "Bee.\n", "hub.md": "See [[a]] and [[a]].\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        show_panels(w, ["proposals"])
        two = proposal("p-two", "Two edits", "a.md", "Ay.\n", "Ay, changed.\n")
        add_edit(two, "b.md", "Bee.\n", "Bee, changed.\n")
        write_proposal(root, two)
        card_button(w, "p-two", "Review").click()
        w.find(".review")
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".review .review-file .diff")) == 2, "both diffs")
        if not h.has_command("accept_proposal_changes"):
            # Without the back end's per-file commands the review offers none.
            w.wait(lambda: w.d.execute_script("return window.velna !== undefined"), "the bridge")
            assert not w.d.find_elements(By.XPATH, "//button[normalize-space()='Accept file']")
        w.find(".review .review-file .diff").click()
        ActionChains(w.d).send_keys("n").perform()
        w.wait(lambda: w.d.execute_script("return document.activeElement.getAttribute('aria-label')") == "b.md", "N to the next file")
        ActionChains(w.d).send_keys("p").perform()
        w.wait(lambda: w.d.execute_script("return document.activeElement.getAttribute('aria-label')") == "a.md", "P to the previous file")
        w.find(".review").find_element(By.XPATH, ".//button[normalize-space()='Accept']").click()
        w.wait(lambda: read(os.path.join(root, "b.md")) == "Bee, changed.\n", "the accept on disk")

        write_proposal(root, proposal("p-no", "Not this", "b.md", "Bee, changed.\n", "Nope.\n"))
        card_button(w, "p-no", "Reject").click()
        w.dialog_input("Too curt")
        w.gone('.proposal[data-id="p-no"]')

        # Deleting a note two links lead to asks first, naming the count.
        gone = proposal("p-del", "Drop a", "a.md", "Ay, changed.\n", None)
        gone["changes"][0]["operation"] = "delete"
        write_proposal(root, gone)
        w.wait(lambda: w.find('.proposal[data-id="p-del"] .counts').text == "1 delete", "the counts by kind on the card")
        card_button(w, "p-del", "Accept").click()
        w.wait(lambda: "2 links will no longer lead anywhere" in modal_text(w), "the question naming the links")
        w.shot("review-links-question")
        w.click_text(".modal button", "Cancel")
        assert os.path.isfile(os.path.join(root, "a.md"))

        w.click_text(".proposals-panel summary", "Past proposals")
        rejected = w.find('.past-proposal[data-id="p-no"]')
        assert "Rejected" in rejected.text and "Too curt" in rejected.text, rejected.text
        accepted = w.find('.past-proposal[data-id="p-two"]')
        assert "Accepted" in accepted.text and "2 edits" in accepted.text, accepted.text
        review_shots(w, "review-past-proposals")
        accepted.find_element(By.XPATH, ".//button[normalize-space()='Revert…']").click()
        w.click_text(".modal button", "Revert")
        w.wait(lambda: read(os.path.join(root, "a.md")) == "Ay.\n" and read(os.path.join(root, "b.md")) == "Bee.\n", "both files back")
        w.wait(lambda: "Reverted" in w.find('.past-proposal[data-id="p-two"]').text, "the entry marked reverted")

        w.click_text(".status-line button", "Assistant not connected")
        w.wait(lambda: w.find("#dialog-title").text == "Connecting the assistant", "the explanation")
        w.click_text(".modal button", "Close")
    finally:
        w.quit()



def journey_review_decide_files_one_by_one(h):
    """In the review one file is accepted and another rejected on its own:
    the disk and the stored resolutions follow, the proposal stays pending
    with what is decided on its card, and accepting the rest finishes it;
    the past list then counts what was accepted and what was rejected."""
    if not h.has_command("accept_proposal_changes"):
        raise Skip("the per-file commands are not in this build")
    root = h.project("Files", {"a.md": "Ay.\n", "b.md": "Bee.\n", "c.md": "Sea.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        show_panels(w, ["proposals"])
        three = proposal("p-files", "Three edits", "a.md", "Ay.\n", "Ay, changed.\n")
        add_edit(three, "b.md", "Bee.\n", "Bee, changed.\n")
        add_edit(three, "c.md", "Sea.\n", "Sea, changed.\n")
        three["connector_note"] = "kept"
        write_proposal(root, three)
        card_button(w, "p-files", "Review").click()
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".review .review-file .diff")) == 3, "the three diffs")

        def file_button(path, label):
            section = w.find(f'.review .review-file[aria-label="{path}"]')
            return section.find_element(By.XPATH, f".//button[normalize-space()='{label}']")

        w.wait(lambda: w.d.find_elements(By.XPATH, "//button[normalize-space()='Accept file']"), "the per-file buttons")
        file_button("a.md", "Accept file").click()
        w.wait(lambda: read(os.path.join(root, "a.md")) == "Ay, changed.\n", "a.md accepted on disk")
        w.wait(lambda: "Accepted" in w.find('.review .review-file[aria-label="a.md"] h3').text, "a.md marked accepted")
        file_button("b.md", "Reject file").click()
        w.dialog_input("Keep the bee")
        w.wait(lambda: "Rejected" in w.find('.review .review-file[aria-label="b.md"] h3').text, "b.md marked rejected")
        w.wait(lambda: "Rejected: Keep the bee" in w.find('.review .review-file[aria-label="b.md"]').text, "its reason shown")
        assert read(os.path.join(root, "b.md")) == "Bee.\n"
        assert read(os.path.join(root, "c.md")) == "Sea.\n"
        stored = json.loads(read(os.path.join(root, ".velna_proposals.json")))["proposals"]["p-files"]
        assert stored["status"] == "pending", stored
        assert [c.get("resolution") for c in stored["changes"]] == ["accepted", "rejected", None], stored["changes"]
        assert stored["changes"][1]["rejection_reason"] == "Keep the bee" and stored["connector_note"] == "kept", stored
        # What is decided shows on the card and in the review; the accepted
        # file is no longer called changed since the assistant read it.
        decided = "1 edit accepted, 1 edit rejected, 1 to decide"
        w.wait(lambda: decided in w.find('.proposal[data-id="p-files"]').text, "the card names what is decided")
        w.wait(lambda: decided in w.find(".review-header").text, "the review names what is decided")
        assert not w.d.find_elements(By.CSS_SELECTOR, ".review .warning-inline[role=alert]")
        w.shot("review-files-decided-1280x800")
        w.resize(1024, 700)
        w.shot("review-files-decided-1024x700")
        w.resize(1280, 800)

        w.find(".review-header").find_element(By.XPATH, ".//button[normalize-space()='Accept the rest']").click()
        w.wait(lambda: read(os.path.join(root, "c.md")) == "Sea, changed.\n", "the rest accepted on disk")
        w.gone('.proposal[data-id="p-files"]')
        assert read(os.path.join(root, "b.md")) == "Bee.\n"
        stored = json.loads(read(os.path.join(root, ".velna_proposals.json")))["proposals"]["p-files"]
        assert stored["status"] == "accepted", stored

        # With nothing pending the panel folds itself; unfolded, it lists the past.
        toggle = w.find('.panel[data-panel="proposals"] .panel-toggle')
        if toggle.get_attribute("aria-expanded") == "false":
            toggle.click()
        w.click_text(".proposals-panel summary", "Past proposals")
        past = w.find('.past-proposal[data-id="p-files"]')
        w.wait(lambda: "2 edits accepted, 1 edit rejected" in w.find('.past-proposal[data-id="p-files"]').text,
               "the past entry counts the decisions")
        assert "Accepted" in past.text, past.text
        assert "Reason for b.md: Keep the bee" in past.text, past.text
        w.shot("review-files-past-1280x800")
        w.resize(1024, 700)
        w.shot("review-files-past-1024x700")
        w.resize(1280, 800)
        # Its revert undoes the two accepted files and leaves the rejected one.
        button = w.find('.past-proposal[data-id="p-files"]').find_element(By.XPATH, ".//button[normalize-space()='Revert…']")
        w.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
        button.click()
        w.wait(lambda: "2 edits" in modal_text(w), "the revert names the applied changes")
        w.click_text(".modal button", "Revert")
        w.wait(lambda: read(os.path.join(root, "a.md")) == "Ay.\n" and read(os.path.join(root, "c.md")) == "Sea.\n",
               "the accepted files back")
        assert read(os.path.join(root, "b.md")) == "Bee.\n"
    finally:
        w.quit()

# ---- tabs, splits and the session

def tab_list(w, pane=0):
    """The tabs of one side: path, selected, unsaved mark, deleted mark."""
    return w.d.execute_script("""
        return [...document.querySelectorAll(`.pane[data-pane="${arguments[0]}"] [role="tablist"] [role="tab"]`)].map((t) =>
          [t.dataset.path, t.getAttribute('aria-selected') === 'true', !!t.querySelector('.dirty'), !!t.querySelector('.tab-gone')])""", pane)


def shown_path(w, pane=0):
    return w.d.execute_script("return document.querySelector(`.pane[data-pane=\"${arguments[0]}\"] .doc-title`)?.textContent ?? ''", pane)


def pane_editor(w, pane, script, *args):
    """Runs script with `v`, the editor view of one side."""
    return w.d.execute_script("const v = document.querySelector(`.pane[data-pane=\"${arguments[0]}\"] .editor`).cmView; " + script,
                              pane, *args)


def x_click(w, element, button):
    """A click of a mouse button made by the X server's test extension, as a
    real mouse makes it (WebDriver's pointer has no middle click)."""
    import ctypes
    x11, xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    display = x11.XOpenDisplay(None)
    assert display, "no X display"
    try:
        box = w.d.execute_script("""const r = arguments[0].getBoundingClientRect();
            return [window.screenX + r.left + r.width / 2, window.screenY + r.top + r.height / 2]""", element)
        xtst.XTestFakeMotionEvent(ctypes.c_void_p(display), -1, int(box[0]), int(box[1]), 0)
        xtst.XTestFakeButtonEvent(ctypes.c_void_p(display), button, 1, 0)
        xtst.XTestFakeButtonEvent(ctypes.c_void_p(display), button, 0, 0)
        x11.XFlush(ctypes.c_void_p(display))
    finally:
        x11.XCloseDisplay(ctypes.c_void_p(display))


def ctrl_click(w, element):
    ActionChains(w.d).key_down(Keys.CONTROL).click(element).key_up(Keys.CONTROL).perform()


def journey_tabs_keep_each_note(h):
    """Notes in tabs: Ctrl+click and a middle click open new tabs, each keeps
    its unsaved text, undo and cursor across switches by key and by click,
    Ctrl+W asks about unsaved text, tabs reorder by dragging, and a deleted
    note's tab says so."""
    long_a = "# Alpha\n\n" + "".join(f"Line {i} of alpha.\n" for i in range(200))
    root = h.project("Tabs", {"a.md": long_a, "b.md": "# Beta\n", "c.md": "# Gamma\n", "d.md": "# Delta\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("a.md")
        w.wait(lambda: tab_list(w) == [["a.md", True, False, False]], "one tab for a.md")
        assert w.d.find_elements(By.CSS_SELECTOR, '[role="tablist"] [role="tab"][aria-selected="true"]')
        w.type_at_end("Typed in A.")
        w.find(".doc-title .dirty")
        top_a = pane_editor(w, 0, "return v.scrollDOM.scrollTop")
        assert top_a > 0, "the end of a long note is shown after typing there"

        # Ctrl+click: b.md in a new tab; a.md stays open behind with its text, unasked.
        ctrl_click(w, w.tree_row("b.md"))
        w.wait(lambda: [t[0] for t in tab_list(w)] == ["a.md", "b.md"], "b.md in a second tab")
        assert tab_list(w) == [["a.md", False, True, False], ["b.md", True, False, False]], tab_list(w)
        assert not w.d.find_elements(By.CSS_SELECTOR, ".modal"), "a question came for a note left open behind"
        assert read(os.path.join(root, "a.md")) == long_a
        w.type_at_end("B here.")

        # A middle click on a row: c.md in a third tab.
        x_click(w, w.tree_row("c.md"), 2)
        w.wait(lambda: [t[0] for t in tab_list(w)] == ["a.md", "b.md", "c.md"], "c.md in a third tab by a middle click")
        w.wait(lambda: w.title().startswith("c.md"), "c.md shown")

        # The keys go round the tabs; each note comes back as it was left.
        for keys, path in (((Keys.CONTROL, Keys.TAB), "a.md"), ((Keys.CONTROL, Keys.PAGE_DOWN), "b.md"),
                           ((Keys.CONTROL, Keys.PAGE_UP), "a.md"), ((Keys.CONTROL, Keys.SHIFT, Keys.TAB), "c.md"),
                           ((Keys.CONTROL, Keys.SHIFT, Keys.TAB), "b.md")):
            chord(w, *keys)
            w.wait(lambda: w.title().startswith(path), f"{path} by {keys}")
        w.wait(lambda: w.editor_text() == "# Beta\nB here.", "b.md's unsaved text kept")
        w.find('[role="tab"][data-path="a.md"]').click()
        w.wait(lambda: w.title().startswith("a.md"), "a.md by its tab")
        w.wait(lambda: w.editor_text() == long_a + "Typed in A.", "a.md's unsaved text kept")
        assert pane_editor(w, 0, "return v.state.selection.main.head === v.state.doc.length"), "the cursor moved"
        w.wait(lambda: abs(pane_editor(w, 0, "return v.scrollDOM.scrollTop") - top_a) < 40, "the scroll kept")
        w.find(".doc-title .dirty")
        # Undo reaches back into what was typed before the switches.
        # (Keys that came far apart on a busy machine are undone in several steps.)
        w.find(".editor .cm-content").click()
        for keys, goal in (((Keys.CONTROL, "z"), long_a), ((Keys.CONTROL, Keys.SHIFT, "z"), long_a + "Typed in A.")):
            for _ in range(len("Typed in A.")):
                before = w.editor_text()
                if before == goal:
                    break
                chord(w, *keys)
                w.wait(lambda: w.editor_text() != before, f"a step by {keys}")
            assert w.editor_text() == goal, (keys, w.editor_text()[-30:])

        # Ctrl+W with unsaved text asks; Cancel keeps the tab, Save writes and closes it.
        chord(w, Keys.CONTROL, "w")
        assert unsaved_dialog(w, "Unsaved changes") == ["Save", "Don't save", "Cancel"]
        w.click_text(".modal button", "Cancel")
        w.gone(".modal")
        assert [t[0] for t in tab_list(w)] == ["a.md", "b.md", "c.md"]
        chord(w, Keys.CONTROL, "w")
        unsaved_dialog(w, "Unsaved changes")
        w.click_text(".modal button", "Save")
        w.wait(lambda: [t[0] for t in tab_list(w)] == ["b.md", "c.md"], "a.md's tab closed")
        assert read(os.path.join(root, "a.md")) == long_a + "Typed in A."
        # Its place is kept for Back, which opens it in the tab shown (saved first, or it would ask).
        w.wait(lambda: w.title().startswith("b.md"), "the next tab shown")
        w.save()
        w.wait(lambda: read(os.path.join(root, "b.md")) == "# Beta\nB here.", "b.md saved")
        w.gone(".doc-title .dirty")  # the page has heard the save's answer too
        chord(w, Keys.ALT, Keys.LEFT)
        w.wait(lambda: any(t[0] == "a.md" for t in tab_list(w)), "a.md open again by Back")

        # A tab dragged onto another takes its place.
        order = [t[0] for t in tab_list(w)]
        last = w.find(f'[role="tab"][data-path="{order[-1]}"]')
        first = w.find(f'[role="tab"][data-path="{order[0]}"]')
        assert synthetic_drag(w, last, first), "the tab strip refused the drop"
        w.wait(lambda: [t[0] for t in tab_list(w)] == [order[-1]] + order[:-1], "the tabs reordered")

        # A note deleted while open behind with unsaved text: its tab stays
        # and says so.
        ctrl_click(w, w.tree_row("d.md"))
        w.wait(lambda: w.title().startswith("d.md"), "d.md in a tab")
        w.type_at_end("Unsaved in D.")
        w.find('[role="tab"][data-path="c.md"]').click()
        w.wait(lambda: w.title().startswith("c.md"), "c.md shown")
        w.tree_row("d.md").click()
        w.wait(lambda: w.title().startswith("d.md"), "d.md shown again from its row")
        w.find('[role="tab"][data-path="c.md"]').click()
        w.wait(lambda: w.title().startswith("c.md"), "c.md shown again")
        # d.md chosen in the file list by its keys, which leaves c.md shown.
        w.wait(lambda: w.tree_row("c.md").click() or focused(w) == "c.md", "the row focused")
        press(w, Keys.ARROW_DOWN)
        w.wait(lambda: focused(w) == "d.md", "d.md's row focused")
        press(w, Keys.DELETE)
        unsaved_dialog(w, "Delete file")
        w.click_text(".modal button", "Move to Trash")
        w.wait(lambda: not os.path.exists(os.path.join(root, "d.md")), "d.md in the Trash")
        w.wait(lambda: ["d.md", False, False, True] in tab_list(w), "d.md's tab marked deleted: " + repr(tab_list(w)))
        assert w.title().startswith("c.md"), w.title()
        # Its unsaved text was written before the delete: the Trash holds
        # what the person saw, and no draft is left to be offered over a
        # note made at that name later.
        trash = os.path.join(h.dir, "data", "Trash", "files")
        trashed = [n for n in os.listdir(trash) if n == "d.md" or n.startswith("d.md.")]
        assert len(trashed) == 1, os.listdir(trash)
        assert read(os.path.join(trash, trashed[0])) == "# Delta\nUnsaved in D.", read(os.path.join(trash, trashed[0]))
        assert draft_of(h, root, "d.md") is None, draft_of(h, root, "d.md")
        w.find('[role="tab"][data-path="d.md"]').click()
        w.wait(lambda: "d.md was deleted." in w.find(".pane.focused").text, "the deleted note's tab saying so")
        two_sizes(w, "tabs-strip")
    finally:
        w.quit()


def journey_tabs_split_accept_and_kill(h):
    """The main area split in two sides with tabs each; the Outline follows
    the focused side; an accepted proposal moving a note open in a tab moves
    the tab; a kill with two notes holding unsaved text brings both back, in
    their tabs and sides, at the next start."""
    if not h.has_command("accept_proposal"):
        raise Skip("the proposal commands are not in this build")
    root = h.project("Sides", {"left.md": "# Left heading\n\nLeft text.\n", "right.md": "# Right heading\n\nRight text.\n",
                               "plan.md": "# Plan\n", "other.md": "# Other\n"})
    # After an accept the note shown stays (the accepted files are not opened over it).
    h.save_prefs(dict(QUIET, auto_reopen_last_project=True, post_proposal_display="none"))
    w = Window(h)
    try:
        open_by_path(w, root)
        show_panels(w, ["files", "toc", "proposals"])
        w.open_file("left.md")
        ctrl_click(w, w.tree_row("plan.md"))
        ctrl_click(w, w.tree_row("right.md"))
        w.wait(lambda: [t[0] for t in tab_list(w)] == ["left.md", "plan.md", "right.md"], "three tabs")
        w.click_text(".tab-bar button", "Split")
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".pane")) == 2, "two sides")
        assert [t[0] for t in tab_list(w, 1)] == ["right.md"], tab_list(w, 1)
        assert [t[0] for t in tab_list(w, 0)] == ["left.md", "plan.md"], tab_list(w, 0)
        toc = lambda: w.find('[data-panel="toc"]').text
        w.wait(lambda: "Right heading" in toc(), "the outline of the focused right side")
        w.find('[role="tab"][data-path="left.md"]').click()
        w.wait(lambda: shown_path(w, 0).startswith("left.md"), "left.md on the left")
        w.wait(lambda: "Left heading" in toc(), "the outline following the left side")

        # An accept that moves plan.md, open in a tab behind: the tab follows.
        moving = proposal("p-move", "File the plan", "other.md", "# Other\n", "# Other\n\nFiled the plan.\n")
        moving["changes"].append({"file_path": "plan.md", "new_path": "docs/plan.md", "operation": "move",
                                  "description": "File the plan", "new_content": None, "old_content": None})
        write_proposal(root, moving)
        card = w.find('.proposal[data-id="p-move"]')
        card.find_element(By.XPATH, ".//button[normalize-space()='Review']").click()
        # Once enabled: a click while the review still reads the proposal does nothing.
        w.press(w.find(".review"), "Accept")
        w.wait(lambda: os.path.isfile(os.path.join(root, "docs/plan.md")), "the moved file")
        w.gone(".review")
        w.wait(lambda: [t[0] for t in tab_list(w, 0)] == ["left.md", "docs/plan.md"], "the tab following the move: " + repr(tab_list(w, 0)))
        w.find('[role="tab"][data-path="docs/plan.md"]').click()
        w.wait(lambda: shown_path(w, 0).startswith("docs/plan.md"), "the moved note shown in its tab")
        w.wait(lambda: pane_editor(w, 0, "return v.state.doc.toString()") == "# Plan\n", "the moved note's text in its editor")
        w.find('[role="tab"][data-path="left.md"]').click()
        w.wait(lambda: shown_path(w, 0).startswith("left.md"), "left.md shown again")

        # Typing on each side; the focus follows the editor typed in, the panels with it.
        pane_editor(w, 1, "v.focus(); v.dispatch({changes: {from: v.state.doc.length, insert: 'Typed right.'}, "
                          "selection: {anchor: v.state.doc.length + 12}, userEvent: 'input.type'})")
        w.wait(lambda: "Right heading" in toc(), "the outline following the right side's editor")
        w.find('.pane[data-pane="0"] .cm-content').click()
        w.wait(lambda: "Left heading" in toc(), "the outline back on the left")
        w.wait(lambda: tab_list(w, 1) == [["right.md", True, True, False]], "the right tab's unsaved mark: " + repr(tab_list(w, 1)))
        w.type_at_end("Typed left.")
        w.find('.pane[data-pane="0"] .doc-title .dirty')
        two_sizes(w, "tabs-split")

        # A kill: both unsaved texts are kept as drafts, never in the notes.
        w.end_and_wait(lambda pids: [os.kill(p, signal.SIGTERM) for p in pids])
    finally:
        w.quit()
    assert read(os.path.join(root, "left.md")) == "# Left heading\n\nLeft text.\n"
    assert read(os.path.join(root, "right.md")) == "# Right heading\n\nRight text.\n"
    assert draft_of(h, root, "left.md")["text"] == "# Left heading\n\nLeft text.\nTyped left."
    assert draft_of(h, root, "right.md")["text"] == "# Right heading\n\nRight text.\nTyped right."

    w = Window(h)
    try:
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".pane")) == 2, "the two sides back")
        w.wait(lambda: tab_list(w, 0) == [["left.md", True, True, False], ["docs/plan.md", False, False, False]],
               "the left side's tabs back: " + repr(tab_list(w, 0)))
        w.wait(lambda: tab_list(w, 1) == [["right.md", True, True, False]], "the right side's tab back: " + repr(tab_list(w, 1)))
        w.wait(lambda: pane_editor(w, 0, "return v.state.doc.toString()") == "# Left heading\n\nLeft text.\nTyped left.", "left text back")
        w.wait(lambda: pane_editor(w, 1, "return v.state.doc.toString()") == "# Right heading\n\nRight text.\nTyped right.", "right text back")
        w.wait(lambda: any("back in their tabs" in n for n in w.notices()), "the notice of the texts brought back")
        assert pane_editor(w, 0, "return v.state.selection.main.head") == len("# Left heading\n\nLeft text.\nTyped left."), "the cursor"
        assert read(os.path.join(root, "left.md")) == "# Left heading\n\nLeft text.\n", "a draft went into the note unasked"
        two_sizes(w, "tabs-session-back")
        # Saved from its tab, the note holds the text and the draft goes.
        w.find('.pane[data-pane="0"] .cm-content').click()
        w.save()
        w.wait(lambda: read(os.path.join(root, "left.md")) == "# Left heading\n\nLeft text.\nTyped left.", "the text saved")
        w.wait(lambda: draft_of(h, root, "left.md") is None, "the draft gone once saved")
        w.click_text(".tab-bar button", "Unsplit")
        w.wait(lambda: [t[0] for t in tab_list(w)] == ["left.md", "docs/plan.md", "right.md"], "one side with every tab")
    finally:
        w.quit()


# ---- the link graph drawn

def graph_node(w, canvas_css, path):
    """The viewport position of a note's node, and its display state."""
    return w.d.execute_script("""
        const [css, path] = arguments;
        const box = document.querySelector(css), s = box.sigma;
        const key = s.getGraph().findNode((k, a) => a.path === path);
        if (key === undefined) return null;
        // Display data holds framed places: where the node is drawn.
        const d = s.getNodeDisplayData(key), p = s.framedGraphToViewport(d);
        return {x: p.x, y: p.y, hidden: !!d.hidden, highlighted: !!d.highlighted, color: d.color};""", canvas_css, path)


def graph_paths(w, canvas_css):
    return sorted(w.d.execute_script("""
        const s = document.querySelector(arguments[0]).sigma;
        return s.getGraph().filterNodes((k) => !s.getNodeDisplayData(k).hidden).map((k) => s.getGraph().getNodeAttribute(k, 'path') || '?' + s.getGraph().getNodeAttribute(k, 'label'));""",
        canvas_css))


def journey_graph_view_and_local_graph(h):
    """The graph view opens from the Panels menu, counts what the back end
    counts, filters, highlights a hovered note's neighbours, and a click
    opens the note; the Local graph panel follows the open note."""
    if not h.has_command("get_graph_overview"):
        raise Skip("the graph overview is not in this build")
    root = h.project("Linked", {"a.md": "# A\n[[b]] [[c]]\n", "b.md": "# B\n[[c]]\n", "c.md": "# C\n", "d.md": "# D alone\n",
                                "notes/e.md": "# E\n[[missing]]\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.open_file("a.md")
        w.find('.workspace[data-settled="true"]')
        w.click_text(".topbar button", "Panels")
        w.click_text(".panel-menu label", "Graph")
        view = w.find('[role="region"][aria-label="Graph"]')
        canvas = ".graph-canvas"
        w.wait(lambda: view.get_attribute("data-first-frame-ms"), "the first frame drawn")
        counts = h.cli("--root", root, "get_graph_overview")["counts"]
        w.wait(lambda: f"{counts['nodes']} notes · {counts['edges']} links · {counts['orphans']} orphans · {counts['unresolved']} unresolved"
               in w.find(".graph-counts").text, "the counts: " + repr(counts))
        assert counts["edges"] >= 3 and counts["unresolved"] >= 1, counts
        w.find(f'{canvas}[data-layout="done"]', timeout=WAIT)
        assert {"a.md", "b.md", "c.md", "d.md", "notes/e.md"} <= set(graph_paths(w, canvas))

        # Filters: by text, orphans off, the links that lead nowhere on.
        field = w.find('input[aria-label="Filter notes by name"]')
        field.send_keys("notes/")
        w.wait(lambda: graph_paths(w, canvas) == ["notes/e.md"], "only notes/ shown")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        w.click_text(".graph-tools label", "Orphans")
        w.wait(lambda: "d.md" not in graph_paths(w, canvas), "the orphan hidden")
        w.click_text(".graph-tools label", "Unresolved links")
        w.wait(lambda: "?missing" in graph_paths(w, canvas), "the unresolved link drawn")

        # Hover: the note's neighbours stand out, the others fade.
        box = w.find(canvas)
        at = graph_node(w, canvas, "b.md")
        ActionChains(w.d).move_to_element_with_offset(box, int(at["x"] - box.size["width"] / 2), int(at["y"] - box.size["height"] / 2)).perform()
        w.wait(lambda: graph_node(w, canvas, "c.md")["highlighted"] and graph_node(w, canvas, "a.md")["highlighted"],
               "b.md's neighbours highlighted")
        assert not graph_node(w, canvas, "notes/e.md")["highlighted"]
        two_sizes(w, "graph-view")

        # A click on c.md opens it in place of the view.
        w.d.set_window_size(1280, 800)
        w.find(f'{canvas}[data-layout="done"]')
        at = graph_node(w, canvas, "c.md")
        box = w.find(canvas)
        ActionChains(w.d).move_to_element_with_offset(box, int(at["x"] - box.size["width"] / 2), int(at["y"] - box.size["height"] / 2)).click().perform()
        w.wait(lambda: w.title().startswith("c.md"), "c.md opened by its node")
        w.gone('[role="region"][aria-label="Graph"]')

        # The Local graph panel follows the open note.
        w.click_text(".topbar button", "Panels")
        w.click_text(".panel-menu label", "Local graph")
        press(w, Keys.ESCAPE)
        local = '[data-panel="local_graph"] .local-graph-canvas'
        w.wait(lambda: w.d.execute_script("return document.querySelector(arguments[0])?.dataset.centre", local) == "c.md", "centred on c.md")
        w.wait(lambda: graph_paths(w, local) == ["a.md", "b.md", "c.md"], "c.md and its backlinks")
        w.tree_row("notes").click()
        w.open_file("notes/e.md")
        w.wait(lambda: "No linked notes" in w.find('[data-panel="local_graph"]').text, "e.md has no linked notes")
        w.open_file("a.md")
        w.wait(lambda: w.d.execute_script("return document.querySelector(arguments[0])?.dataset.centre", local) == "a.md", "centred on a.md")
        w.wait(lambda: graph_paths(w, local) == ["a.md", "b.md", "c.md"], "a.md and its links")
        two_sizes(w, "local-graph")
        # The key from the overview opens the view again; Escape closes it.
        chord(w, Keys.CONTROL, Keys.SHIFT, "e")
        w.find('[role="region"][aria-label="Graph"]')
        press(w, Keys.ESCAPE)
        w.gone('[role="region"][aria-label="Graph"]')
    finally:
        w.quit()


GROUPS = {
    "start": [journey_first_start_texts, journey_open_and_reopen],
    "sessions": [journey_onboarding_walkthrough, journey_session_end_on_close, journey_drag_into_folder,
                 journey_driver_window_beside_a_running_one],
    "editing": [journey_edit_save, journey_save_by_edits, journey_create_rename_delete, journey_typing_into_opening_dialogs],
    "keyboard_layout": [journey_keyboard_only, journey_layout, journey_viewers],
    "panels": [journey_search_and_jump, journey_links_and_outline, journey_search_by_meaning],
    "history": [journey_proposals, journey_restore_version, journey_checkpoints_and_activity],
    "vault_links": [journey_vault_rename_keeps_links, journey_vault_front_matter_and_heading_links,
                   journey_vault_folder_rename_rewrites_only_changed_links],
    "vault_editor": [journey_vault_big_note, journey_vault_find_and_complete],
    "vault_large": [journey_vault_large_note_panels, journey_vault_compare_names_only],
    "vault_changes": [journey_vault_notices, journey_vault_outside_files_and_refresh],
    "vault_review": [journey_vault_proposal_review, journey_vault_quick_open, journey_vault_search_partial],
    "help": [journey_help_menu_and_every_shortcut, journey_task_boxes, journey_right_to_left_note],
    "help_panels": [journey_search_totals_and_model_advice, journey_quick_open_ranks_the_exact_name_first,
                    journey_backlinks_and_history_texts],
    "help_vault": [journey_left_column_on_a_vault],
    "namesake_links": [journey_namesake_links],
    "unsaved_and_keys": [journey_unsaved_text_at_logout, journey_unsaved_text_at_session_end, journey_close_button_asks_to_save,
                         journey_click_in_file_list_keeps_the_keys, journey_quick_open_nearest_namesake_and_typed_text],
    "from_outside": [journey_deep_links_ask_first, journey_hostile_note_stays_in_its_box],
    "modal_order": [journey_link_question_waits_for_settings],
    "writers_turns": [journey_writers_take_turns],
    "page_views": [journey_session_end_only_when_changed, journey_right_to_left_task_lines, journey_search_totals_past_the_limit,
                   journey_notices_dialogs_and_diffs],
    "daily": [journey_side_by_side_diff_reads_down, journey_rename_keeps_folder_and_extension,
              journey_drafts_reopen_the_last_project, journey_missing_link_offers_a_note,
              journey_names_found_without_accents, journey_search_lists_past_the_limit],
    "markdown": [journey_callouts_embeds_and_diagrams, journey_counts_tags_scroll_and_long_notes],
    "accept_timing": [journey_accept_timing],
    "review": [journey_review_replaced_text_in_history, journey_review_stale_change_shows_what_accept_drops,
               journey_review_checkpoint_added_moved_and_trashed, journey_review_pdf_added_while_open_is_found,
               journey_review_past_proposals_and_revert, journey_review_decide_files_one_by_one],
    "tabs": [journey_tabs_keep_each_note, journey_tabs_split_accept_and_kill],
    "graph": [journey_graph_view_and_local_graph],
}


def add_area_groups():
    """Each journeys_AREA.py beside this file names its groups in GROUPS."""
    import importlib
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    for name in sorted(os.listdir(here)):
        if name.startswith("journeys_") and name.endswith(".py"):
            for group, journeys in importlib.import_module(name[:-3]).GROUPS.items():
                if group in GROUPS:
                    sys.exit(f"{name} names group {group} again")
                GROUPS[group] = journeys


add_area_groups()
JOURNEYS = [j for group in GROUPS.values() for j in group]


def main():
    global VELNA, VELNA_CLI, SHOTS
    VELNA, VELNA_CLI, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
    # Names of groups or of journeys; none runs them all.
    wanted = set()
    for name in sys.argv[4:]:
        if name in GROUPS:
            wanted |= {j.__name__[len("journey_"):] for j in GROUPS[name]}
        elif "journey_" + name in {j.__name__ for j in JOURNEYS}:
            wanted.add(name)
        else:
            sys.exit(f"no journey or group named {name}; groups: {', '.join(GROUPS)}")
    os.makedirs(SHOTS, exist_ok=True)
    failures = 0
    for journey in JOURNEYS:
        name = journey.__name__[len("journey_"):]
        if wanted and name not in wanted:
            continue
        h = Home()
        started = time.time()
        try:
            journey(h)
            print(f"ok: {name} ({time.time() - started:.1f} s)", flush=True)
        except Skip as s:
            print(f"skipped: {name}: {s}", flush=True)
        except Exception:
            failures += 1
            print(f"FAILED: {name}", flush=True)
            traceback.print_exc()
            log = os.path.join(h.dir, "driver.log")
            if os.path.exists(log):
                print("--- driver log (end)\n" + read(log)[-3000:])
        finally:
            h.cleanup()
    if VAULT_TEMPLATE:
        shutil.rmtree(VAULT_TEMPLATE, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
