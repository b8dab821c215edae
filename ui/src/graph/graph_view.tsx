// The graph view: the whole project's link graph in the main area, with
// filters by folder, tag and text, switches for orphans and for links that
// lead nowhere, and the counts. A click on a note opens it in place of the
// view (Ctrl+click: in a new tab). The notes start where the project's last
// layout left them (kept by the back end), and the layout's result is kept
// again once it stops. Filters work on the drawing's own data, one pass a
// frame however fast the keys come.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { graphRevision, notify } from '../store';
import { openDocument } from '../docs/opening';
import { errorText } from '../bridge';
import { graphShown, forgetOverview, loadOverview, loadPlaces, keepPlaces, topFolder, folderColour, type Overview } from './graph_data';
import { drawGraph, type Drawing, type NodeAttrs, type Places } from './drawing';

type Filters = { folder: string; tag: string; text: string; orphans: boolean; unresolved: boolean };

/** The first frame's time since the view was asked for, kept for the benchmarks. */
export let lastFirstFrameMs = 0;

export function GraphView() {
  const host = useRef<HTMLDivElement>(null);
  const drawing = useRef<Drawing | null>(null);
  const [data, setData] = useState<Overview | null | undefined>(undefined);
  const places = useRef<Places | undefined>(undefined);
  const [error, setError] = useState('');
  const [filters, setFilters] = useState<Filters>({ folder: '', tag: '', text: '', orphans: true, unresolved: false });
  const [firstFrame, setFirstFrame] = useState<{ ms: number; at: number } | null>(null);

  useEffect(() => {
    let live = true;
    performance.mark('graph:ask');
    // The places are asked for beside the graph: neither waits for the other.
    Promise.all([loadOverview(), loadPlaces()]).then(([overview, kept]) => {
      if (!live) return;
      performance.mark('graph:read');
      places.current = kept;
      setData(overview);
    }, (e) => { if (live) setError(errorText(e)); });
    return () => { live = false; };
  }, [graphRevision.value]);
  useEffect(() => () => forgetOverview(), []);

  // One drawing per graph read; the filters hide and show within it.
  useEffect(() => {
    if (!data || !host.current) return;
    const asked = performance.now();
    let d: Drawing;
    try {
      d = drawGraph(host.current, data, {
        withUnresolved: true,
        places: places.current,
        onLaidOut: () => keepPlaces(d.places()),
        onOpen: (path) => { graphShown.value = false; openDocument(path); },
        onFirstFrame: () => { lastFirstFrameMs = performance.now() - asked; setFirstFrame({ ms: lastFirstFrameMs, at: performance.now() }); },
      });
    } catch (e) {
      setError(`The graph could not be drawn: ${errorText(e)}`);
      return;
    }
    drawing.current = d;
    return () => { d.kill(); drawing.current = null; };
  }, [data]);
  // Closed, the view lets go of its drawing in the same step: the cleanups
  // of the effects above run only after the next paint, which on a busy
  // page can be long after the view has left it.
  useLayoutEffect(() => () => { drawing.current?.kill(); drawing.current = null; }, []);

  useEffect(() => {
    const d = drawing.current;
    if (!d) return;
    const text = filters.text.trim().toLowerCase();
    const any = filters.folder || filters.tag || text || !filters.orphans || !filters.unresolved;
    // Keys typed faster than frames are drawn count once, at the next frame.
    const frame = requestAnimationFrame(() => d.setFilter(!any ? null : (a: NodeAttrs) => {
      if (a.unresolved) return filters.unresolved && !filters.folder && !filters.tag && (!text || a.label.toLowerCase().includes(text));
      if (!filters.orphans && a.orphan) return false;
      if (filters.folder && a.folder !== filters.folder) return false;
      if (filters.tag && !a.tags.includes(filters.tag)) return false;
      return !text || a.path.toLowerCase().includes(text);
    }));
    return () => cancelAnimationFrame(frame);
  }, [filters, data]);

  const folders = useMemo(() => data ? [...new Set(data.nodes.map((n) => topFolder(n.path)))].filter(Boolean).sort() : [], [data]);
  const tags = useMemo(() => data ? [...new Set(data.nodes.flatMap((n) => n.tags))].sort() : [], [data]);
  // The lists of choices are made once a graph: a key in the name filter
  // never goes over thousands of tags again.
  const folderOptions = useMemo(() => folders.map((f) => <option value={f} style={{ color: folderColour(f) }}>{f}</option>), [folders]);
  const tagOptions = useMemo(() => tags.map((t) => <option value={t}>{t}</option>), [tags]);
  const set = (part: Partial<Filters>) => setFilters({ ...filters, ...part });

  // Escape gives the main area back to the note, from the moment the view shows.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented && !document.querySelector('.modal-backdrop')) graphShown.value = false;
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  useEffect(() => { if (error) notify('error', error, undefined, 'graph'); }, [error]);

  const c = data?.counts;
  return (
    <section class="graph-view" role="region" aria-label="Graph" 
      data-first-frame-ms={firstFrame ? Math.round(firstFrame.ms) : undefined} data-first-frame-at={firstFrame?.at}>
      <header class="graph-tools">
        <h2 class="graph-title">Graph</h2>
        <label>Folder <select value={filters.folder} onChange={(e) => set({ folder: (e.target as HTMLSelectElement).value })}>
          <option value="">All</option>
          {folderOptions}
        </select></label>
        {tags.length > 0 && <label>Tag <select value={filters.tag} onChange={(e) => set({ tag: (e.target as HTMLSelectElement).value })}>
          <option value="">All</option>
          {tagOptions}
        </select></label>}
        <input type="search" placeholder="Filter by name" aria-label="Filter notes by name" value={filters.text}
          onInput={(e) => set({ text: (e.target as HTMLInputElement).value })} />
        <label><input type="checkbox" checked={filters.orphans} onChange={(e) => set({ orphans: (e.target as HTMLInputElement).checked })} /> Orphans</label>
        <label><input type="checkbox" checked={filters.unresolved} onChange={(e) => set({ unresolved: (e.target as HTMLInputElement).checked })} /> Unresolved links</label>
        <span class="spacer" />
        {c && <span class="muted small graph-counts">{c.nodes} notes · {c.edges} links · {c.orphans} orphans · {c.unresolved} unresolved</span>}
        <button class="ghost small" aria-label="Close the graph" title="Close the graph (Escape)" onClick={() => { graphShown.value = false; }}>×</button>
      </header>
      {data === null && <div class="empty-doc"><p>The link graph is not available in this version.</p></div>}
      {data === undefined && !error && <div class="empty-doc"><p class="muted">Reading the links…</p></div>}
      <div class="graph-canvas" ref={host} tabIndex={0} hidden={!data}
        aria-label="The notes and their links: hover a note for its name and neighbours, click to open it; + and - zoom, arrows move, 0 shows all" />
    </section>
  );
}
