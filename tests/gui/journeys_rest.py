# ctest-groups: rest:300
"""Journeys of the window standing still: the caret stops blinking after a
pause in the person's input and blinks again at the next key, and a run of
tab switches keeps the session once, with the tab last in front."""
import json

from page_journeys import *  # noqa: F401,F403
import page_journeys as pj

NOTES = ["Settings.md", "Aliases.md"]

CARET = """const layer = document.querySelector('.cm-focused .cm-cursorLayer');
  const caret = layer?.querySelector('.cm-cursor');
  return layer && caret ? [getComputedStyle(layer).animationName, getComputedStyle(caret).display] : null;"""


def stored_session(h, root):
    for entry in h.cli("get_preferences").get("recent_projects") or []:
        if entry.get("path") == root and entry.get("session"):
            s = json.loads(entry["session"])
            side = s["panes"][s["focused"]]
            return [t["path"] for t in side["tabs"]], side["active"]
    return None


def journey_caret_rests_after_a_pause(h):
    """The caret blinks in the note clicked into; left alone it stays shown
    but still; a key makes it blink again."""
    w, _ = open_vault(h)
    try:
        w.open_file(NOTES[0])
        w.find('.cm-content').click()
        w.wait(lambda: (w.d.execute_script(CARET) or ["none"])[0] != "none", "the caret blinking after the click")
        w.wait(lambda: w.d.execute_script(CARET) == ["none", "block"], "the caret shown and still after a pause", timeout=120)
        press(w, Keys.END)
        w.wait(lambda: (w.d.execute_script(CARET) or ["none"])[0] != "none", "the caret blinking again after a key")
    finally:
        w.quit()


def journey_tab_switches_kept_once_settled(h):
    """Two notes in tabs, then a quick run of switches between them: the
    session kept ends with the tab last in front, after a pause and when the
    window closes right after a switch."""
    w, root = open_vault(h)
    try:
        w.open_file(NOTES[0])
        ctrl_click(w, w.tree_row(NOTES[1]))
        w.wait(lambda: stored_session(h, root) == (NOTES, 1), "the session kept with both tabs, the second in front")
        for i in range(5):
            chord(w, Keys.CONTROL, Keys.TAB)
            w.wait(lambda: [t[1] for t in tab_list(w)] == [i % 2 == 0, i % 2 == 1], f"switch {i + 1} shown")
        w.wait(lambda: stored_session(h, root) == (NOTES, 0), "the session kept with the first tab in front")
        chord(w, Keys.CONTROL, Keys.TAB)
        w.wait(lambda: [t[1] for t in tab_list(w)] == [False, True], "the second tab in front")
        # The driver closes the window, as the window manager's close does.
        w.close_and_wait()
    finally:
        w.quit()
    assert stored_session(h, root) == (NOTES, 1), f"after the close: {stored_session(h, root)!r}"


GROUPS = {"rest": [journey_caret_rests_after_a_pause, journey_tab_switches_kept_once_settled]}
