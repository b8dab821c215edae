// The start screen: the recent projects (the last one first), the folder
// dialog and a typed path, and a starter project for a first try.
import { useState } from 'preact/hooks';
import { prefs, notify, appVersion } from './store';
import { openProject, pickFolder } from './projects/project_actions';
import { savePrefs } from './preferences';
import { invoke, errorText } from './bridge';

export function StartScreen() {
  const [path, setPath] = useState('');
  const recent = [...(prefs.value?.recent_projects ?? [])];
  const last = prefs.value?.last_project_path;
  recent.sort((a, b) => (a.path === last ? -1 : b.path === last ? 1 : b.last_opened.localeCompare(a.last_opened)));

  async function openTyped(e: Event) {
    e.preventDefault();
    const p = path.trim();
    if (!p) return;
    if (!(await invoke<boolean>('validate_folder_path', { path: p }).catch(() => false))) {
      notify('error', `${p} is not a folder that Velna can open.`);
      return;
    }
    openProject(p);
  }
  async function browse() {
    const picked = await pickFolder();
    if (picked) openProject(picked);
  }
  async function starter() {
    try { openProject(await invoke<string>('create_starter_project')); }
    catch (e) { notify('error', 'The starter project could not be made: ' + errorText(e)); }
  }
  function forget(p: string) {
    savePrefs({ recent_projects: (prefs.value?.recent_projects ?? []).filter((r) => r.path !== p) });
  }
  return (
    <main class="start" aria-label="Start">
      <header class="start-head"><img src="/icon.svg" alt="" class="logo" /><h1>Velna</h1><span class="muted">{appVersion.value}</span></header>
      <div class="start-grid">
        <section>
          <h2>Open a project</h2>
          <p class="muted">A project is a folder of documents. Velna keeps its own files in a hidden folder inside it.</p>
          <button class="primary" onClick={browse}>Choose a folder…</button>
          <form class="path-form" onSubmit={openTyped}>
            <input id="project-path" type="text" value={path} placeholder="/home/you/Documents/Notes" aria-label="Folder path"
              spellcheck={false} onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
            <button type="submit">Open</button>
          </form>
          <button class="ghost" onClick={starter}>Try the starter project</button>
        </section>
        <section>
          <h2>Recent projects</h2>
          {recent.length === 0 && <p class="muted">None yet.</p>}
          <ul class="recent">
            {recent.map((r) => (
              <li>
                <button class="recent-open" title={r.path} onClick={() => openProject(r.path)}>
                  <strong>{r.name}</strong><span class="muted small">{r.path}</span>
                </button>
                <button class="ghost small" aria-label={`Forget ${r.name}`} title="Remove from this list" onClick={() => forget(r.path)}>×</button>
              </li>
            ))}
          </ul>
        </section>
      </div>
    </main>
  );
}

/** The terms, given as sanitized HTML rendered from their Markdown. */
export function TermsScreen({ eula, privacy, onAccept }: { eula: string; privacy: string; onAccept: () => void }) {
  return (
    <main class="terms" aria-label="Terms">
      <h1>Before you start</h1>
      <p>Please read the licence agreement and the privacy policy.</p>
      <div class="terms-text">
        <div class="markdown-body" dangerouslySetInnerHTML={{ __html: eula }} />
        {privacy && <div class="markdown-body" dangerouslySetInnerHTML={{ __html: privacy }} />}
      </div>
      <button class="primary" onClick={onAccept}>I accept</button>
    </main>
  );
}
