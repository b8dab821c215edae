// The main area: one side, or two when split, each a strip of tabs over the
// note its selected tab shows. The keys that move between tabs are here. A
// tab is dragged within its strip or onto the other side's; the strip
// scrolls (by the wheel, and to the selected tab) without a scroll bar of
// its own, so every pixel of a tab takes a click.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { doc, dirty } from '../store';
import { DocumentView } from '../docs/document';
import {
  panes, focusedPane, noteAt, noteUnsaved, tabsRevision, focusNoteById, type Pane,
} from './open_notes';
import { activateTab, closeTab, reorderTab, stepTab, splitMain, closeSplit, moveTabToOtherSide, moveFocusedTabToOtherSide } from './tab_actions';
import { Menu } from '../menu';

/** The tab being dragged, read by the strip it is dropped on (either side). */
let dragged: { pane: number; index: number } | null = null;

function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** Ctrl+Tab and Ctrl+PageDown go to the next tab, Ctrl+Shift+Tab and
 *  Ctrl+PageUp to the one before; Ctrl+\ splits the main area or closes the
 *  split. Taken before the editor sees them. */
function useTabKeys() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.ctrlKey || e.altKey || e.metaKey || document.querySelector('.modal-backdrop')) return;
      let step = 0;
      // With Shift the key reads as the left tab of some layouts; its code is Tab.
      if (e.key === 'Tab' || e.code === 'Tab') step = e.shiftKey ? -1 : 1;
      else if (e.key === 'PageDown' && !e.shiftKey) step = 1;
      else if (e.key === 'PageUp' && !e.shiftKey) step = -1;
      if (step) { e.preventDefault(); e.stopPropagation(); stepTab(step); return; }
      // Ctrl+Shift+\: the tab moves to the other side (the key reads "|" with Shift on most layouts).
      if (e.shiftKey && (e.code === 'Backslash' || e.key === '|' || e.key === '\\')) {
        e.preventDefault(); e.stopPropagation();
        moveFocusedTabToOtherSide();
        return;
      }
      if (e.key === '\\' && !e.shiftKey) {
        e.preventDefault(); e.stopPropagation();
        if (panes.value.length > 1) closeSplit(); else splitMain();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
}

