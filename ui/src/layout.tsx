// The side panes: the panels of the panel layout, placed by side and order,
// with draggable dividers between panels and at the pane edges. Every drag
// is saved to the preferences when it ends, and from then on the side keeps
// those sizes. Until then a side that holds the file list gives it the room
// the others leave: each other panel takes the height of what it shows, up
// to a share of the side, and a panel with nothing to show (no proposals
// waiting, no document open for its links) folds to its header until it
// has something, or until the person unfolds it.
import { useRef, useState } from 'preact/hooks';
import { computed, signal } from '@preact/signals';
import { Icon } from './icons';
import type { ComponentChildren } from 'preact';
import { prefs, panelAvailable, pendingCount, doc } from './store';
import { savePrefs } from './preferences';
import type { PanelConfig } from './types';
import { FilesPanel } from './panels/files';
import { SearchPanel } from './search/search_panel';
import { ProposalsPanel } from './panels/proposals';
import { HistoryPanel } from './panels/history';
import { LinksPanel, TocPanel } from './panels/links';
import { LazyLocalGraph } from './graph/lazy_graph';

export const panelTitles: Record<string, string> = {
  files: 'Files', proposals: 'Proposals', toc: 'Outline', history: 'History', links: 'Links', search: 'Search',
  local_graph: 'Local graph',
};

function PanelBody({ id }: { id: string }) {
  switch (id) {
    case 'files': return <FilesPanel />;
    case 'search': return <SearchPanel />;
    case 'proposals': return <ProposalsPanel />;
    case 'history': return <HistoryPanel />;
    case 'links': return <LinksPanel />;
    case 'toc': return <TocPanel />;
    case 'local_graph': return <LazyLocalGraph />;
    default: return null;
  }
}

/** Panels the person folded, and empty ones they unfolded, this session. */
const folded = signal<ReadonlySet<string>>(new Set());
const unfolded = signal<ReadonlySet<string>>(new Set());

/** Whether a note is open: the side panes follow this, not which note, so a
 *  switch of tabs leaves them (and the file list in them) as they are. */
const noteOpen = computed(() => !!doc.value);

/** Whether a panel has nothing to show now. */
function isEmpty(id: string): boolean {
  if (id === 'proposals') return pendingCount.value === 0;
  if (id === 'links' || id === 'toc' || id === 'local_graph') return !noteOpen.value;
  return false;
}

function isFolded(id: string): boolean {
  return folded.value.has(id) || (isEmpty(id) && !unfolded.value.has(id));
}

function toggleFolded(id: string) {
  const fold = new Set(folded.value), unfold = new Set(unfolded.value);
  if (isFolded(id)) { fold.delete(id); unfold.add(id); } else { fold.add(id); unfold.delete(id); }
  folded.value = fold;
  unfolded.value = unfold;
}

/** The divider value a new layout holds: a side whose dividers are this is
 *  still as it came, not as the person set it. */
const untouchedDividers = [50];
/** The share of a side that a panel sized by its content may take, in percent. */
const contentShare = 40;

export function panelsOn(side: string): PanelConfig[] {
  const layout = prefs.value?.panel_layout;
  return (layout?.panels ?? [])
    .filter((p) => p.side === side && p.visible && panelAvailable.value[p.id])
    .sort((a, b) => a.order - b.order);
}

/** Panels of the page's own that a stored layout from before them lacks:
 *  they join it, hidden, on the right. */
const laterPanels = ['local_graph'];
function withLaterPanels(panels: PanelConfig[]): PanelConfig[] {
  const missing = laterPanels.filter((id) => !panels.some((p) => p.id === id));
  if (!missing.length) return panels;
  const order = Math.max(0, ...panels.map((p) => p.order)) + 1;
  return [...panels, ...missing.map((id, i) => ({ id, side: 'right', order: order + i, visible: false }))];
}

