# ctest-groups: startup:420
"""Journeys of the window's start on a large project: the last project comes
back with its file list and every tab of its last session, start after
start, while the page, the back end and the link index all start at once."""
import json

from page_journeys import *  # noqa: F401,F403
import page_journeys as pj

NOTES = ["Settings.md", "Aliases.md"]


def stored_tabs(h, root):
    """The tabs of the project's session as the preferences keep it."""
    for entry in h.cli("get_preferences").get("recent_projects") or []:
        if entry.get("path") == root and entry.get("session"):
            return [t["path"] for side in json.loads(entry["session"])["panes"] for t in side["tabs"]]
    return []


def journey_last_session_back_at_each_start(h):
    """Two notes open in tabs of the 6,000-note vault; three starts in a
    row reopen the vault by themselves, draw its file list and bring both
    tabs back with their texts, and the session kept stays whole between
    starts (the empty set of tabs shown while the vault opens never replaces
    it)."""
    w, root = open_vault(h, auto_reopen_last_project=True)
    try:
        w.open_file(NOTES[0])
        ctrl_click(w, w.tree_row(NOTES[1]))
        w.wait(lambda: [t[0] for t in tab_list(w)] == NOTES, "both notes in tabs: " + repr(tab_list(w)))
        w.wait(lambda: stored_tabs(h, root) == NOTES, "the session kept with both tabs")
    finally:
        w.quit()

    for start in range(3):
        w = Window(h)
        try:
            w.tree_row("Settings.md")
            w.wait(lambda: [t[0] for t in tab_list(w)] == NOTES, f"both tabs back at start {start}: {tab_list(w)!r}")
            w.wait(lambda: w.editor_text().strip() != "", f"the shown note's text in its tab at start {start}")
            w.find('.workspace[data-settled="true"]', timeout=VAULT_WAIT)
        finally:
            w.quit()
        assert stored_tabs(h, root) == NOTES, f"after start {start}: {stored_tabs(h, root)!r}"


GROUPS = {"startup": [journey_last_session_back_at_each_start]}
