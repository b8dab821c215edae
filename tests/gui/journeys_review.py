# ctest-groups: review_disk:300 review_parts:300 review_more:420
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


def journey_review_part_of_a_file(h):
    """Each changed part of an edit can be taken back: Accept then writes
    the proposed text with that part as the file has it, and the stored
    change notes that the text written was the person's."""
    root = h.project("Parts", {"four.md": "One.\nTwo.\nThree.\nFour.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        write_proposal(root, proposal("p-parts", "Two changes", "four.md", "One.\nTwo.\nThree.\nFour.\n",
                                      "One!\nTwo.\nThree.\nFour!\n"))
        card_button(w, "p-parts", "Review").click()
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".review .review-part")) == 2, "two parts")
        part = w.find('.review .review-part[data-part="1"]')
        assert "Four!" in part.text, part.text
        w.press(part, "Reject this part")
        w.wait(lambda: not any("Four!" in t for t in texts(w, ".review .review-file .diff .add")), "the diff without that part")
        w.shot("review-part-rejected")
        w.press(w.find(".review-header"), "Accept")
        w.wait(lambda: read(os.path.join(root, "four.md")) == "One!\nTwo.\nThree.\nFour.\n", "the accepted part alone on disk")
        # The status is saved a moment after the files are in place.
        stored = w.wait(lambda: (lambda p: p if p["status"] == "accepted" else None)(
            json.loads(read(os.path.join(root, ".velna_proposals.json")))["proposals"]["p-parts"]), "the accepted status")
        assert stored["changes"][0]["new_content"] == "One!\nTwo.\nThree.\nFour!\n", stored
        assert len(stored["changes"][0].get("accepted_text_hash", "")) == 64, stored
    finally:
        w.quit()


