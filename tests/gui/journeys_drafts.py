# ctest-groups: drafts_kill:420 drafts_close:480 drafts_replace:360 drafts_keys:300
"""Journeys of unsaved text in every open note: drafts kept while typing
that outlive a kill, the close button asking each note by its own name, and
steps that replace a note open behind asking first."""
import itertools
import json
import os
import signal
import time

from page_journeys import *
import page_journeys as pj


def descendants(pid):
    """pid and every process below it."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children(p)
    return found


def kill_window(w, web_process_first=False):
    """SIGKILL to the window's process and all below it (its web and network
    processes), as a crash or an out-of-memory kill of the whole group ends
    it; with `web_process_first`, the web process alone goes first and the
    rest only once it has gone. Waits until every one has ended."""
    pids = [p for a in w.app_pids() for p in descendants(a)]
    assert pids, "no velna process under the driver"
    if web_process_first:
        web = [p for p in pids if "WebKitWebProcess" in (program(p) or "")]
        assert web, "no web process under velna: " + repr([program(p) for p in pids])
        for p in web:
            os.kill(p, signal.SIGKILL)
        w.wait(lambda: all(zombie(p) for p in web), "the web process to end")
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    w.wait(lambda: all(zombie(p) for p in pids), "every velna process to end")


def type_in(w, pane, text):
    """Clicks into one side's editor and types at the end of its note, by keys."""
    content = w.find(f'.pane[data-pane="{pane}"] .editor .cm-content')
    content.click()
    w.wait(lambda: w.d.execute_script("return document.activeElement?.closest('.pane')?.dataset.pane") == str(pane),
           f"the focus in side {pane}")
    ActionChains(w.d).key_down(Keys.CONTROL).send_keys(Keys.END).key_up(Keys.CONTROL).perform()
    content.send_keys(text)


def show_tab(w, pane, path):
    w.find(f'.pane[data-pane="{pane}"] [role="tab"][data-path="{path}"]').click()
    w.wait(lambda: shown_path(w, pane).startswith(path), f"{path} shown in side {pane}")


def open_in_new_tab(w, pane, path):
    """Ctrl+click on a file's row with one side focused: a new tab there."""
    w.find(f'.pane[data-pane="{pane}"]').click()
    w.wait(lambda: w.d.execute_script("return document.querySelector('.pane.focused')?.dataset.pane") == str(pane),
           f"side {pane} focused")
    ctrl_click(w, w.tree_row(path))
    w.wait(lambda: path in [t[0] for t in tab_list(w, pane)], f"{path} in a tab of side {pane}")


SIDES = {0: ["a.md", "b.md", "f.md"], 1: ["c.md", "d.md", "e.md"]}
TYPED_IN = [(0, "a.md"), (0, "f.md"), (1, "c.md"), (1, "e.md")]


def open_three_tabs_on_each_side(w, root):
    """The project at `root` opened with the notes of SIDES in their tabs."""
    open_by_path(w, root)
    w.open_file("a.md")
    for n in ("b.md", "c.md"):
        ctrl_click(w, w.tree_row(n))
    w.wait(lambda: [t[0] for t in tab_list(w)] == ["a.md", "b.md", "c.md"], "three tabs")
    w.click_text(".tab-bar button", "Split")
    w.wait(lambda: [t[0] for t in tab_list(w, 1)] == ["c.md"], "c.md on the right side")
    for n in ("d.md", "e.md"):
        open_in_new_tab(w, 1, n)
    open_in_new_tab(w, 0, "f.md")
    w.wait(lambda: [t[0] for t in tab_list(w, 0)] == SIDES[0] and [t[0] for t in tab_list(w, 1)] == SIDES[1],
           "three tabs on each side: " + repr((tab_list(w, 0), tab_list(w, 1))))


