# ctest-groups: behind_delete:300 behind_outside:300 behind_aside:300 behind_keys:240 behind_restart:420
"""Journeys of notes open behind the focused one (in a tab behind, or on the
other side of a split): a delete, another program's change, a step that
keeps their text aside twice, texts kept aside offered again in the tabs an
end brought back, and keys typed where they are not shown."""
import json
import os
import signal

from page_journeys import *
import page_journeys as pj
from journeys_drafts import type_in, show_tab, open_in_new_tab, kept_aside, kill_window
from journeys_page_process import Reattached, web_processes


def three_notes_two_sides(w, behind, other):
    """Side 0: `behind` in a tab behind b.md (focused); side 1: `other` shown."""
    w.open_file(behind)
    ctrl_click(w, w.tree_row(other))
    w.wait(lambda: [t[0] for t in tab_list(w)] == [behind, other], "two tabs")
    w.click_text(".tab-bar button", "Split")
    w.wait(lambda: [t[0] for t in tab_list(w, 1)] == [other], f"{other} on the right side")


def history_texts(h, root, path):
    versions = h.cli("--root", root, "get_file_versions", json.dumps({"filePath": path, "limit": 50}))
    return [h.cli("--root", root, "get_version_content", json.dumps({"filePath": path, "versionId": v["version_id"]}))
            for v in versions]


def journey_delete_of_notes_behind_keeps_their_text(h):
    """A folder deleted while two of its notes hold unsaved text, one in a
    tab behind and one on the other side: as for the focused note, their
    text is written first, so that the Trash holds what the person saw;
    their tabs say they are deleted; a note made again at that name is
    never written over from them."""
    start = {"notes/a.md": "# A\n", "notes/c.md": "# C\n", "b.md": "# B\n"}
    root = h.project("Deleting", dict(start))
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.click_when_still(lambda: w.tree_row("notes"))
        w.tree_row("notes/a.md")
        three_notes_two_sides(w, "notes/a.md", "notes/c.md")
        type_in(w, 1, " Typed in c.")
        show_tab(w, 0, "notes/a.md")
        type_in(w, 0, " Typed in a.")
        open_in_new_tab(w, 0, "b.md")
        w.wait(lambda: ["notes/a.md", False, True, False] in tab_list(w, 0), "a.md unsaved behind b.md: " + repr(tab_list(w, 0)))
        w.wait(lambda: ["notes/c.md", True, True, False] in tab_list(w, 1), "c.md unsaved on the other side")

        w.click_when_still(lambda: w.tree_row("notes"))
        w.find('[aria-label="Delete"]').click()
        w.click_text(".modal button", "Move to Trash")
        w.wait(lambda: not os.path.exists(os.path.join(root, "notes")), "the folder to go")
        trash = os.path.join(h.dir, "data", "Trash", "files")
        folders = [n for n in os.listdir(trash) if n.startswith("notes")]
        assert len(folders) == 1, os.listdir(trash)
        for name, typed in (("a.md", "# A\n Typed in a."), ("c.md", "# C\n Typed in c.")):
            assert read(os.path.join(trash, folders[0], name)) == typed, \
                f"the Trash holds {name} without the text typed: {read(os.path.join(trash, folders[0], name))!r}"
        w.wait(lambda: ["notes/a.md", False, False, True] in tab_list(w, 0), "a.md's tab says deleted: " + repr(tab_list(w, 0)))
        w.wait(lambda: ["notes/c.md", True, False, True] in tab_list(w, 1), "c.md's tab says deleted: " + repr(tab_list(w, 1)))

        # The notes made again at their names: nothing of the old tabs goes into them.
        os.makedirs(os.path.join(root, "notes"))
        for n in ("a.md", "c.md"):
            with open(os.path.join(root, "notes", n), "w") as f:
                f.write(f"New {n}.\n")
        w.d.execute_script("window.dispatchEvent(new Event('blur')); window.dispatchEvent(new Event('focus'))")
        w.find('.pane[data-pane="0"]').click()
        w.click_when_still(lambda: w.tree_row("notes"))
        w.open_file("notes/a.md")
        w.wait(lambda: w.editor_text() == "New a.md.\n", "the new a.md shown")
        for n in ("a.md", "c.md"):
            assert read(os.path.join(root, "notes", n)) == f"New {n}.\n", f"the new {n} written over"
            assert draft_of(h, root, "notes/" + n) is None, f"a draft of the old {n} left to be offered over the new one"
    finally:
        w.quit()


