# ctest-groups: graph_kept:300 graph_let_go:300
"""Journeys of the graph view's costs: a graph drawn again where its last
layout left it, with no layout run, and a drag that leaves the links and
names out while the view moves."""
from page_journeys import *  # noqa: F401,F403
import page_journeys as pj
from selenium.webdriver.common.keys import Keys

GRAPH = '[role="region"][aria-label="Graph"]'
CANVAS = ".graph-canvas"

# The notes' places in the drawing's graph, by path.
PLACES = """
const s = document.querySelector(arguments[0]).sigma, out = {};
s.getGraph().forEachNode((k, a) => { if (a.path) out[a.path] = [a.x, a.y]; });
return out;"""

# Drags the view with the mouse for a few frames; answers whether the layer
# of links was out of the page while the view moved, and the frames drawn.
DRAG = """
const done = arguments[arguments.length - 1];
const box = document.querySelector(arguments[0]), s = box.sigma;
const layer = box.querySelector('.sigma-mouse'), edges = s.getCanvases().edges;
const r = layer.getBoundingClientRect();
let x = r.left + r.width / 2, y = r.top + r.height / 2, steps = 0, hiddenWhileMoving = false, frames = 0;
const mouse = (target, type) => target.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true,
  clientX: x, clientY: y, button: 0, buttons: type === 'mouseup' ? 0 : 1}));
s.on('afterRender', () => { frames++; if (s.getMouseCaptor().isMoving && edges.style.visibility === 'hidden') hiddenWhileMoving = true; });
mouse(layer, 'mousedown');
const step = () => {
  if (steps++ > 20) { mouse(document, 'mouseup'); done({hiddenWhileMoving, frames}); return; }
  x += 4;
  mouse(document, 'mousemove');
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
"""


def open_graph(w):
    pj.chord(w, Keys.CONTROL, Keys.SHIFT, "e")
    view = w.find(GRAPH)
    w.wait(lambda: view.get_attribute("data-first-frame-ms"), "the first frame drawn")


def journey_graph_drawn_again_where_it_was(h):
    """The graph laid out once is kept; opened again, every note stands where
    it stood, with no layout run; a drag takes the links' layer out of the
    page while the view moves and brings it back once it stands still."""
    if not h.has_command("get_graph_layout"):
        raise pj.Skip("the graph layout store is not in this build")
    files = {f"n{i}.md": f"# N{i}\n[[n{(i + 1) % 8}]] [[n{(i + 3) % 8}]]\n" for i in range(8)}
    root = h.project("Kept", files)
    h.save_prefs(pj.QUIET)
    w = pj.Window(h)
    try:
        pj.open_by_path(w, root)
        w.find('.workspace[data-settled="true"]')
        open_graph(w)
        w.find(f'{CANVAS}[data-layout="done"]', timeout=pj.WAIT)
        # Every note of the project is kept, the ones made at its first opening too.
        w.wait(lambda: set(files) <= set(h.cli("--root", root, "get_graph_layout")["positions"]), "the layout kept")
        kept = h.cli("--root", root, "get_graph_layout")["positions"]
        pj.press(w, Keys.ESCAPE)
        w.gone(GRAPH)

        open_graph(w)
        # Done from the first frame: nothing was left to lay out.
        assert w.d.execute_script(f"return document.querySelector('{CANVAS}').dataset.layout") == "done"
        drawn = w.d.execute_script(PLACES, CANVAS)
        assert set(drawn) == set(kept), (drawn, kept)
        for path, (x, y) in kept.items():
            assert abs(drawn[path][0] - x) < 1e-6 and abs(drawn[path][1] - y) < 1e-6, (path, drawn[path], kept[path])

        moved = w.d.execute_async_script(DRAG, CANVAS)
        assert moved["hiddenWhileMoving"], moved
        w.wait(lambda: w.d.execute_script(
            f"return document.querySelector('{CANVAS}').sigma.getCanvases().edges.style.visibility") == "",
            "the links' layer back once the view stands still")
        pj.two_sizes(w, "graph-kept")
    finally:
        w.quit()


# Records each state of the filter's links as the page sets it.
WATCH_LINKS = """
const box = document.querySelector(arguments[0]);
window.__linkStates = [];
new MutationObserver(() => window.__linkStates.push(box.dataset.filteredLinks))
  .observe(box, {attributes: true, attributeFilter: ['data-filtered-links']});"""