def journey_drafts_kept_while_typing_outlive_a_kill(h):
    """Auto-save off, 3 tabs on each of 2 sides, unsaved text typed in 4
    notes: 2 s after the last key the window's processes are killed (every
    one at once; then the web process first): the next start brings back
    both sides, every tab, and each text into its tab, said in one notice;
    nothing went into the notes. A save then writes the note and its draft
    goes."""
    texts_at_start = {n: f"# {n[0].upper()}\n\nFirst line of {n}.\n" for n in sum(SIDES.values(), [])}
    root = h.project("Drafts", texts_at_start)
    h.save_prefs(dict(QUIET, auto_reopen_last_project=False))
    w = Window(h)
    try:
        open_three_tabs_on_each_side(w, root)
        typed = {}
        for round_, (end_name, web_first) in enumerate((("every process at once", False), ("the web process first", True))):
            for pane, n in TYPED_IN:
                show_tab(w, pane, n)
                more = f"Typed in {n}, round {round_}."
                type_in(w, pane, more)
                typed[n] = typed.get(n, texts_at_start[n]) + more
                w.wait(lambda: pane_editor(w, pane, "return v.state.doc.toString()") == typed[n], f"{n}'s text typed")
            # The kill comes 2 s after the last key: that moment is what is tested.
            time.sleep(2)
            kill_window(w, web_process_first=web_first)
            w.quit()
            for n, text in texts_at_start.items():
                assert read(os.path.join(root, n)) == text, f"{n} written unasked ({end_name}): {read(os.path.join(root, n))!r}"
            for _, n in TYPED_IN:
                draft = draft_of(h, root, n)
                assert draft and draft["text"] == typed[n], f"{n}'s draft after a kill of {end_name}: {draft!r}"

            w = Window(h)
            w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".pane")) == 2, "the two sides back")
            for pane, names in SIDES.items():
                w.wait(lambda: [t[0] for t in tab_list(w, pane)] == names, f"side {pane}'s tabs back: " + repr(tab_list(w, pane)))
            for pane, n in TYPED_IN:
                show_tab(w, pane, n)
                w.wait(lambda: pane_editor(w, pane, "return v.state.doc.toString()") == typed[n],
                       f"{n}'s text back in its tab after a kill of {end_name}")
                assert [t[2] for t in tab_list(w, pane) if t[0] == n] == [True], tab_list(w, pane)
            w.wait(lambda: [t for t in w.notices() if "Unsaved changes" in t], "the notice of the texts back")
            notes = [t for t in w.notices() if "Unsaved changes" in t]
            assert len(notes) == 1 and "back in their tabs" in notes[0], notes
            for _, n in TYPED_IN:
                assert n in notes[0], (n, notes[0])
            for n, text in texts_at_start.items():
                assert read(os.path.join(root, n)) == text, f"{n} written unasked at the start: {read(os.path.join(root, n))!r}"
        # Saved from its tab, the note holds the text and its draft goes.
        show_tab(w, 1, "e.md")
        w.find('.pane[data-pane="1"] .cm-content').click()
        w.save()
        w.wait(lambda: read(os.path.join(root, "e.md")) == typed["e.md"], "e.md saved")
        w.wait(lambda: draft_of(h, root, "e.md") is None, "e.md's draft gone once saved")
        assert draft_of(h, root, "a.md")["text"] == typed["a.md"]
    finally:
        w.quit()


def focused_title(w):
    return w.d.execute_script("return document.querySelector('.pane.focused .doc-title')?.textContent ?? ''")


def asked_note(w, names):
    """The note the open question names, among `names`, or None."""
    text = w.d.execute_script("return document.querySelector('.modal .modal-body')?.textContent ?? ''")
    found = [n for n in names if text.startswith(n + " ")]
    return found[0] if len(found) == 1 else None


