// The document area (the tabs and the notes they show), loaded just after
// the first frame: the editor and the preview bring most of the page's
// script, and the workspace around them should not wait for it.
import { useEffect, useState } from 'preact/hooks';
import type { FunctionComponent } from 'preact';
import { doc, tree } from '../store';
import { errorText } from '../bridge';

let loaded: Promise<FunctionComponent> | null = null;

export function loadDocumentView(): Promise<FunctionComponent> {
  loaded ??= import('../tabs/panes').then((m) => m.Panes);
  loaded.catch(() => { loaded = null; });
  return loaded;
}

export function LazyDocumentView() {
  const [View, setView] = useState<FunctionComponent | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let started = false;
    const start = () => {
      if (started) return;
      started = true;
      loadDocumentView().then((v) => setView(() => v))
        .catch((e) => setError(`The document view could not be loaded: ${errorText(e)}`));
    };
    // Compiling the editor's script holds the page up for a while: a project
    // that is opening draws its file list first, and the script loads in the
    // frame after. A list that is already there, or that never comes (an
    // empty or unreadable folder), does not hold it back for long.
    const afterFrame = () => requestAnimationFrame(() => setTimeout(start, 0));
    if (tree.value.length) { afterFrame(); return; }
    const stop = tree.subscribe((t) => { if (t.length) { stop(); afterFrame(); } });
    const fallback = setTimeout(start, 1500);
    return () => { stop(); clearTimeout(fallback); };
  }, []);
  if (View) return <View />;
  if (error) return <div class="empty-doc"><p class="error-inline" role="alert">{error}</p></div>;
  return <div class="empty-doc">{doc.value ? <p class="muted">Opening…</p> : <p>Choose a file on the left, or create one.</p>}</div>;
}
