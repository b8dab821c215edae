# ctest-groups: sync:240
"""A person's journey with a note another machine changed at the same time:
the sync client's conflict copy appears while the project is open, the
notice and the proposals panel say so, the merge opens in the review, and
the accept leaves one note with both texts and the copy in the Trash."""
from page_journeys import *
import page_journeys as pj
import glob

TRIP_BASE = "# Trip\n\nThe train leaves at nine.\n\nThe hotel is by the sea.\n\nBring a coat.\n"
TRIP_OURS = "# Trip\n\nThe train leaves at ten.\n\nThe hotel is by the sea.\n\nBring a coat.\n"
TRIP_THEIRS = "# Trip\n\nThe train leaves at nine.\n\nThe hotel is by the sea.\n\nBring a hat.\n"
TRIP_MERGED = "# Trip\n\nThe train leaves at ten.\n\nThe hotel is by the sea.\n\nBring a hat.\n"
COPY = "Trip.sync-conflict-20261218-101010-ABCDEFG.md"


def journey_sync_conflict_review(h):
    if not h.has_command("list_sync_conflicts"):
        raise Skip("the sync commands are not in this build")
    root = h.project("Trips", {"Trip.md": TRIP_BASE, "Other.md": "# Other\n"})
    # This machine kept the common text and then its own in the history.
    h.cli("--root", root, "create_file_version", json.dumps({"filePath": "Trip.md", "trigger": "direct_edit"}))
    with open(os.path.join(root, "Trip.md"), "w", encoding="utf-8") as f:
        f.write(TRIP_OURS)
    h.cli("--root", root, "create_file_version", json.dumps({"filePath": "Trip.md", "trigger": "direct_edit"}))
    h.save_prefs({"auto_save": False})
    w = Window(h)
    try:
        open_by_path(w, root)
        w.find('[data-panel="proposals"]')
        # The sync client writes its copy while the project is open.
        with open(os.path.join(root, COPY), "w", encoding="utf-8") as f:
            f.write(TRIP_THEIRS)
        w.wait(lambda: any("Syncthing kept another text of Trip.md" in n for n in w.notices()),
               "the notice of the conflict: %s" % w.notices())
        toggle = w.find('[data-panel="proposals"] .panel-toggle')
        if toggle.get_attribute("aria-expanded") != "true":
            toggle.click()
        row = w.find('.sync-conflict[data-copy="%s"]' % COPY)
        assert "ABCDEFG" in row.text, row.text
        w.shot("sync-conflict-notice")
        w.click_text(".notice .notice-action", "Review the merge")
        review = w.find(".review")
        w.wait(lambda: "the sync" in review.text and "Bring a hat." in review.text, "the merge in the review")
        # Nothing merged before the accept.
        assert read(os.path.join(root, "Trip.md")) == TRIP_OURS
        w.shot("sync-conflict-review")
        w.press(review, "Accept")
        w.wait(lambda: read(os.path.join(root, "Trip.md")) == TRIP_MERGED, "the merged note on disk")
        w.wait(lambda: not os.path.exists(os.path.join(root, COPY)), "the copy gone from the project")
        assert TRIP_THEIRS in [read(p) for p in glob.glob(os.path.join(h.dir, "**", "Trash", "files", "Trip.sync-conflict-*"),
                                                       recursive=True)], "the copy in the Trash"
        w.gone(".sync-conflict")
        w.shot("sync-conflict-merged")
    finally:
        w.quit()


GROUPS = {"sync": [journey_sync_conflict_review]}