def journey_review_edit_before_accepting(h):
    """The proposed text is edited in a real editor inside the review; Accept
    writes the edited text."""
    root = h.project("Edit", {"plan.md": "# Plan\n\nStep one.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        write_proposal(root, proposal("p-edit", "Add a step", "plan.md", "# Plan\n\nStep one.\n", "# Plan\n\nStep one.\nStep two.\n"))
        card_button(w, "p-edit", "Review").click()
        w.press(review_file(w, "plan.md"), "Edit before accepting")
        content = w.find(".review .review-editor .cm-content")
        content.click()
        ActionChains(w.d).key_down(Keys.CONTROL).send_keys(Keys.END).key_up(Keys.CONTROL).perform()
        content.send_keys("Step three, mine.")
        w.press(review_file(w, "plan.md"), "Done editing")
        w.wait(lambda: any("Step three, mine." in t for t in texts(w, ".review .review-file .diff .add")), "the edited text in the diff")
        assert "Accept writes your edited text" in review_file(w, "plan.md").text
        w.shot("review-edited")
        w.press(w.find(".review-header"), "Accept")
        w.wait(lambda: read(os.path.join(root, "plan.md")) == "# Plan\n\nStep one.\nStep two.\nStep three, mine.", "the edited text on disk")
    finally:
        w.quit()


def journey_review_file_list_and_per_file_checkpoint(h):
    """The list at the top of the review names each file with its kind and
    line counts, filters by kind and brings a file up; a file accepted on
    its own takes the checkpoint the settings ask for and its notice names
    the version that keeps the replaced text; "Reject the rest" asks under
    that title."""
    root = h.project("List", {"a.md": "Ay.\n", "b.md": "Bee.\n", "c.md": "Sea.\n"})
    h.save_prefs(dict(QUIET, auto_checkpoint_before_accept=True))
    w = Window(h)
    try:
        open_by_path(w, root)
        three = proposal("p-list", "Three files", "a.md", "Ay.\n", "Ay, changed.\nAnd more.\n")
        add_edit(three, "b.md", "Bee.\n", "Bee, changed.\n")
        three["changes"].append({"file_path": "c.md", "new_path": "filed/c.md", "operation": "move", "description": "File c",
                                 "new_content": None, "old_content": None})
        write_proposal(root, three)
        card_button(w, "p-list", "Review").click()
        rows = w.wait(lambda: (lambda r: r if len(r) == 3 else None)(w.d.find_elements(By.CSS_SELECTOR, ".review-list-row")), "three rows")
        w.wait(lambda: "+2" in w.find('.review-list-row[data-index="0"]').text and "−1" in w.find('.review-list-row[data-index="0"]').text,
               "the line counts of a.md")
        w.press(w.find(".review-list"), "Moves (1)")
        w.wait(lambda: len([r for r in w.d.find_elements(By.CSS_SELECTOR, ".review-list-row") if r.is_displayed()]) == 1, "the moves alone")
        w.press(w.find(".review-list"), "All")
        w.find('.review-list-row[data-index="2"] .review-list-jump').click()
        w.wait(lambda: w.d.execute_script("return document.activeElement.getAttribute('aria-label')") == "c.md", "the jump to c.md")
        review_shots(w, "review-file-list")

        before = len(h.cli("--root", root, "get_all_checkpoints"))
        w.press(review_file(w, "a.md"), "Accept file")
        w.wait(lambda: read(os.path.join(root, "a.md")) == "Ay, changed.\nAnd more.\n", "a.md accepted")
        notice = w.wait(lambda: next(n for n in w.d.find_elements(By.CSS_SELECTOR, ".notice") if "Accepted a.md" in n.text), "the notice")
        assert "“Accepted proposal”" in notice.text and "history of a.md" in notice.text, notice.text
        assert len(h.cli("--root", root, "get_all_checkpoints")) == before + 1, "no checkpoint before the per-file accept"
        w.wait(lambda: "Accepted" in w.find('.review-list-row[data-index="0"]').text, "a.md decided in the list")
        w.press(w.find(".review-header"), "Reject the rest")
        w.wait(lambda: w.d.execute_script("return document.getElementById('dialog-title')?.textContent") == "Reject the rest",
               "the dialog titled after the button")
        w.click_text(".modal button", "Cancel")
    finally:
        w.quit()


def journey_review_move_over_a_note_and_links_that_follow(h):
    """A move onto an existing note says it replaces it, shows its text, and
    asks before the accept; links by name that still lead to a moved note
    raise no question; the replaced text's history names the proposal, and
    the past proposal opens read only with its diffs."""
    root = h.project("Over", {"a.md": "Text of a.\n", "b.md": "Text of b.\n", "Mobile app.md": "# Mobile\n",
                              "hub.md": "See [[Mobile app]] and [[Mobile app]].\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        w.find('.workspace[data-settled="true"]', timeout=120)
        show_panels(w, ["proposals"])
        moving = proposal("p-move", "File the app note", "Mobile app.md", None, None)
        moving["changes"][0].update(operation="move", new_path="Moved/Mobile app.md")
        write_proposal(root, moving)
        card_button(w, "p-move", "Accept").click()
        w.wait(lambda: os.path.isfile(os.path.join(root, "Moved", "Mobile app.md")), "the move with no question")
        assert not w.d.find_elements(By.CSS_SELECTOR, ".modal"), "a question about links that still lead to the note"

        over = proposal("p-over", "Put a over b", "a.md", None, None)
        over["changes"][0].update(operation="move", new_path="b.md")
        write_proposal(root, over)
        card_button(w, "p-over", "Review").click()
        w.wait(lambda: "replaces b.md" in review_file(w, "a.md").text, "the move named as replacing b.md")
        w.wait(lambda: any("Text of b." in t for t in texts(w, ".review .review-file .diff .del")), "b's text in the diff")
        w.press(w.find(".review-header"), "Accept")
        w.wait(lambda: "b.md" in modal_text(w) and "Text of b." in modal_text(w), "the question naming b.md and its text")
        w.click_text(".modal button", "Accept")
        w.wait(lambda: read(os.path.join(root, "b.md")) == "Text of a.\n", "a over b")
        versions = h.cli("--root", root, "get_file_versions", json.dumps({"filePath": "b.md"}))
        assert any("Put a over b" in (v.get("description") or "") for v in versions), versions

        # With nothing pending the panel folds itself (a moment after the
        # card goes); unfolded, it lists the past.
        w.gone('.proposal[data-id="p-over"]')

        def past_summary():
            toggle = w.find('.panel[data-panel="proposals"] .panel-toggle')
            if toggle.get_attribute("aria-expanded") == "false":
                toggle.click()
            return next(e for e in w.d.find_elements(By.CSS_SELECTOR, ".proposals-panel summary")
                        if e.is_displayed() and e.text.strip().startswith("Past proposals"))
        summary = w.wait(past_summary, "the past list")
        w.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", summary)
        w.wait(lambda: summary.click() or True, "the past list to open")  # the panel may still be unfolding
        past = w.find('.past-proposal[data-id="p-over"]')
        w.press(past, "Show changes")
        w.wait(lambda: "Read only" in w.find(".past-review").text and "b.md" in w.find(".past-review").text, "the past proposal read only")
    finally:
        w.quit()


def journey_review_header_fits_with_side_panels(h):
    """At 1024x700 with side panels open on both sides the review's header
    keeps its title readable and every button whole."""
    root = h.project("Narrow", {"a.md": "Ay.\n", "b.md": "Bee.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        show_panels(w, ["files", "proposals", "history"])
        two = proposal("p-narrow", "Tidy the two short notes of the project", "a.md", "Ay.\n", "Ay, tidied.\n")
        add_edit(two, "b.md", "Bee.\n", "Bee, tidied.\n")
        write_proposal(root, two)
        card_button(w, "p-narrow", "Review").click()
        w.wait(lambda: w.d.find_elements(By.XPATH, "//button[normalize-space()='Reject file']"), "the per-file buttons")
        w.resize(1024, 700)
        def fits():
            return w.d.execute_script("""
              const review = document.querySelector('.review').getBoundingClientRect();
              const title = document.querySelector('.review-title h2');
              const summary = document.querySelector('.review-title > div');
              const whole = [...document.querySelectorAll('.review-header button, .review-file h3 button')]
                .every((b) => { const r = b.getBoundingClientRect(); return r.left >= review.left - 1 && r.right <= review.right + 1 && b.scrollWidth <= b.clientWidth + 1; });
              return whole && title.scrollWidth <= title.clientWidth + 1 && summary.getBoundingClientRect().height < 40;""")
        w.wait(fits, "the header and file buttons whole at 1024x700")
        w.shot("review-narrow-1024x700")
        w.resize(1280, 800)
    finally:
        w.quit()


GROUPS = {"review_disk": [journey_review_drops_listed_by_position, journey_review_follows_the_disk,
                          journey_review_gone_note_needs_a_choice],
          "review_parts": [journey_review_part_of_a_file, journey_review_edit_before_accepting],
          "review_more": [journey_review_file_list_and_per_file_checkpoint, journey_review_move_over_a_note_and_links_that_follow,
                          journey_review_header_fits_with_side_panels]}
