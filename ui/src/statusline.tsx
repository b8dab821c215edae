// The status line: project, connector status, text-cache and semantic
// progress as bars with counts, update notice, settings and About.
import { rootPath, connector, textCacheProgress, semanticProgress, updateNotice, doc, dirty, type Progress } from './store';
import { textDialog } from './store';

function Bar({ p }: { p: Progress }) {
  const pct = p.total ? Math.round((100 * p.done) / p.total) : 0;
  return (
    <span class="progress" title={p.current ?? ''}>
      {p.label} <progress max={p.total || 1} value={p.done} aria-label={p.label} /> {p.done}/{p.total} <span class="sr-only">{pct}%</span>
    </span>
  );
}

export function StatusLine({ onSettings, onAbout, onClose }: { onSettings: () => void; onAbout: () => void; onClose: () => void }) {
  const u = updateNotice.value;
  return (
    <footer class="status-line" aria-label="Status">
      <span class="project" title={rootPath.value ?? ''}>{rootPath.value ? rootPath.value.split('/').pop() : ''}</span>
      {doc.value && <span class="muted">{dirty.value ? 'Unsaved changes' : 'Saved'}</span>}
      {textCacheProgress.value && <Bar p={textCacheProgress.value} />}
      {semanticProgress.value && <Bar p={semanticProgress.value} />}
      <span class="spacer" />
      {connector.value && <span class={connector.value.ok ? 'ok' : 'warn'}>{connector.value.text}</span>}
      {u && <button class="link" onClick={() => textDialog(`Velna ${u.version} is available`, u.notes || 'A newer version is available.', true)}>Update {u.version} available</button>}
      {rootPath.value && <button class="link" onClick={onClose}>Close project</button>}
      <button class="link" onClick={onSettings}>Settings</button>
      <button class="link" onClick={onAbout}>About</button>
    </footer>
  );
}
