# ctest-groups: scale_page:360 scale_tabs:360 scale_graph:300
"""Journeys of what a large or hostile project costs the window: a note that
embeds without bound, a tags pane of thousands of tags, a diagram that fails;
the tab strip once it overflows, tabs moved between the two sides, the
title cut in its folder; Escape over the graph and the Local graph framed
to its panel."""
import os
import time

from page_journeys import *  # noqa: F401,F403
import page_journeys as pj
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

# The boxes one preview's filling draws at most (ui/src/docs/embeds.ts).
MAX_EMBED_BOXES = 50


def preview_counts(w):
    return w.d.execute_script("""
        const p = document.querySelector('.preview');
        return {embeds: p.querySelectorAll('.embed').length,
                itself: [...p.querySelectorAll('.embed-missing')].filter((e) => e.textContent.startsWith('Embedded within itself')).length,
                more: [...p.querySelectorAll('.embed-more')].map((e) => e.textContent),
                body: document.body.querySelectorAll('*').length}""")


def journey_embeds_bounded(h):
    """A note that embeds its own section thirty times draws thirty boxes
    that say so, not a tree of them; notes that embed each other thirty
    times over, four deep, draw at most the preview's budget of boxes and say
    how many more there are; the window stays and goes on to other notes."""
    fan = "# F\n\n" + "".join("![[fan#F]]\n\n" for _ in range(30))
    chain = {f"c{i}.md": f"# C{i}\n\n" + "".join(f"![[c{i + 1}]]\n\n" for _ in range(30)) for i in range(4)}
    chain["c4.md"] = "# C4\n\nThe end of the chain.\n"
    root = h.project("Embeds", {"fan.md": fan, "plain.md": "# Plain\n\nNothing embedded.\n", **chain})
    h.save_prefs(dict(pj.QUIET, show_formatting=True))
    w = pj.Window(h)
    try:
        pj.open_by_path(w, root)
        w.open_file("fan.md")
        # The note's own section inside itself: each box says so, none holds another.
        w.wait(lambda: preview_counts(w)["itself"] == 30, "thirty boxes that say the note is embedded in itself")
        got = preview_counts(w)
        assert got["embeds"] == 30 and not got["more"], got

        w.open_file("c0.md")
        w.wait(lambda: preview_counts(w)["more"], "the count of embeds not shown")
        time.sleep(1)  # nothing more comes in after the count
        got = preview_counts(w)
        assert got["embeds"] == MAX_EMBED_BOXES, got
        # 30 + 900 + 27,000 slots in all at three levels: what is not shown is counted where it would be.
        assert len(got["more"]) >= 1 and all(t.endswith("more embeds not shown") for t in got["more"]), got
        assert got["body"] < 20000, got
        pj.two_sizes(w, "embeds-bounded")

        # Going from note to note meanwhile leaves the window standing.
        for name in ("fan.md", "c1.md", "plain.md", "c0.md", "plain.md"):
            w.open_file(name)
        w.wait(lambda: "Nothing embedded." in w.find(".preview").text, "the last note's preview")
    finally:
        w.quit()


def journey_tags_pane_many(h):
    """A note with thousands of tags: the pane counts them all but has only
    the rows in view in the page, and the last tag is reached by scrolling."""
    tags = " ".join(f"#t{i:05d}" for i in range(5000))
    root = h.project("Tags", {"many.md": f"# Many\n\n{tags}\n", "nested.md": "#work/meetings #work/plans\n"})
    h.save_prefs(pj.QUIET)
    w = pj.Window(h)
    try:
        pj.open_by_path(w, root)
        w.open_file("nested.md")
        pj.show_panels(w, ["search"])
        w.find(".tags-panel summary").click()
        w.wait(lambda: w.d.execute_script("return document.querySelector('.tags-panel ul')?.dataset.count") == "5001", "every tag counted")
        assert "(5002)" in w.find(".tags-panel summary").text
        rows = lambda: w.d.execute_script("return document.querySelectorAll('.tags-panel li[data-tag]').length")
        assert 0 < rows() < 300, rows()
        # Scrolled to the end, the last tags are drawn and still few rows are in the page.
        w.d.execute_script("const b = document.querySelector('.tags-panel').closest('.panel-body'); b.scrollTop = b.scrollHeight")
        w.wait(lambda: w.d.find_elements(By.CSS_SELECTOR, '.tags-panel li[data-tag="work"]'), "the last tag drawn")
        assert rows() < 300, rows()
        # A nested tag unfolds under its parent and searches the project.
        w.find('.tags-panel li[data-tag="work"] .tag-fold').click()
        w.find('.tags-panel li[data-tag="work/plans"] button.link').click()
        w.wait(lambda: w.find('input[aria-label="Search text"]').get_attribute("value") == "#work/plans", "the tag searched")
    finally:
        w.quit()