export function setPanelVisible(id: string, visible: boolean) {
  const layout = prefs.value!.panel_layout;
  // A later panel joins the stored layout only once the person turns it on.
  const known = layout.panels.some((p) => p.id === id) ? layout.panels : withLaterPanels(layout.panels);
  const panels = known.map((p) => (p.id === id ? { ...p, visible } : p));
  savePrefs({ panel_layout: { ...layout, panels } });
}

/** Boundaries between n stacked panels, as percentages from the top, when
 *  the person set them; null for a side still as it came. */
function setBoundaries(stored: number[] | undefined, n: number): number[] | null {
  if (!stored || stored.length !== n - 1) return null;
  if (stored.length === untouchedDividers.length && stored.every((v, i) => v === untouchedDividers[i])) return null;
  return stored.every((v, i) => v > 0 && v < 100 && (i === 0 || v > stored[i - 1])) ? stored : null;
}

/** The boundaries as the panels stand now, measured (percent from the top). */
function measuredBoundaries(host: HTMLElement): number[] {
  const box = host.getBoundingClientRect();
  const sections = Array.from(host.querySelectorAll<HTMLElement>(':scope > section.panel'));
  return sections.slice(0, -1).map((s) => ((s.getBoundingClientRect().bottom - box.top) / box.height) * 100);
}

/** A value to save: one decimal, and never the value of a side still as it came. */
function toSave(bounds: number[]): number[] {
  const rounded = bounds.map((v) => Math.round(v * 10) / 10);
  return rounded.length === 1 && rounded[0] === untouchedDividers[0] ? [rounded[0] + 0.1] : rounded;
}