function TabStrip({ index, pane, split }: { index: number; pane: Pane; split: boolean }) {
  // The tab being dragged: read by the events of the same drag before any
  // new render, so it is kept outside the render's state too.
  const [dragFrom, setDragFromState] = useState<number | null>(null);
  const setDragFrom = (i: number | null) => { dragged = i === null ? null : { pane: index, index: i }; setDragFromState(i); };
  const [menu, setMenu] = useState<{ tab: number; x: number; y: number } | null>(null);
  const strip = useRef<HTMLDivElement>(null);
  const focused = focusedPane.value === index;
  tabsRevision.value; // marks of notes typed in on the other side
  const label = split ? (index === 0 ? 'Tabs of the left side' : 'Tabs of the right side') : 'Open notes';
  // The selected tab is brought into view whenever it changes or the strip's tabs do.
  const selectedPath = pane.tabs[pane.active];
  useLayoutEffect(() => {
    const el = strip.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]');
    if (!el || !strip.current) return;
    const box = strip.current, left = el.offsetLeft - box.offsetLeft, right = left + el.offsetWidth;
    if (left < box.scrollLeft) box.scrollLeft = left;
    else if (right > box.scrollLeft + box.clientWidth) box.scrollLeft = right - box.clientWidth;
  }, [selectedPath, pane.tabs.length]);
  /** A drop on a tab (`at`) or past the last one: a move within the strip, or from the other side. */
  const drop = (e: DragEvent, at: number) => {
    const from = dragged;
    if (!from) return;
    e.preventDefault();
    e.stopPropagation();
    if (from.pane === index) { if (at < pane.tabs.length) reorderTab(index, from.index, at); }
    else moveTabToOtherSide(from.pane, from.index, at);
    dragged = null;
    setDragFromState(null);
  };
  const menuItems = (i: number) => [
    { label: split ? 'Move to the other side' : 'Move to a new right side', hint: 'Ctrl+Shift+\\', run: () => moveTabToOtherSide(index, i) },
    { label: 'Close', hint: 'Ctrl+W', run: () => closeTab(index, i) },
  ];
  return (
    <div class="tab-bar">
      <div class="tab-strip" role="tablist" aria-label={label} ref={strip}
        onWheel={(e) => {
          // The wheel scrolls the strip sideways: it has no scroll bar to drag.
          if (!e.deltaY || e.deltaX || !strip.current) return;
          strip.current.scrollLeft += e.deltaY;
          e.preventDefault();
        }}
        onDragOver={(e) => { if (dragged) e.preventDefault(); }}
        onDrop={(e) => drop(e, pane.tabs.length)}>
        {pane.tabs.map((path, i) => {
          const r = noteAt(path);
          const selected = i === pane.active;
          const unsaved = !!r && !r.gone && (focused && selected && doc.value?.id === r.doc.id ? dirty.value : noteUnsaved(r));
          const name = baseName(path);
          return (
            <div role="tab" class={`tab${selected ? ' selected' : ''}${r?.gone ? ' gone' : ''}${dragFrom === i ? ' dragging' : ''}`}
              aria-selected={selected ? 'true' : 'false'} tabIndex={selected ? 0 : -1} title={path} data-path={path}
              draggable onDragStart={(e) => { setDragFrom(i); e.dataTransfer?.setData('text/x-velna-tab', `${index}:${i}`); }}
              onDragEnd={() => setDragFrom(null)}
              onDragOver={(e) => { if (dragged) e.preventDefault(); }}
              onDrop={(e) => drop(e, i)}
              onContextMenu={(e) => { e.preventDefault(); setMenu({ tab: i, x: e.clientX, y: e.clientY }); }}
              onClick={() => activateTab(index, i)}
              onAuxClick={(e) => { if (e.button === 1) { e.preventDefault(); closeTab(index, i); } }}
              onKeyDown={(e) => {
                if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
                  e.preventDefault();
                  const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
                  setMenu({ tab: i, x: r.left, y: r.bottom });
                  return;
                }
                if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
                  e.preventDefault();
                  const n = pane.tabs.length, to = (i + (e.key === 'ArrowRight' ? 1 : -1) + n) % n;
                  activateTab(index, to).then(() => {
                    (document.querySelector(`.pane[data-pane="${index}"] [role="tab"][aria-selected="true"]`) as HTMLElement | null)?.focus();
                  });
                }
              }}>
              <span class="tab-name">{name}</span>
              {unsaved && <span class="dirty" title="Unsaved changes" aria-label="Unsaved changes"> ●</span>}
              {r?.gone && <span class="tab-gone"> (deleted)</span>}
              <button class="ghost small tab-close" tabIndex={-1} aria-label={`Close ${name}`} title="Close (Ctrl+W)"
                onClick={(e) => { e.stopPropagation(); closeTab(index, i); }}>×</button>
            </div>
          );
        })}
      </div>
      {menu && pane.tabs[menu.tab] !== undefined && (
        <Menu label={`Actions for the tab ${baseName(pane.tabs[menu.tab])}`} items={menuItems(menu.tab)} at={{ x: menu.x, y: menu.y }}
          onClose={() => setMenu(null)} />
      )}
      {index === panes.value.length - 1 && (
        <button class="ghost small split-button" title={split ? 'Close the split (Ctrl+\\)' : 'Split the main area left and right (Ctrl+\\)'}
          aria-pressed={split} onClick={() => (split ? closeSplit() : splitMain())}>{split ? 'Unsplit' : 'Split'}</button>
      )}
    </div>
  );
}

function PaneView({ index, pane, split }: { index: number; pane: Pane; split: boolean }) {
  const focused = focusedPane.value === index;
  tabsRevision.value; // a note deleted under its tab
  const path = pane.active >= 0 ? pane.tabs[pane.active] : undefined;
  const r = path !== undefined ? noteAt(path) : undefined;
  // A press anywhere in a side moves the focus there.
  const take = () => {
    if (focused) return;
    if (r && !r.gone) focusNoteById(r.doc.id);
    else { focusedPane.value = index; doc.value = null; }
  };
  let body;
  if (r?.gone) {
    body = (
      <div class="empty-doc" role="status">
        <p>{r.doc.path} was deleted.</p>
        <p class="muted">Its last text can be brought back from the Trash or from its history.</p>
      </div>
    );
  } else if (focused) body = <DocumentView split={split} />;
  else if (r) body = <DocumentView note={r.doc} split={split} />;
  else body = <div class="empty-doc"><p>Open a note here: click this side, then a file.</p></div>;
  return (
    <div class={`pane${focused ? ' focused' : ''}`} data-pane={index} onMouseDown={take} onFocusIn={take}>
      {(pane.tabs.length > 0 || split) && <TabStrip index={index} pane={pane} split={split} />}
      {body}
    </div>
  );
}

/** The main area. */
export function Panes() {
  useTabKeys();
  const all = panes.value;
  const split = all.length > 1;
  return (
    <div class={`panes${split ? ' two' : ''}`}>
      {all.map((p, i) => <PaneView index={i} pane={p} split={split} />)}
    </div>
  );
}