def journey_outside_change_of_notes_behind(h):
    """Another program changes two notes open behind: one on the other side
    with nothing unsaved shows the new text once the window is back, and a
    save from it never writes the old text over the new; one in a tab behind
    with unsaved text keeps that text, and its save keeps the other
    program's text in its history (as the focused note's does)."""
    start = {"a.md": "# A\n", "b.md": "# B\n", "c.md": "# C\n"}
    root = h.project("Outside", dict(start))
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        three_notes_two_sides(w, "a.md", "c.md")
        show_tab(w, 0, "a.md")
        type_in(w, 0, " Typed in a.")
        open_in_new_tab(w, 0, "b.md")
        w.wait(lambda: ["a.md", False, True, False] in tab_list(w, 0), "a.md unsaved behind b.md")
        assert ["c.md", True, False, False] in tab_list(w, 1), tab_list(w, 1)

        outside = {"a.md": "# A\n\nChanged outside.\n", "c.md": "# C\n\nChanged outside.\n"}
        for n, text in outside.items():
            with open(os.path.join(root, n), "w") as f:
                f.write(text)
        w.d.execute_script("window.dispatchEvent(new Event('blur')); window.dispatchEvent(new Event('focus'))")
        w.wait(lambda: pane_editor(w, 1, "return v.state.doc.toString()") == outside["c.md"],
               "the other side shows c.md as changed outside: " + repr(pane_editor(w, 1, "return v.state.doc.toString()")))
        type_in(w, 1, "More.")
        w.save()
        w.wait(lambda: read(os.path.join(root, "c.md")) == outside["c.md"] + "More.", "c.md saved over the new text")
        assert not [n for n in w.notices() if "changed outside" in n], w.notices()

        # The tab behind with unsaved text keeps it; its save keeps the other text first.
        show_tab(w, 0, "a.md")
        w.wait(lambda: pane_editor(w, 0, "return v?.state.doc.toString()") == "# A\n Typed in a.", "a.md's unsaved text in its tab")
        w.find('.pane[data-pane="0"] .cm-content').click()
        w.save()
        w.wait(lambda: read(os.path.join(root, "a.md")) == "# A\n Typed in a.", "a.md saved with the text typed")
        assert outside["a.md"] in history_texts(h, root, "a.md"), "the other program's text of a.md is lost"
    finally:
        w.quit()