def journey_diagram_error_left_in_place(h):
    """A diagram that cannot be drawn keeps its code with the reason, and the
    drawing library leaves nothing of its own in the page."""
    root = h.project("Diagrams", {"bad.md": "# Bad\n\n```mermaid\ngraph TD\n  A -->> B -- C\n  ]]][[[\n```\n\nAfter.\n",
                                  "good.md": "# Good\n\n```mermaid\ngraph TD\n  Start --> Finish\n```\n"})
    h.save_prefs(dict(pj.QUIET, show_formatting=True))
    w = pj.Window(h)
    try:
        pj.open_by_path(w, root)
        w.open_file("bad.md")
        w.wait(lambda: "The diagram could not be drawn" in w.find(".preview").text, "the reason beside the code", timeout=90)
        stray = """return [...document.body.children].filter((e) => /velna-diagram/.test(e.id)
                      || e.querySelector('[id^="velna-diagram"], [id^="dvelna-diagram"]')).length"""
        assert w.d.execute_script(stray) == 0, "the failed drawing stayed in the page"
        assert "Syntax error" not in w.d.execute_script("return document.body.innerText")
        w.open_file("good.md")
        w.wait(lambda: w.d.find_elements(By.CSS_SELECTOR, ".preview .mermaid-diagram img"), "the good diagram drawn", timeout=90)
        assert w.d.execute_script(stray) == 0
    finally:
        w.quit()


def many_notes(n):
    return {f"Area {i % 3} of the project/Topic {i % 5} with a long folder name/Note {i:02d}.md": f"# Note {i}\n\nText {i}.\n"
            for i in range(n)}


def open_in_tabs(w, paths):
    w.open_file(paths[0])
    for p in paths[1:]:
        row = w.tree_row(p)
        # A Ctrl+click on its row, wherever the row is in the list's scroll.
        w.d.execute_script("""const r = arguments[0]; r.scrollIntoView({block: 'nearest'});
            r.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, ctrlKey: true}))""", row)
        w.wait(lambda: w.title().startswith(p), f"{p} open in a tab")


def tab_box(w, path, pane=0):
    return w.d.execute_script("""
        const [path, pane] = arguments;
        const strip = document.querySelector(`.pane[data-pane="${pane}"] [role="tablist"]`);
        const tab = [...strip.querySelectorAll('[role="tab"]')].find((t) => t.dataset.path === path);
        const s = strip.getBoundingClientRect(), r = tab.getBoundingClientRect();
        return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, stripLeft: s.left, stripRight: s.right};""", path, pane)


def hit_at(w, x, y):
    """The tab (its path) under a point of the window, if any."""
    return w.d.execute_script("return document.elementFromPoint(arguments[0], arguments[1])?.closest('[role=\"tab\"]')?.dataset.path ?? null", x, y)


def expand_tree(w, folders):
    """Unfolds each folder (parents first) whose items are not shown yet."""
    shown = """return [...document.querySelectorAll('.tree-row')].some((r) => (r.dataset.path ?? '').startsWith(arguments[0] + '/'))"""
    for f in folders:
        if not w.d.execute_script(shown, f):
            w.tree_row(f).click()
            w.wait(lambda: w.d.execute_script(shown, f), f"{f} unfolded")