# The notes the drawing shows, by path.
SHOWN_NOTES = """
const s = document.querySelector(arguments[0]).sigma, out = [];
s.getGraph().forEachNode((k, a) => { if (a.path && !s.getNodeDisplayData(k).hidden) out.push(a.path); });
return out.sort();"""

# The drawing's layers, kept by the test past the close to look at them.
HOLD_LAYERS = """
const s = document.querySelector(arguments[0]).sigma;
window.__layers = Object.values(s.getCanvases());
window.__gl = window.__layers.map((c) => c.getContext('webgl2') || c.getContext('webgl') || null);
return window.__layers.length;"""

# What the page still holds of them: a layer still in the page, a layer
# keeping a picture, a GL context still alive.
LAYERS_HELD = """
return window.__layers.flatMap((c, i) => [
  c.isConnected ? `layer ${i} in the page` : null,
  c.width || c.height ? `layer ${i} holds ${c.width}x${c.height}` : null,
  window.__gl[i] && !window.__gl[i].isContextLost() ? `layer ${i} keeps its GL context` : null,
]).filter(Boolean);"""


def journey_graph_let_go_when_closed(h):
    """A graph of more links than the first frame waits for: the links join
    the notes after it, every one of them; a filter typed into it shows its
    notes at once and their links once it rests; and once the view is
    closed no layer of the drawing keeps a picture or a GL context, whatever
    still points at it."""
    notes, reach = 120, 50
    files = {f"n{i:03}.md": f"# N{i}\n" + " ".join(f"[[n{(i + k) % notes:03}]]" for k in range(1, reach + 1)) + "\n"
             for i in range(notes)}
    root = h.project("Many links", files)
    h.save_prefs(pj.QUIET)
    w = pj.Window(h)
    try:
        pj.open_by_path(w, root)
        w.find('.workspace[data-settled="true"]')
        # The project's own first notes may link too: at least the ones made here.
        w.wait(lambda: h.cli("--root", root, "get_graph_overview")["counts"]["edges"] >= notes * reach, "the links indexed")
        links = h.cli("--root", root, "get_graph_overview")["counts"]["edges"]
        open_graph(w)
        w.find(f'{CANVAS}[data-links="drawn"]', timeout=pj.WAIT)
        drawn = w.d.execute_script(f"return document.querySelector('{CANVAS}').sigma.getGraph()"
                                   ".filterEdges((e, a, s, t) => !t.startsWith('unresolved:')).length")
        assert drawn == links, (drawn, links)
        assert w.d.execute_script(HOLD_LAYERS, CANVAS) >= 3

        every = len(w.d.execute_script(SHOWN_NOTES, CANVAS))
        # Every state the filter's links go through is seen, however fast.
        w.d.execute_script(WATCH_LINKS, CANVAS)
        w.find('.graph-tools input[type="search"]').send_keys("n00")
        # The keys may come apart, each filter resting before the next: the
        # last one's notes are shown, and then its links drawn.
        want = [f"n00{i}.md" for i in range(10)]
        w.wait(lambda: w.d.execute_script(SHOWN_NOTES, CANVAS) == want
               and w.d.execute_script("return window.__linkStates.at(-1)") == "drawn", "the filter's notes and links drawn")
        assert "waiting" in w.d.execute_script("return window.__linkStates"), w.d.execute_script("return window.__linkStates")
        w.d.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        w.shot("graph-many-links-filtered")
        w.find('.graph-tools input[type="search"]').send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
        w.wait(lambda: len(w.d.execute_script(SHOWN_NOTES, CANVAS)) == every, "every note shown again")
        pj.two_sizes(w, "graph-many-links")
        w.wait(lambda: w.d.execute_script("return window.innerWidth") == 1280, "the page 1280 wide")
        w.d.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        w.shot("graph-many-links-1280x800")
        pj.press(w, Keys.ESCAPE)
        w.gone(GRAPH)
        held = w.d.execute_script(LAYERS_HELD)
        assert not held, held
    finally:
        w.quit()


GROUPS = {
    "graph_kept": [journey_graph_drawn_again_where_it_was],
    "graph_let_go": [journey_graph_let_go_when_closed],
}