def journey_texts_kept_aside_twice_are_both_kept(h):
    """A note behind with unsaved text, replaced by an accept, the person
    keeping the text as a draft; typed in again and replaced by a second
    accept, the text kept again: both texts are kept (neither the second
    step nor the typing between replaces the first), and the note offers
    them back when it opens next, one put into it at a time."""
    if not h.has_command("accept_proposal"):
        raise Skip("the proposal commands are not in this build")
    glossary = "# Glossary\n\nterm.\n"
    root = h.project("Aside", {"glossary.md": glossary, "other.md": "# Other\n"})
    h.save_prefs(dict(QUIET, post_proposal_display="none"))
    w = Window(h)
    try:
        open_by_path(w, root)
        show_panels(w, ["files", "proposals"], hidden=["links", "toc", "history"])
        w.open_file("glossary.md")
        typed, text = [], glossary
        for round_ in (1, 2):
            w.type_at_end(f"Typed {round_}.")
            typed.append(text + f"Typed {round_}.")
            w.wait(lambda: w.editor_text() == typed[-1], f"text typed in round {round_}")
            ctrl_click(w, w.tree_row("other.md"))
            w.wait(lambda: w.title().startswith("other.md"), "other.md in front")
            after = text + f"Accepted {round_}.\n"
            write_proposal(root, proposal(f"p-{round_}", f"Round {round_}", "glossary.md", text, after))
            w.press(w.find(f'.proposal[data-id="p-{round_}"]'), "Accept")
            assert unsaved_dialog(w, "Unsaved changes") == ["Save first", "Keep my text as a draft", "Cancel"]
            w.click_text(".modal button", "Keep my text as a draft")
            w.wait(lambda: read(os.path.join(root, "glossary.md")) == after, f"accept {round_} on disk")
            w.wait(lambda: ["glossary.md", False, False, False] in tab_list(w), "the tab behind clean: " + repr(tab_list(w)))
            text = after
            show_tab(w, 0, "glossary.md")
            w.wait(lambda: w.editor_text() == text, "the accepted text in the tab")
        assert kept_aside(h, root, "glossary.md") == typed, kept_aside(h, root, "glossary.md")

        # Opened next, the note offers the first text; put into it, the second stays kept.
        w.d.execute_script("document.querySelector('[role=\"tab\"][data-path=\"glossary.md\"] .tab-close').click()")
        w.wait(lambda: "glossary.md" not in [t[0] for t in tab_list(w)], "glossary.md's tab closed")
        w.open_file("glossary.md")
        assert unsaved_dialog(w, "Text kept as a draft") == ["Put it into the note", "Discard"]
        w.click_text(".modal button", "Put it into the note")
        w.wait(lambda: w.editor_text() == typed[0], "the first text kept put into the note")
        w.wait(lambda: kept_aside(h, root, "glossary.md") == typed[1:], "the second text still kept")
        assert read(os.path.join(root, "glossary.md")) == text
    finally:
        w.quit()


def keep_aside_by_accept(w, root, path, old, new, pid):
    """An accepted proposal replaces `path`, open behind with unsaved text;
    the person keeps the text as a draft."""
    write_proposal(root, proposal(pid, f"Change {path}", path, old, new))
    w.press(w.find(f'.proposal[data-id="{pid}"]'), "Accept")
    assert unsaved_dialog(w, "Unsaved changes") == ["Save first", "Keep my text as a draft", "Cancel"]
    assert w.find(".modal .modal-body").text.startswith(path), w.find(".modal .modal-body").text
    w.click_text(".modal button", "Keep my text as a draft")
    w.wait(lambda: read(os.path.join(root, path)) == new, f"the accept of {path} on disk")


def answer_kept_offers(w, answers):
    """Answers the offers of texts kept aside, each by the note it names
    (`answers`: path -> button); every note named once, no other asked."""
    asked = []
    while len(asked) < len(answers):
        def next_offer():
            if dialog_title(w) != "Text kept as a draft":
                return None
            body = w.d.execute_script("return document.querySelector('.modal .modal-body')?.textContent ?? ''")
            named = body.split(" ", 1)[0]
            return named if named not in asked else None
        named = w.wait(next_offer, "an offer of a text kept aside, for a note not yet asked")
        assert named in answers, f"{named} offered, though nothing was kept aside for it"
        assert texts(w, ".modal .modal-buttons button") == ["Put it into the note", "Discard"]
        # The note asked about is shown as the question is asked.
        assert w.d.execute_script("return document.querySelector('.pane.focused .doc-title')?.textContent ?? ''").startswith(named)
        if not asked:
            w.shot("kept-text-offered")
        asked.append(named)
        w.click_text(".modal button", answers[named])
    return asked