def answer_close(w, answers, count, asked):
    """Answers `count` questions of the close button, each by the note it
    names; `asked` gets the names in the order asked. Stops after a Cancel."""
    for _ in range(count):
        w.wait(lambda: dialog_title(w) == "Unsaved changes" and asked_note(w, answers) not in (None, *asked),
               f"a question about a note not asked yet (asked: {asked})")
        name = asked_note(w, answers)
        asked.append(name)
        # The note asked about is the one shown, on its side, with the focus.
        w.wait(lambda: focused_title(w).startswith(name), f"{name} shown for its question")
        w.click_text(".modal button", answers[name])
        if answers[name] == "Cancel":
            w.gone(".modal")
            return


def journey_close_button_asks_each_note_with_two_sides(h):
    """Two notes with unsaved text, one on each side: the close button asks
    about each by its own name and applies each answer to that note, for
    every order of Save / Don't save / Cancel; a Cancel keeps the window and
    every text not saved; a note answered "Don't save" is never written and
    keeps no draft."""
    start = {"a.md": "# A\n", "b.md": "# B\n"}
    root = h.project("Closing", dict(start))
    h.save_prefs(QUIET)
    answers = ["Save", "Don't save", "Cancel"]
    # Every pair in the order asked (the focused note first); a pair that
    # ends in Cancel leaves the window open, and the next pair is asked in it.
    pairs = [(x, y) for x, y in itertools.product(answers, answers) if not (x == "Cancel" and y != "Cancel")]
    pairs = [p for p in pairs if "Cancel" in p] + [p for p in pairs if "Cancel" not in p]
    on_disk = dict(start)
    w = None
    round_ = 0
    try:
        for first, second in pairs:
            round_ += 1
            if w is None:
                h.save_prefs({"recent_projects": []})
                w = Window(h)
                open_by_path(w, root)
                w.open_file("a.md")
                ctrl_click(w, w.tree_row("b.md"))
                w.click_text(".tab-bar button", "Split")
                w.wait(lambda: [t[0] for t in tab_list(w, 1)] == ["b.md"], "b.md on the right side")
            typed = {}
            for pane, n in ((1, "b.md"), (0, "a.md")):
                more = f" Round {round_} in {n}."
                if not [t for t in tab_list(w, pane) if t[0] == n and t[2]]:
                    type_in(w, pane, more)
                typed[n] = pane_editor(w, pane, "return v.state.doc.toString()")
                w.wait(lambda: [t for t in tab_list(w, pane) if t[0] == n and t[2]], f"{n} unsaved")
            w.find('.pane[data-pane="0"] .cm-content').click()
            w.wait(lambda: focused_title(w).startswith("a.md"), "a.md focused")
            by_note = {"a.md": first, "b.md": second}
            asked = []
            close_button(w)
            if "Cancel" in (first, second):
                answer_close(w, by_note, 1 if first == "Cancel" else 2, asked)
                assert asked == (["a.md"] if first == "Cancel" else ["a.md", "b.md"]), asked
                # The window stays; each note is as its own answer said.
                for pane, n in ((0, "a.md"), (1, "b.md")):
                    answer = by_note[n] if n in asked else "Cancel"
                    if answer == "Save":
                        w.wait(lambda: read(os.path.join(root, n)) == typed[n], f"{n} saved")
                        on_disk[n] = typed[n]
                    else:
                        assert read(os.path.join(root, n)) == on_disk[n], f"{n} written after {answer}"
                        assert pane_editor(w, pane, "return v.state.doc.toString()") == typed[n], f"{n}'s text kept after {answer}"
                        # Its text is kept as a draft again, in case of a kill.
                        w.wait(lambda: (draft_of(h, root, n) or {}).get("text") == typed[n], f"{n}'s draft after {answer}")
                continue
            w.end_and_wait(lambda pids: answer_close(w, by_note, 2, asked))
            w.quit()
            w = None
            assert asked == ["a.md", "b.md"], asked
            for n, answer in by_note.items():
                if answer == "Save":
                    on_disk[n] = typed[n]
                assert read(os.path.join(root, n)) == on_disk[n], f"{n} after {answer}: {read(os.path.join(root, n))!r}"
                assert draft_of(h, root, n) is None, f"{n} kept a draft after {answer}"
    finally:
        if w is not None:
            w.quit()


