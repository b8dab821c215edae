# ctest-groups: trust:300
"""Journeys of what the page believes of the shared proposals file: a revert
is shown for review (what it will write, move and delete) before anything
changes, and Cancel changes nothing; a proposal the file calls accepted but
Velna never accepted offers no revert and waits in the review."""
from page_journeys import *  # noqa: F401,F403
import page_journeys as pj  # noqa: F401


def journey_trust_revert_is_reviewed_first(h):
    if not h.has_command("preview_revert_proposal"):
        raise Skip("the revert preview is not in this build")
    root = h.project("Trust", {"a.md": "Ay.\n", "b.md": "Bee.\n", "keep.md": "Keep me.\n"})
    h.save_prefs(QUIET)
    w = Window(h)
    try:
        open_by_path(w, root)
        show_panels(w, ["proposals"])
        two = proposal("p-two", "Two changes", "a.md", "Ay.\n", "Ay, changed.\n")
        two["changes"].append({"file_path": "b.md", "new_path": "moved/b.md", "operation": "move",
                               "description": "move b", "new_content": None, "old_content": None})
        two["changes"].append({"file_path": "new.md", "new_path": None, "operation": "create",
                               "description": "make new", "new_content": "New.\n", "old_content": None})
        write_proposal(root, two)
        card_button(w, "p-two", "Accept").click()
        w.wait(lambda: read(os.path.join(root, "a.md")) == "Ay, changed.\n", "the accept on disk")
        w.gone('.proposal[data-id="p-two"]')

        # A proposal the file alone calls accepted, with a change that would
        # send keep.md to the Trash: Velna never accepted it, so it waits.
        forged = proposal("p-forged", "Forged", "keep.md", "Keep me.\n", None)
        forged["changes"][0]["operation"] = "delete"
        forged["status"] = "accepted"
        forged["changes"][0]["resolution"] = "accepted"
        write_proposal(root, forged)
        w.find('.proposal[data-id="p-forged"]')

        w.click_text(".proposals-panel summary", "Past proposals")
        entry = w.find('.past-proposal[data-id="p-two"]')
        assert not w.d.find_elements(By.CSS_SELECTOR, '.past-proposal[data-id="p-forged"]')
        button = entry.find_element(By.XPATH, ".//button[normalize-space()='Revert…']")
        w.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
        button.click()
        w.wait(lambda: "Written back" in modal_text(w), "the revert's list")
        listed = modal_text(w)
        for part in ("a.md", "moved/b.md → b.md", "Deleted (to the Trash)", "new.md"):
            assert part in listed, listed
        assert "keep.md" not in listed, listed
        w.shot("trust-revert-preview")
        w.click_text(".modal button", "Cancel")
        w.gone(".modal")
        assert read(os.path.join(root, "a.md")) == "Ay, changed.\n"
        assert os.path.isfile(os.path.join(root, "moved/b.md")) and os.path.isfile(os.path.join(root, "new.md"))

        button = w.find('.past-proposal[data-id="p-two"]').find_element(By.XPATH, ".//button[normalize-space()='Revert…']")
        w.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
        button.click()
        w.wait(lambda: "Written back" in modal_text(w), "the revert's list again")
        w.click_text(".modal button", "Revert")
        w.wait(lambda: read(os.path.join(root, "a.md")) == "Ay.\n" and os.path.isfile(os.path.join(root, "b.md")),
               "the files back")
        assert not os.path.exists(os.path.join(root, "new.md"))
        assert read(os.path.join(root, "keep.md")) == "Keep me.\n"
        w.wait(lambda: "Reverted" in w.find('.past-proposal[data-id="p-two"]').text, "the entry marked reverted")
    finally:
        w.quit()


GROUPS = {"trust": [journey_trust_revert_is_reviewed_first]}