def journey_texts_kept_aside_offered_in_restored_tabs(h):
    """Texts kept aside in notes open behind, on both sides of a split: after
    a kill -9 of the window, the next start brings the tabs back and offers
    each note's kept text in its tab, once, and none for a note without one;
    after the page alone ends (its web process killed) the same again."""
    if not h.has_command("accept_proposal"):
        raise Skip("the proposal commands are not in this build")
    start = {n: f"# {n[0].upper()}\n\nFirst line of {n}.\n" for n in ("a.md", "b.md", "c.md", "g.md")}
    root = h.project("Kept", start)
    h.save_prefs(dict(QUIET, post_proposal_display="none", auto_reopen_last_project=True))
    sides = {0: ["a.md", "b.md"], 1: ["g.md", "c.md"]}
    w = Window(h)
    again = None
    try:
        open_by_path(w, root)
        show_panels(w, ["files", "proposals"], hidden=["links", "toc", "history"])
        w.open_file("a.md")
        ctrl_click(w, w.tree_row("g.md"))
        w.wait(lambda: [t[0] for t in tab_list(w)] == ["a.md", "g.md"], "two tabs")
        w.click_text(".tab-bar button", "Split")
        w.wait(lambda: [t[0] for t in tab_list(w, 1)] == ["g.md"], "g.md on the right side")
        open_in_new_tab(w, 1, "c.md")
        open_in_new_tab(w, 0, "b.md")
        typed = {}
        for pane, n in ((0, "b.md"), (1, "g.md")):
            show_tab(w, pane, n)
            type_in(w, pane, f"Typed in {n}.")
            typed[n] = start[n] + f"Typed in {n}."
            w.wait(lambda: pane_editor(w, pane, "return v.state.doc.toString()") == typed[n], f"{n}'s text typed")
        show_tab(w, 0, "a.md")
        show_tab(w, 1, "c.md")
        accepted = {n: start[n] + "Accepted.\n" for n in ("b.md", "g.md")}
        for i, n in enumerate(("b.md", "g.md")):
            keep_aside_by_accept(w, root, n, start[n], accepted[n], f"p-{i}")
        for n in ("b.md", "g.md"):
            assert kept_aside(h, root, n) == [typed[n]], (n, kept_aside(h, root, n))
            w.wait(lambda: draft_of(h, root, n) is None, f"no draft of {n} beside its text kept aside")

        kill_window(w)
        w.quit()
        w = Window(h)
        for pane, names in sides.items():
            w.wait(lambda: [t[0] for t in tab_list(w, pane)] == names, f"side {pane}'s tabs back: " + repr(tab_list(w, pane)))
        asked = answer_kept_offers(w, {"b.md": "Discard", "g.md": "Put it into the note"})
        assert sorted(asked) == ["b.md", "g.md"], asked
        try:
            w.wait(lambda: kept_aside(h, root, "b.md") == [] and kept_aside(h, root, "g.md") == [], "both texts offered and taken")
        except AssertionError:
            raise AssertionError(f"texts still kept after the offers: {kept_aside(h, root, 'b.md')!r} {kept_aside(h, root, 'g.md')!r}, asked {asked!r}")
        show_tab(w, 1, "g.md")
        w.wait(lambda: pane_editor(w, 1, "return v.state.doc.toString()") == typed["g.md"], "g.md's kept text put into its tab")
        assert ["g.md", True, True, False] in tab_list(w, 1), tab_list(w, 1)
        assert not w.d.find_elements(By.CSS_SELECTOR, ".modal"), "a text offered twice: " + dialog_title(w)
        for n in ("a.md", "b.md", "c.md", "g.md"):
            assert read(os.path.join(root, n)) == accepted.get(n, start[n]), f"{n} written unasked"

        # The put text kept aside again, then only the page's web process ends.
        show_tab(w, 1, "c.md")
        show_panels(w, ["files", "proposals"], hidden=["links", "toc", "history"])
        newer = accepted["g.md"] + "Accepted again.\n"
        keep_aside_by_accept(w, root, "g.md", accepted["g.md"], newer, "p-2")
        assert kept_aside(h, root, "g.md") == [typed["g.md"]], kept_aside(h, root, "g.md")
        w.wait(lambda: draft_of(h, root, "g.md") is None, "no draft of g.md beside its text kept aside")
        app = w.app_pids()
        web = web_processes(w)
        assert len(app) == 1 and len(web) == 1, (app, web)
        os.kill(web[0], signal.SIGKILL)
        w.wait(lambda: pj.zombie(web[0]), "the web process to end")
        w.wait(lambda: [p for p in web_processes(w) if p != web[0]], "a new web process for the page")
        again = Reattached(app[0])
        page = again.w
        page.wait(lambda: page.d.execute_script("return document.querySelector('.app')?.dataset.phase") == "ready",
                  "the page started again")
        for pane, names in sides.items():
            page.wait(lambda: [t[0] for t in tab_list(page, pane)] == names, f"side {pane}'s tabs back: " + repr(tab_list(page, pane)))
        assert answer_kept_offers(page, {"g.md": "Put it into the note"}) == ["g.md"]
        page.wait(lambda: kept_aside(h, root, "g.md") == [], "the text taken")
        show_tab(page, 1, "g.md")
        page.wait(lambda: pane_editor(page, 1, "return v.state.doc.toString()") == typed["g.md"],
                  "g.md's kept text put into its tab after the page came back")
        assert not page.d.find_elements(By.CSS_SELECTOR, ".modal"), "a text offered twice: " + dialog_title(page)
        assert read(os.path.join(root, "g.md")) == newer, "g.md written unasked"
        # The window ends as at a logout: its driver went with the first page.
        os.kill(app[0], signal.SIGTERM)
        page.wait(lambda: pj.zombie(app[0]), "velna to end at its signal")
    finally:
        if again:
            again.quit()
        w.quit()