def kept_aside(h, root, path):
    """The texts kept aside for a note before steps replaced it."""
    return [k["text"] for k in h.cli("--root", root, "get_aside_drafts", json.dumps({"path": path}))]


def journey_accept_and_restore_ask_about_a_note_behind(h):
    """A note open behind another tab with unsaved text: an accepted
    proposal and a restore from a checkpoint that replace it first ask
    (Save first / Keep my text as a draft / Cancel); Cancel changes
    nothing; afterwards its tab shows the new text, and a save from it
    never writes the old text back over the change."""
    if not h.has_command("accept_proposal") or not h.has_command("create_checkpoint"):
        raise Skip("the proposal and checkpoint commands are not in this build")
    glossary = "# Glossary\n\nterm.\n"
    root = h.project("Behind", {"glossary.md": glossary, "other.md": "# Other\n"})
    gpath = os.path.join(root, "glossary.md")
    # After an accept the note shown stays (the accepted files are not opened over it).
    h.save_prefs(dict(QUIET, post_proposal_display="none"))
    w = Window(h)
    try:
        open_by_path(w, root)
        show_panels(w, ["files", "proposals", "history"], hidden=["links", "toc"])
        w.click_text(".history-panel h3 button", "+ Checkpoint")
        w.dialog_input("Before")
        w.wait(lambda: "Before" in " ".join(texts(w, ".checkpoint strong")), "the checkpoint")
        w.open_file("glossary.md")
        w.type_at_end("Unsaved line.")
        ctrl_click(w, w.tree_row("other.md"))
        w.wait(lambda: w.title().startswith("other.md"), "other.md in front")
        assert ["glossary.md", False, True, False] in tab_list(w), tab_list(w)
        accepted = glossary + "Accepted line.\n"
        write_proposal(root, proposal("p-g", "Grow the glossary", "glossary.md", glossary, accepted))
        card = w.find('.proposal[data-id="p-g"]')

        for answer in ("Cancel", "Keep my text as a draft"):
            w.press(card, "Accept")
            assert unsaved_dialog(w, "Unsaved changes") == ["Save first", "Keep my text as a draft", "Cancel"]
            assert w.find(".modal .modal-body").text.startswith("glossary.md"), w.find(".modal .modal-body").text
            w.click_text(".modal button", answer)
            w.gone(".modal")
            if answer == "Cancel":
                assert read(gpath) == glossary, "the accept went ahead after Cancel"
                assert w.find('.proposal[data-id="p-g"]'), "the proposal left the pending list after Cancel"
                assert ["glossary.md", False, True, False] in tab_list(w), tab_list(w)
        w.wait(lambda: read(gpath) == accepted, "the accept on disk")
        assert glossary + "Unsaved line." in kept_aside(h, root, "glossary.md"), kept_aside(h, root, "glossary.md")
        w.wait(lambda: draft_of(h, root, "glossary.md") is None, "no draft of the text kept aside, to be offered twice")
        # The tab behind shows the accepted text, nothing unsaved in it.
        w.wait(lambda: ["glossary.md", False, False, False] in tab_list(w), "the tab behind clean: " + repr(tab_list(w)))
        show_tab(w, 0, "glossary.md")
        w.wait(lambda: w.editor_text() == accepted, "the accepted text in the tab")
        # A save from it writes nothing old back; typing anew is saved over the accepted text.
        w.type_at_end("After.")
        w.save()
        w.wait(lambda: read(gpath) == accepted + "After.", "the new text saved over the accepted one")

        # Behind again with unsaved text: a restore of the file from the checkpoint asks the same.
        w.type_at_end(" Unsaved again.")
        ctrl_click(w, w.tree_row("other.md"))
        w.wait(lambda: w.title().startswith("other.md"), "other.md in front again")
        card = w.wait(lambda: next(c for c in w.d.find_elements(By.CSS_SELECTOR, ".checkpoint") if "Before" in c.text), "checkpoint")
        compare = card.find_element(By.XPATH, ".//button[normalize-space()='Compare']")
        w.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", compare)
        compare.click()
        change = w.wait(lambda: next(c for c in card.find_elements(By.CSS_SELECTOR, ".change") if "glossary.md" in c.text),
                        "glossary.md among the changes")
        change.find_element(By.XPATH, ".//button[normalize-space()='Restore file']").click()
        w.click_text(".modal button", "Restore")
        assert unsaved_dialog(w, "Unsaved changes") == ["Save first", "Keep my text as a draft", "Cancel"]
        w.click_text(".modal button", "Save first")
        w.wait(lambda: read(gpath) == glossary, "glossary.md restored from the checkpoint")
        w.wait(lambda: ["glossary.md", False, False, False] in tab_list(w), "the tab behind clean after the restore")
        show_tab(w, 0, "glossary.md")
        w.wait(lambda: w.editor_text() == glossary, "the restored text in the tab")
        w.save()
        w.gone(".doc-title .dirty")
        assert read(gpath) == glossary, "a save wrote the old text back over the restore: " + repr(read(gpath))
        # The text saved first is in the note's history, not lost.
        versions = h.cli("--root", root, "get_file_versions", json.dumps({"filePath": "glossary.md", "limit": 50}))
        kept = [h.cli("--root", root, "get_version_content", json.dumps({"filePath": "glossary.md", "versionId": v["version_id"]}))
                for v in versions]
        assert accepted + "After. Unsaved again." in kept, "the text saved before the restore is not in the history"
    finally:
        w.quit()


