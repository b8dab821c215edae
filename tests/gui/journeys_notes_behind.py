# ctest-groups: behind_delete:300 behind_outside:300 behind_aside:300 behind_keys:240
"""Journeys of notes open behind the focused one (in a tab behind, or on the
other side of a split): a delete, another program's change, a step that
keeps their text aside twice, and keys typed where they are not shown."""
import json
import os

from page_journeys import *
import page_journeys as pj
from journeys_drafts import type_in, show_tab, open_in_new_tab, kept_aside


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
        assert pane_editor(w, 0, "return v.state.doc.toString()") == "# A\n Typed in a."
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
}
