// The document area (the tabs and the notes they show), loaded just after
// the first frame: the editor and the preview bring most of the page's
// script, and the workspace around them should not wait for it.
import { useEffect, useState } from 'preact/hooks';
import type { FunctionComponent } from 'preact';
import { doc } from '../store';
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
    loadDocumentView().then((v) => setView(() => v))
      .catch((e) => setError(`The document view could not be loaded: ${errorText(e)}`));
  }, []);
  if (View) return <View />;
  if (error) return <div class="empty-doc"><p class="error-inline" role="alert">{error}</p></div>;
  return <div class="empty-doc">{doc.value ? <p class="muted">Opening…</p> : <p>Choose a file on the left, or create one.</p>}</div>;
}