def journey_keys_of_a_review_never_reach_the_note_under_it(h):
    """With the focus in a note, a review or a diff opened over it takes the
    keys: its N/J/P/K (and any letter) never type into the hidden note, and
    once it closes the note has the focus again."""
    if not h.has_command("accept_proposal"):
        raise Skip("the proposal commands are not in this build")
    root = h.project("Keys", {"note.md": "# Note\n", "a.md": "A.\n", "b.md": "B.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        show_panels(w, ["files", "proposals"])
        w.open_file("note.md")
        p = proposal("p-k", "Two files", "a.md", "A.\n", "A, changed.\n")
        add_edit(p, "b.md", "B.\n", "B, changed.\n")
        write_proposal(root, p)
        card = w.find('.proposal[data-id="p-k"]')
        for opened_by in ("a click on Review", "a key press on Review"):
            w.find(".editor .cm-content").click()
            w.wait(lambda: w.d.execute_script("return !!document.activeElement?.closest('.cm-editor')"), "the focus in the note")
            button = card.find_element(By.XPATH, ".//button[normalize-space()='Review']")
            if opened_by.startswith("a click"):
                button.click()
            else:
                w.d.execute_script("arguments[0].focus()", button)
                press(w, Keys.ENTER)
            w.find(".review")
            for key in ("j", "n", "k", "p", "x"):
                press(w, key)
            w.wait(lambda: w.d.execute_script("return !!document.activeElement?.closest('.review')"),
                   f"the focus in the review opened by {opened_by}")
            assert w.editor_text() == "# Note\n", f"keys typed into the hidden note ({opened_by}): {w.editor_text()!r}"
            assert not w.d.find_elements(By.CSS_SELECTOR, ".doc-title .dirty")
            w.click_text(".review-header button", "Close")
            w.gone(".review")
            w.wait(lambda: w.d.execute_script("return !!document.activeElement?.closest('.cm-editor')"),
                   "the focus back in the note")
            press(w, "y")
            w.wait(lambda: "y" in w.editor_text(), "a key typed into the note again")
            w.d.execute_script("const v = document.querySelector('.editor').cmView;"
                               " v.dispatch({changes: {from: 0, to: v.state.doc.length, insert: '# Note\\n'}})")
    finally:
        w.quit()


def journey_rename_of_a_note_with_unsaved_text_asks(h):
    """F2 on a note with unsaved text (auto-save off) asks Save / Don't save
    / Cancel, as a switch does: Cancel renames nothing; "Don't save" renames
    the note as its file holds it, its text and draft gone; Save writes the
    text, then renames."""
    root = h.project("Renaming", {"note.md": "# Note\n"})
    h.save_prefs(dict(QUIET, link_auto_update="never"))
    w = Window(h)
    try:
        open_by_path(w, root)
        name = "note.md"
        for answer, new in (("Cancel", "never.md"), ("Don't save", "plain.md"), ("Save", "saved.md")):
            w.open_file(name)
            w.type_at_end(f" Typed before {answer}.")
            typed = w.editor_text()
            w.wait(lambda: (draft_of(h, root, name) or {}).get("text") == typed, "the draft kept while typing")
            w.click_when_still(lambda: w.tree_row(name))
            press(w, Keys.F2)
            w.wait(lambda: dialog_title(w) == "Rename or move", "the rename dialog")
            w.dialog_input(new[:-3])
            assert unsaved_dialog(w, "Unsaved changes") == ["Save", "Don't save", "Cancel"]
            assert w.find(".modal .modal-body").text.startswith(name), w.find(".modal .modal-body").text
            w.click_text(".modal button", answer)
            w.gone(".modal")
            if answer == "Cancel":
                assert os.path.isfile(os.path.join(root, name)) and not os.path.exists(os.path.join(root, new))
                assert read(os.path.join(root, name)) == "# Note\n"
                assert w.editor_text() == typed
                w.d.execute_script("const v = document.querySelector('.editor').cmView;"
                                   " v.dispatch({changes: {from: 0, to: v.state.doc.length, insert: '# Note\\n'}})")
                w.gone(".doc-title .dirty")
                continue
            w.wait(lambda: os.path.isfile(os.path.join(root, new)), f"{name} renamed to {new} after {answer}")
            w.wait(lambda: w.title().startswith(new), "the open note renamed")
            want = typed if answer == "Save" else "# Note\n"
            assert read(os.path.join(root, new)) == want, (answer, read(os.path.join(root, new)))
            w.wait(lambda: w.editor_text() == want, f"the note's text after {answer}")
            assert draft_of(h, root, name) is None and draft_of(h, root, new) is None, f"a draft kept after {answer}"
            name = new
    finally:
        w.quit()


def journey_notices_of_a_project_go_when_it_is_left(h):
    """A notice about a note of one project does not stay on screen over
    the next project opened, and one cause says so once."""
    first = h.project("First", {"broken.md": "", "fine.md": "# Fine\n"})
    with open(os.path.join(first, "broken.md"), "wb") as f:
        f.write(b"\xff\xfe not text \x80\n")
    second = h.project("Second", {"other.md": "# Other\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, first)
        for _ in range(2):
            w.tree_row("broken.md").click()
            w.wait(lambda: any("broken.md" in n for n in w.notices()), "the notice of the note that cannot be opened")
        assert len([n for n in w.notices() if "broken.md" in n]) == 1, w.notices()
        w.click_text("button", "Close project")
        open_by_path(w, second)
        w.tree_row("other.md")
        assert not [n for n in w.notices() if "broken.md" in n], w.notices()
    finally:
        w.quit()


GROUPS = {
    "drafts_kill": [journey_drafts_kept_while_typing_outlive_a_kill],
    "drafts_close": [journey_close_button_asks_each_note_with_two_sides],
    "drafts_replace": [journey_accept_and_restore_ask_about_a_note_behind],
    "drafts_keys": [journey_keys_of_a_review_never_reach_the_note_under_it, journey_rename_of_a_note_with_unsaved_text_asks,
                    journey_notices_of_a_project_go_when_it_is_left],
}
