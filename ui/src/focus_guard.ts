// Keys never reach what is not shown: an editor left with the focus under a
// review, a diff or the graph (the page hides it rather than unmounting it,
// unsaved text and all) would otherwise take every key typed there. Such a
// key is stopped before any handler sees it, and the focus moves into what
// is shown over it; once that view goes, the editor shown takes it back.
import { useEffect } from 'preact/hooks';
import { openEditorView } from './store';

/** Whether an element is drawn (no hidden ancestor, some box on the page). */
function shown(el: Element): boolean {
  return el.isConnected && el.getClientRects().length > 0;
}

/** The view that took the main area, for the focus to go to. */
function viewOver(): HTMLElement | null {
  return document.querySelector<HTMLElement>('.main-row > .review, .main-row > .main-diff, .main-row > .graph-view');
}

/** The web engine types where the page's selection is while that is in an
 *  editable text, even with the focus elsewhere: a selection left in a
 *  hidden editor is let go, so that no key lands there. */
function dropHiddenSelection() {
  const sel = document.getSelection();
  const at = sel?.anchorNode;
  const el = at ? (at instanceof Element ? at : at.parentElement) : null;
  if (sel && el?.closest('[contenteditable="true"]') && !shown(el)) sel.removeAllRanges();
}

if (typeof window !== 'undefined') {
  window.addEventListener('keydown', (e) => {
    dropHiddenSelection();
    const t = e.target as HTMLElement | null;
    if (!t || t === document.body || !t.closest || !t.closest('.centre') || shown(t)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const over = viewOver();
    if (over) {
      if (over.tabIndex < 0 && !over.hasAttribute('tabindex')) over.tabIndex = -1;
      over.focus({ preventScroll: true });
    } else t.blur();
  }, true);
}

/** For a view that takes the main area (a review, a diff): the focus goes
 *  into it as it opens, so that its keys reach it, and back to the editor
 *  shown as it closes, when nothing else took the focus meanwhile. */
export function useFocusWhileShown(ref: { current: HTMLElement | null }) {
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    // Not from under a dialog the person is in.
    if (!document.querySelector('.modal-backdrop')) {
      el.focus({ preventScroll: true });
      dropHiddenSelection();
    }
    return () => {
      setTimeout(() => {
        const now = document.activeElement;
        if (now && now !== document.body && shown(now)) return;
        openEditorView()?.focus();
      }, 0);
    };
  }, []);
}