def in_editor(w):
    return w.d.execute_script("return !!document.activeElement?.closest('.cm-editor')")


def journey_keys_of_the_graph_and_its_menus_never_reach_the_hidden_note(h):
    """With the focus in a note, the graph opened over it (by its key, or by
    the Panels menu) takes the keys: letters, Enter, Backspace and Delete
    typed there, or in a menu opened over it, never reach the hidden note;
    once the graph closes, the note has the keys again."""
    if not h.has_command("get_graph_overview"):
        raise Skip("the graph overview is not in this build")
    text = "# A\n[[b]]\n"
    root = h.project("GraphKeys", {"a.md": text, "b.md": "# B\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    graph = '[role="region"][aria-label="Graph"]'
    try:
        open_by_path(w, root)
        w.open_file("a.md")
        for opened_by in ("its key", "the Panels menu"):
            w.find(".editor .cm-content").click()
            w.wait(lambda: in_editor(w), "the focus in the note")
            if opened_by == "its key":
                ActionChains(w.d).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("e").key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
                w.find(graph)
                for keys in (("j", "x"), (Keys.BACKSPACE, Keys.DELETE), ("z",)):
                    press(w, *keys)
                    assert w.d.find_elements(By.CSS_SELECTOR, graph), f"the graph went at {keys!r}"
                w.click_text(".topbar button", "Panels")
            else:
                w.click_text(".topbar button", "Panels")
                w.click_text(".panel-menu label", "Graph")
                w.find(graph)
            # Keys in the menu over the graph, and after it closes.
            w.find(".panel-menu")
            press(w, "q", Keys.BACKSPACE)
            w.click_text(".topbar button", "Panels")
            w.gone(".panel-menu")
            press(w, "w", Keys.DELETE)
            w.find(graph)
            assert w.editor_text() == text, f"keys typed into the note under the graph opened by {opened_by}: {w.editor_text()!r}"
            assert not w.d.find_elements(By.CSS_SELECTOR, ".doc-title .dirty"), "the hidden note marked unsaved"
            # The graph closes by its key; the note has the keys again.
            ActionChains(w.d).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("e").key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
            w.gone(graph)
            w.find(".editor .cm-content").click()
            press(w, "y")
            w.wait(lambda: "y" in w.editor_text(), "a key typed into the note again")
            w.d.execute_script("const v = document.querySelector('.editor').cmView;"
                               " v.dispatch({changes: {from: 0, to: v.state.doc.length, insert: arguments[0]}})", text)
    finally:
        w.quit()


GROUPS = {
    "behind_delete": [journey_delete_of_notes_behind_keeps_their_text],
    "behind_outside": [journey_outside_change_of_notes_behind],
    "behind_aside": [journey_texts_kept_aside_twice_are_both_kept],
    "behind_keys": [journey_keys_of_the_graph_and_its_menus_never_reach_the_hidden_note],
    "behind_restart": [journey_texts_kept_aside_offered_in_restored_tabs],
}
