// Fetching the search-by-meaning model when the user asks for it: what it is
// and where it goes, one button, a progress bar and a cancel. Shown in the
// search panel's "By meaning" part and in Settings while the model is missing.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { invoke, invokeIfPresent, listen, errorText } from '../bridge';

type Progress = { bytes: number; total: number };

/** The download under way in the back end (it goes on when this view closes). */
const progress = signal<Progress | null>(null);
const failure = signal('');
let listening = false;

/** The mirror a user chose in Settings (empty: the model's own repository). */
const mirrorKey = 'velna.modelMirror';
export function modelMirror(): string {
  try { return localStorage.getItem(mirrorKey) ?? ''; } catch { return ''; }
}
export function setModelMirror(url: string) {
  try { if (url) localStorage.setItem(mirrorKey, url); else localStorage.removeItem(mirrorKey); } catch { /* private mode */ }
}

function startListening() {
  if (listening) return;
  listening = true;
  listen('model-download-progress', (p: Progress) => { progress.value = p; });
  // A window opened again while the download runs shows where it is.
  invokeIfPresent<{ downloading: boolean } & Progress>('get_model_download_status').then((s) => {
    if (s?.downloading) progress.value = { bytes: s.bytes, total: s.total };
  }).catch(() => {});
}

function megabytes(n: number): string {
  return (n / 1048576).toFixed(n < 10485760 ? 1 : 0);
}

export function ModelDownload({ onInstalled }: { onInstalled?: () => void }) {
  useEffect(startListening, []);
  async function download() {
    failure.value = '';
    progress.value = { bytes: 0, total: 0 };
    try {
      // A model a packager shipped among the resources is set up without the network.
      const packaged = await invokeIfPresent('ensure_model_available').then(() => true, () => false);
      if (packaged) {
        progress.value = null;
        onInstalled?.();
        await invoke('rebuild_semantic_index');
        return;
      }
      const mirror = modelMirror();
      await invoke('download_model', mirror ? { baseUrl: mirror } : {});
      progress.value = null;
      onInstalled?.();
      await invoke('rebuild_semantic_index');
    } catch (e) {
      progress.value = null;
      failure.value = errorText(e);
    }
  }
  const p = progress.value;
  return (
    <div class="model-download">
      <p class="small">Search by meaning needs a small language model, all-MiniLM-L6-v2 from the sentence-transformers
        project. Velna downloads it once from huggingface.co, checks every file against its published checksum and
        keeps it in ~/.velna/models/all-MiniLM-L6-v2. Your notes stay on this computer.</p>
      {!p && <button class="small" onClick={download}>Download the search model (about 90 MB) from huggingface.co</button>}
      {p && (
        <div class="model-progress" role="status">
          <progress max={p.total || 1} value={p.bytes} aria-label="Model download" />
          <span class="small">{p.total ? `${megabytes(p.bytes)} of ${megabytes(p.total)} MB` : 'Starting…'}</span>
          <button class="small ghost" onClick={() => invoke('cancel_model_download').catch(() => {})}>Cancel</button>
        </div>
      )}
      {failure.value && <p class="error-inline" role="alert">The model was not downloaded: {failure.value}</p>}
    </div>
  );
}
