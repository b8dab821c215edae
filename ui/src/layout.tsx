// The side panes: the panels of the panel layout, placed by side and order,
// with draggable dividers between panels and at the pane edges. Every drag
// is saved to the preferences when it ends.
import { useRef, useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import { Icon } from './icons';
import type { ComponentChildren } from 'preact';
import { prefs, panelAvailable, pendingCount } from './store';
import { savePrefs } from './actions';
import type { PanelConfig } from './types';
import { FilesPanel } from './panels/files';
import { SearchPanel } from './panels/search';
import { ProposalsPanel } from './panels/proposals';
import { HistoryPanel } from './panels/history';
import { LinksPanel, TocPanel } from './panels/links';

export const panelTitles: Record<string, string> = {
  files: 'Files', proposals: 'Proposals', toc: 'Outline', history: 'History', links: 'Links', search: 'Search',
};

function PanelBody({ id }: { id: string }) {
  switch (id) {
    case 'files': return <FilesPanel />;
    case 'search': return <SearchPanel />;
    case 'proposals': return <ProposalsPanel />;
    case 'history': return <HistoryPanel />;
    case 'links': return <LinksPanel />;
    case 'toc': return <TocPanel />;
    default: return null;
  }
}

/** Panels folded to their header for this session; the others share the room. */
const collapsed = signal<ReadonlySet<string>>(new Set());

function toggleCollapsed(id: string) {
  const next = new Set(collapsed.value);
  if (next.has(id)) next.delete(id); else next.add(id);
  collapsed.value = next;
}

export function panelsOn(side: string): PanelConfig[] {
  const layout = prefs.value?.panel_layout;
  return (layout?.panels ?? [])
    .filter((p) => p.side === side && p.visible && panelAvailable.value[p.id])
    .sort((a, b) => a.order - b.order);
}

export function setPanelVisible(id: string, visible: boolean) {
  const layout = prefs.value!.panel_layout;
  const panels = layout.panels.map((p) => (p.id === id ? { ...p, visible } : p));
  savePrefs({ panel_layout: { ...layout, panels } });
}

/** Boundaries between n stacked panels, as percentages from the top. */
function boundaries(stored: number[] | undefined, n: number): number[] {
  if (stored && stored.length === n - 1 && stored.every((v, i) => v > 0 && v < 100 && (i === 0 || v > stored[i - 1]))) return stored;
  return Array.from({ length: n - 1 }, (_, i) => (100 * (i + 1)) / n);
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
  const bounds = live ?? boundaries(stored, panels.length);
  const width = liveWidth ?? (prefs.value?.[widthKey] as number) ?? 260;

  function startDivider(i: number, e: PointerEvent) {
    const rect = host.current!.getBoundingClientRect();
    let current = bounds.slice();
    drag(e, (ev) => {
      const pct = ((ev.clientY - rect.top) / rect.height) * 100;
      const lo = (i === 0 ? 0 : current[i - 1]) + 8, hi = (i === current.length - 1 ? 100 : current[i + 1]) - 8;
      current = current.slice(); current[i] = Math.max(lo, Math.min(hi, pct));
      setLive(current);
    }, () => {
      setLive(null);
      savePrefs({ panel_layout: { ...prefs.value!.panel_layout, [key]: current.map((v) => Math.round(v * 10) / 10) } });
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
    const next = bounds.slice();
    const lo = (i === 0 ? 0 : next[i - 1]) + 8, hi = (i === next.length - 1 ? 100 : next[i + 1]) - 8;
    next[i] = Math.max(lo, Math.min(hi, next[i] + step));
    savePrefs({ panel_layout: { ...prefs.value!.panel_layout, [key]: next.map((v) => Math.round(v * 10) / 10) } });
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

  const edges = [0, ...bounds, 100];
  const folded = collapsed.value;
  const edge = <div class="pane-edge" role="separator" aria-orientation="vertical" tabIndex={0} aria-valuenow={Math.round(width)}
    aria-label={`Width of the ${side} panels (arrow keys)`} title="Drag to resize" onPointerDown={startEdge} onKeyDown={edgeKey} />;
  return (
    <>
      {side === 'right' && edge}
      <aside class={`side-pane ${side}`} style={{ width: `${width}px` }} ref={host} aria-label={`${side} panels`}>
        {panels.map((p, i) => (
          <>
            <section class={`panel${folded.has(p.id) ? ' collapsed' : ''}`} data-panel={p.id} style={{ flexBasis: `${edges[i + 1] - edges[i]}%` }} aria-label={panelTitles[p.id]}>
              <header class="panel-header">
                <h2><button class="panel-toggle" aria-expanded={!folded.has(p.id)} title={folded.has(p.id) ? 'Unfold this panel' : 'Fold this panel'}
                  onClick={() => toggleCollapsed(p.id)}><Icon name={folded.has(p.id) ? 'expand' : 'collapse'} />{panelTitles[p.id] ?? p.id}</button>
                  {p.id === 'proposals' && pendingCount.value > 0 && <span class="badge">{pendingCount.value}</span>}</h2>
                <button class="ghost small" aria-label={`Hide ${panelTitles[p.id]}`} title="Hide this panel" onClick={() => setPanelVisible(p.id, false)}>×</button>
              </header>
              {!folded.has(p.id) && <div class="panel-body"><PanelBody id={p.id} /></div>}
            </section>
            {i < panels.length - 1 && <div class="panel-divider" role="separator" aria-orientation="horizontal" tabIndex={0}
              aria-label="Split between panels (arrow keys)" onPointerDown={(e) => startDivider(i, e)} onKeyDown={(e) => dividerKey(i, e)} />}
          </>
        ))}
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
      {layout.panels.filter((p) => panelAvailable.value[p.id]).sort((a, b) => a.id.localeCompare(b.id)).map((p) => (
        <label><input type="checkbox" checked={p.visible} onChange={(e) => setPanelVisible(p.id, (e.target as HTMLInputElement).checked)} /> {panelTitles[p.id] ?? p.id}</label>
      ))}
      {children}
    </div>
  );
}
