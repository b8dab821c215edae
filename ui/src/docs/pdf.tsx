// The PDF viewer, loaded on first use: pdf.js is large, and most sessions
// never open a PDF.
import { useEffect, useState } from 'preact/hooks';
import type { FunctionComponent } from 'preact';
import { errorText } from '../bridge';

let loaded: Promise<FunctionComponent<{ path: string }>> | null = null;

export function PdfView({ path }: { path: string }) {
  const [View, setView] = useState<FunctionComponent<{ path: string }> | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    loaded ??= import('./pdf_pages').then((m) => m.PdfPages);
    loaded.then((v) => setView(() => v)).catch((e) => { loaded = null; setError(`The PDF viewer could not be loaded: ${errorText(e)}`); });
  }, []);
  if (error) return <p class="error-inline" role="alert">{error}</p>;
  return View ? <View path={path} /> : <p class="muted">Loading…</p>;
}