def journey_tab_strip_overflowing(h):
    """Twenty tabs overflow the strip: the selected one is scrolled into
    view, every pixel of a tab takes a click (a middle click at its bottom
    edge closes it), Ctrl+Tab brings the next one into view; at 1024x700 in
    split the title keeps the note's name and cuts its folders."""
    files = many_notes(20)
    paths = sorted(files)
    root = h.project("Strip", files)
    h.save_prefs(pj.QUIET)
    w = pj.Window(h)
    try:
        pj.open_by_path(w, root)
        expand_tree(w, sorted({p.split("/")[0] for p in paths} | {"/".join(p.split("/")[:2]) for p in paths}))
        open_in_tabs(w, paths)
        box = tab_box(w, paths[-1])
        assert box["left"] >= box["stripLeft"] - 1 and box["right"] <= box["stripRight"] + 1, ("the selected tab is out of view", box)
        # The tab's whole height takes a click: its bottom edge too.
        for y in (box["top"] + 2, (box["top"] + box["bottom"]) / 2, box["bottom"] - 2):
            assert hit_at(w, (box["left"] + box["right"]) / 2, y) == paths[-1], ("no tab under", y, box)
        # Ctrl+Tab round the end: the first tab comes into view.
        pj.chord(w, Keys.CONTROL, Keys.TAB)
        w.wait(lambda: w.title().startswith(paths[0]), "the first tab selected")
        w.wait(lambda: tab_box(w, paths[0])["left"] >= tab_box(w, paths[0])["stripLeft"] - 1, "the first tab scrolled into view")
        # A middle click near a tab's bottom edge closes it.
        box = tab_box(w, paths[1])
        x, y = (box["left"] + box["right"]) / 2, box["bottom"] - 3
        w.d.execute_script("""
            const [x, y] = arguments, t = document.elementFromPoint(x, y);
            for (const type of ['mousedown', 'mouseup', 'auxclick'])
              t.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, button: 1, clientX: x, clientY: y}));""", x, y)
        w.wait(lambda: paths[1] not in [t[0] for t in pj.tab_list(w)], "the tab closed by a middle click at its bottom")
        # In split at 1024x700, the title shows the note's name whole.
        pj.chord(w, Keys.CONTROL, "\\")
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".pane")) == 2, "the split")
        w.resize(1024, 700)
        w.wait(lambda: w.d.execute_script("return window.innerWidth") == 1024, "the page 1024 wide")
        name_whole = """const t = document.querySelector('.pane.focused .doc-title-name');
            return !!t && t.scrollWidth <= t.clientWidth + 1 && t.getBoundingClientRect().right <= t.closest('.doc-title').getBoundingClientRect().right + 1"""
        w.wait(lambda: w.d.execute_script(name_whole), "the note's name whole in the title")
        folder = w.d.execute_script("const f = document.querySelector('.pane.focused .doc-title-folder'); return f && [f.scrollWidth, f.clientWidth]")
        assert folder and folder[0] > folder[1], ("the folders should be the part cut", folder)
        # Nothing of the search field's hint is cut off either.
        pj.show_panels(w, ["files", "search"])
        hint = """const f = document.querySelector('input[aria-label="Search text"]');
            if (!f) return null;
            const c = document.createElement('canvas').getContext('2d'), s = getComputedStyle(f);
            c.font = `${s.fontSize} ${s.fontFamily}`;
            return [c.measureText(f.placeholder).width, f.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight)]"""
        got = w.wait(lambda: w.d.execute_script(hint), "the search field")
        assert got[0] <= got[1] + 1, ("the search field's hint is cut", got)
        w.shot("tab-strip-1024x700")
        w.resize(1280, 800)
    finally:
        w.quit()


def drag_tab(w, from_pane, path, to_pane, onto_path=None):
    """A tab dragged onto another tab (or the empty end of a strip), as the
    drag events of a mouse would go."""
    w.d.execute_script("""
        const [fromPane, path, toPane, onto] = arguments;
        const tab = (pane, p) => [...document.querySelectorAll(`.pane[data-pane="${pane}"] [role="tab"]`)].find((t) => t.dataset.path === p);
        const source = tab(fromPane, path);
        const target = onto ? tab(toPane, onto) : document.querySelector(`.pane[data-pane="${toPane}"] [role="tablist"]`);
        const data = new DataTransfer();
        const fire = (el, type) => el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: data}));
        fire(source, 'dragstart');
        fire(target, 'dragover');
        fire(target, 'drop');
        fire(source, 'dragend');""", from_pane, path, to_pane, onto_path)


def journey_tabs_between_sides(h):
    """A tab moves to the other side by the key (splitting the main area
    first), by its menu and by a drag onto the other side's tabs; the note
    keeps its unsaved text; a side left without tabs closes; the shortcuts
    overview lists the key."""
    root = h.project("Sides", {"a.md": "# A\n", "b.md": "# B\n", "c.md": "# C\n", "d.md": "# D\n"})
    h.save_prefs(pj.QUIET)
    w = pj.Window(h)
    try:
        pj.open_by_path(w, root)
        open_in_tabs(w, ["a.md", "b.md", "c.md"])
        w.find(".editor .cm-content").click()
        ActionChains(w.d).send_keys("typed ").perform()
        w.wait(lambda: "typed" in w.editor_text(), "the text typed")
        # The key: c.md goes to a new right side, unsaved text and all.
        pj.chord(w, Keys.CONTROL, Keys.SHIFT, "\\")
        w.wait(lambda: [t[0] for t in pj.tab_list(w, 1)] == ["c.md"], "c.md on the right side")
        assert [t[0] for t in pj.tab_list(w, 0)] == ["a.md", "b.md"]
        w.wait(lambda: "typed" in w.d.execute_script("return document.querySelector('.pane[data-pane=\"1\"] .editor').cmView.state.doc.toString()"),
               "the unsaved text moved with the note")
        assert w.d.execute_script("return document.querySelector('.pane.focused')?.dataset.pane") == "1"
        # A drag: a.md from the left onto c.md's tab on the right.
        drag_tab(w, 0, "a.md", 1, "c.md")
        w.wait(lambda: [t[0] for t in pj.tab_list(w, 1)] == ["a.md", "c.md"], "a.md dragged to the right side")
        assert [t[0] for t in pj.tab_list(w, 0)] == ["b.md"]
        # The menu of a tab: b.md, the left side's last, moves over and the left side closes.
        tab = w.find('.pane[data-pane="0"] [role="tab"][data-path="b.md"]')
        ActionChains(w.d).context_click(tab).perform()
        w.click_text('[role="menu"] [role="menuitem"] span', "Move to the other side")
        w.wait(lambda: len(w.d.find_elements(By.CSS_SELECTOR, ".pane")) == 1, "one side left")
        assert sorted(t[0] for t in pj.tab_list(w, 0)) == ["a.md", "b.md", "c.md"]
        # The overview of the keys names the move.
        pj.press(w, Keys.F1)
        w.wait(lambda: "Move the tab to the other side" in w.find(".modal").text, "the key in the overview")
        pj.press(w, Keys.ESCAPE)
        w.gone(".modal")
        # The unsaved text is still the note's, whichever side it is on.
        w.find('[role="tab"][data-path="c.md"]').click()
        w.wait(lambda: "typed" in w.editor_text(), "c.md's unsaved text kept")
    finally:
        w.quit()