function drag(e: PointerEvent, onMove: (ev: PointerEvent) => void, onEnd: () => void) {
  e.preventDefault();
  const move = (ev: PointerEvent) => onMove(ev);
  const up = () => { window.removeEventListener('pointermove', move); window.removeEventListener('pointerup', up); onEnd(); };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

export function SidePane({ side }: { side: 'left' | 'right' }) {
  const panels = panelsOn(side);
  const key = side === 'left' ? 'leftDividers' : 'rightDividers';
  const widthKey = side === 'left' ? 'left_pane_width' : 'right_pane_width';
  const stored = prefs.value?.panel_layout?.[key];
  const [live, setLive] = useState<number[] | null>(null);
  const [liveWidth, setLiveWidth] = useState<number | null>(null);
  const host = useRef<HTMLDivElement>(null);
  if (panels.length === 0) return null;
  const set = live ?? setBoundaries(stored, panels.length);
  const width = liveWidth ?? (prefs.value?.[widthKey] as number) ?? 260;
  // Without sizes of the person's, the file list takes what the others leave.
  const main = set ? null : panels.find((p) => p.id === 'files' && !isFolded(p.id));

  function saveBoundaries(bounds: number[]) {
    savePrefs({ panel_layout: { ...prefs.value!.panel_layout, [key]: toSave(bounds) } });
  }
  function moved(bounds: number[], i: number, to: number): number[] {
    const next = bounds.slice();
    const lo = (i === 0 ? 0 : next[i - 1]) + 8, hi = (i === next.length - 1 ? 100 : next[i + 1]) - 8;
    next[i] = Math.max(lo, Math.min(hi, to));
    return next;
  }
  function startDivider(i: number, e: PointerEvent) {
    const rect = host.current!.getBoundingClientRect();
    let current = set ?? measuredBoundaries(host.current!);
    drag(e, (ev) => {
      current = moved(current, i, ((ev.clientY - rect.top) / rect.height) * 100);
      setLive(current);
    }, () => {
      setLive(null);
      saveBoundaries(current);
    });
  }
  function saveWidth(w: number) { savePrefs({ [widthKey]: Math.round(Math.max(180, Math.min(640, w))) }); }
  // The dividers move by keyboard too: arrows step, and the step is saved.
  function edgeKey(e: KeyboardEvent) {
    const step = e.key === 'ArrowLeft' ? -16 : e.key === 'ArrowRight' ? 16 : 0;
    if (step) { e.preventDefault(); saveWidth(width + (side === 'left' ? step : -step)); }
  }
  function dividerKey(i: number, e: KeyboardEvent) {
    const step = e.key === 'ArrowUp' ? -5 : e.key === 'ArrowDown' ? 5 : 0;
    if (!step) return;
    e.preventDefault();
    const bounds = set ?? measuredBoundaries(host.current!);
    saveBoundaries(moved(bounds, i, bounds[i] + step));
  }
  function startEdge(e: PointerEvent) {
    const startX = e.clientX, startW = width;
    let w = startW;
    drag(e, (ev) => {
      const dx = ev.clientX - startX;
      w = Math.max(180, Math.min(640, side === 'left' ? startW + dx : startW - dx));
      setLiveWidth(w);
    }, () => { setLiveWidth(null); saveWidth(w); });
  }
  /** How a panel shares the side's height. */
  function sizing(id: string, i: number) {
    if (set) {
      const edges = [0, ...set, 100];
      return { flexBasis: `${edges[i + 1] - edges[i]}%` };
    }
    if (!main) return { flexBasis: `${100 / panels.length}%` };
    return id === main.id ? { flex: '1 1 0' } : { flex: '0 1 auto', maxHeight: `${contentShare}%` };
  }

  const edge = <div class="pane-edge" role="separator" aria-orientation="vertical" tabIndex={0} aria-valuenow={Math.round(width)}
    aria-label={`Width of the ${side} panels (arrow keys)`} title="Drag to resize" onPointerDown={startEdge} onKeyDown={edgeKey} />;
  return (
    <>
      {side === 'right' && edge}
      <aside class={`side-pane ${side}`} style={{ width: `${width}px` }} ref={host} aria-label={`${side} panels`}
        data-sizes={set ? 'set' : 'natural'}>
        {panels.map((p, i) => {
          const shut = isFolded(p.id);
          return (
            <>
              <section class={`panel${shut ? ' collapsed' : ''}`} data-panel={p.id} style={sizing(p.id, i)} aria-label={panelTitles[p.id]}>
                <header class="panel-header">
                  <h2><button class="panel-toggle" aria-expanded={!shut} title={shut ? 'Unfold this panel' : 'Fold this panel'}
                    onClick={() => toggleFolded(p.id)}><Icon name={shut ? 'expand' : 'collapse'} />{panelTitles[p.id] ?? p.id}</button>
                    {p.id === 'proposals' && pendingCount.value > 0 && <span class="badge">{pendingCount.value}</span>}</h2>
                  <button class="ghost small" aria-label={`Hide ${panelTitles[p.id]}`} title="Hide this panel" onClick={() => setPanelVisible(p.id, false)}>×</button>
                </header>
                {/* A folded panel stays on the page, hidden, so it keeps its own state current (the proposals it polls). */}
                <div class="panel-body" hidden={shut}><PanelBody id={p.id} /></div>
              </section>
              {i < panels.length - 1 && <div class="panel-divider" role="separator" aria-orientation="horizontal" tabIndex={0}
                aria-label="Split between panels (arrow keys)" onPointerDown={(e) => startDivider(i, e)} onKeyDown={(e) => dividerKey(i, e)} />}
            </>
          );
        })}
      </aside>
      {side === 'left' && edge}
    </>
  );
}

export function PanelMenu({ children }: { children?: ComponentChildren }) {
  const layout = prefs.value?.panel_layout;
  if (!layout) return null;
  return (
    <div class="panel-menu" role="group" aria-label="Panels">
      {withLaterPanels(layout.panels).filter((p) => panelAvailable.value[p.id]).sort((a, b) => a.id.localeCompare(b.id)).map((p) => (
        <label><input type="checkbox" checked={p.visible} onChange={(e) => setPanelVisible(p.id, (e.target as HTMLInputElement).checked)} /> {panelTitles[p.id] ?? p.id}</label>
      ))}
      {children}
    </div>
  );
}
