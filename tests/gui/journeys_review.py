# ctest-groups: review_disk:300
"""Journeys of the assistant's review: it never accepts what it did not show
(it follows the disk, and lists by position what Accept drops or puts back),
and it never brings back a note the person moved or deleted."""
from page_journeys import *
import page_journeys as pj


def review_file(w, path):
    return w.find(f'.review .review-file[aria-label="{path}"]')


def journey_review_drops_listed_by_position(h):
    """A second copy of a line the person added, and a line the person
    deleted that the assistant's text still has: Accept drops the one and
    puts back the other, and the review says so line by line."""
    root = h.project("Drops", {"list.md": "Title\n- item\nKeep me.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        with open(os.path.join(root, "list.md"), "w", encoding="utf-8") as f:
            f.write("Title\n- item\n- item\n")
        write_proposal(root, proposal("p-drops", "Add gamma", "list.md", "Title\n- item\nKeep me.\n",
                                      "Title\n- item\nKeep me.\nGamma.\n"))
        card_button(w, "p-drops", "Review").click()
        dropped = w.find(".review .dropped-lines")
        assert "Accept drops 1 line" in dropped.text and "line 3" in dropped.text and "- item" in dropped.text, dropped.text
        put_back = w.find(".review .put-back-lines")
        assert "Accept puts back 1 line" in put_back.text and "Keep me." in put_back.text, put_back.text
    finally:
        w.quit()


def journey_review_follows_the_disk(h):
    """A note changed by another program while its review is open: the
    review reads it again, redraws its diff and its drops list, and says
    so; Accept then keeps nothing the review did not show."""
    root = h.project("Follow", {"note.md": "Alpha.\nBeta.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        write_proposal(root, proposal("p-follow", "Add gamma", "note.md", "Alpha.\nBeta.\n", "Alpha.\nBeta.\nGamma.\n"))
        card_button(w, "p-follow", "Review").click()
        w.wait(lambda: "Gamma." in review_file(w, "note.md").find_element(By.CSS_SELECTOR, ".diff .add").text, "the diff")
        assert not w.d.find_elements(By.CSS_SELECTOR, ".review .dropped-lines")
        with open(os.path.join(root, "note.md"), "w", encoding="utf-8") as f:
            f.write("Alpha.\nBeta.\nWritten elsewhere.\n")
        notice = w.find(".review .disk-notice")
        assert "note.md changed on disk" in notice.text, notice.text
        w.wait(lambda: any("Written elsewhere." in t for t in texts(w, ".review .review-file .diff .del")),
               "the new line shown removed by the accept")
        dropped = w.find(".review .dropped-lines")
        assert "Accept drops 1 line" in dropped.text and "Written elsewhere." in dropped.text, dropped.text
        w.shot("review-follows-disk")
        w.press(w.find(".review-header"), "Accept")
        w.wait(lambda: read(os.path.join(root, "note.md")) == "Alpha.\nBeta.\nGamma.\n", "the accepted text")
        # The text the accept replaced, with the line written elsewhere, is kept in the note's history.
        versions = h.cli("--root", root, "get_file_versions", json.dumps({"filePath": "note.md"}))
        assert versions, "no version of note.md"
    finally:
        w.quit()


def journey_review_gone_note_needs_a_choice(h):
    """An edit of a note the person moved after the assistant read it: the
    review says the note is no longer there, Accept writes nothing back, and
    only "Create it again" brings the text back under the old name."""
    root = h.project("Gone", {"x.md": "X.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        os.rename(os.path.join(root, "x.md"), os.path.join(root, "y.md"))
        write_proposal(root, proposal("p-gone", "Edit x", "x.md", "X.\n", "X, edited.\n"))
        card_button(w, "p-gone", "Review").click()
        note = w.find('.review .review-file[aria-label="x.md"] .gone-note')
        assert "x.md is no longer there: it was moved or deleted after the assistant read it" in note.text, note.text
        w.shot("review-gone-note")
        w.press(w.find(".review-header"), "Accept")
        error = w.find(".review .error-inline")
        assert "x.md is no longer there" in error.text, error.text
        assert not os.path.exists(os.path.join(root, "x.md")), "the accept wrote the moved note back"
        w.press(review_file(w, "x.md"), "Create it again")
        w.wait(lambda: os.path.exists(os.path.join(root, "x.md")), "x.md created again")
        assert read(os.path.join(root, "x.md")) == "X, edited.\n"
        assert read(os.path.join(root, "y.md")) == "X.\n"
    finally:
        w.quit()


GROUPS = {"review_disk": [journey_review_drops_listed_by_position, journey_review_follows_the_disk,
                          journey_review_gone_note_needs_a_choice]}