def local_graph_inside(w, local, count):
    """Every node of the Local graph and its name lie inside the panel, and
    the drawing spans most of its width."""
    inside = w.d.execute_script("""
        const box = document.querySelector(arguments[0]), s = box.sigma, r = box.getBoundingClientRect();
        const c = document.createElement('canvas').getContext('2d');
        c.font = `${s.getSetting('labelWeight')} ${s.getSetting('labelSize')}px ${s.getSetting('labelFont')}`;
        const out = [];
        s.getGraph().forEachNode((k) => {
          const d = s.getNodeDisplayData(k), p = s.framedGraphToViewport(d), rad = s.scaleSize(d.size);
          const right = p.x + rad + (d.label ? c.measureText(d.label).width + 4 : 0);
          out.push({label: d.label, left: p.x - rad, right, top: p.y - rad, bottom: p.y + rad});
        });
        return {width: r.width, height: r.height, nodes: out};""", local)
    assert len(inside["nodes"]) == count, inside
    for n in inside["nodes"]:
        assert n["left"] >= 0 and n["right"] <= inside["width"] and n["top"] >= 0 and n["bottom"] <= inside["height"], (n, inside["width"], inside["height"])
    span = max(n["right"] for n in inside["nodes"]) - min(n["left"] for n in inside["nodes"])
    assert span > inside["width"] * 0.6, (span, inside["width"])


def journey_graph_escape_and_local_fit(h):
    """With the Panels menu open over the graph, one Escape closes only the
    menu and the next the graph; the Local graph is framed to its panel, its
    names inside it."""
    if not h.has_command("get_graph_overview"):
        raise pj.Skip("the graph overview is not in this build")
    names = ["Centre", "A note with a rather long name", "Another long-named neighbour", "Short", "Yet one more linked note"]
    files = {f"{n}.md": f"# {n}\n" for n in names}
    files["Centre.md"] = "# Centre\n" + "".join(f"[[{n}]]\n" for n in names[1:])
    root = h.project("Framed", files)
    h.save_prefs(pj.QUIET)
    w = pj.Window(h)
    try:
        pj.open_by_path(w, root)
        w.open_file("Centre.md")
        w.find('.workspace[data-settled="true"]')
        pj.chord(w, Keys.CONTROL, Keys.SHIFT, "e")
        view = w.find('[role="region"][aria-label="Graph"]')
        w.wait(lambda: view.get_attribute("data-first-frame-ms"), "the first frame drawn")
        w.click_text(".topbar button", "Panels")
        w.find(".panel-menu")
        pj.press(w, Keys.ESCAPE)
        w.gone(".panel-menu")
        assert w.d.find_elements(By.CSS_SELECTOR, '[role="region"][aria-label="Graph"]'), "Escape closed the graph with the menu"
        pj.press(w, Keys.ESCAPE)
        w.gone('[role="region"][aria-label="Graph"]')

        pj.show_panels(w, ["files", "local_graph"])
        local = '[data-panel="local_graph"] .local-graph-canvas'
        for width, height in ((1280, 800), (1024, 700), (1600, 1000)):
            w.resize(width, height)
            w.wait(lambda: w.d.execute_script("return window.innerWidth") == width, f"the page {width} wide")
            # The panel's new size is seen at the next frames, and framed anew after.
            w.d.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
            w.find(f'{local}[data-fitted="true"]', timeout=pj.WAIT)
            local_graph_inside(w, local, len(names))
        pj.two_sizes(w, "local-graph-framed")
    finally:
        w.quit()


GROUPS = {
    "scale_page": [journey_embeds_bounded, journey_tags_pane_many, journey_diagram_error_left_in_place],
    "scale_tabs": [journey_tab_strip_overflowing, journey_tabs_between_sides],
    "scale_graph": [journey_graph_escape_and_local_fit],
}
