// The centre of the workspace: the open document in the viewer its kind needs.
import { useEffect, useState } from 'preact/hooks';
import { doc, dirty, prefs, type OpenDoc } from '../store';
import { noteById, noteUnsaved, tabsRevision } from '../tabs/open_notes';
import { invokeIfPresent, projectFileUrl, errorText } from '../bridge';
import { saveDocument } from './closing';
import { openWithDefaultApp, revealInFileManager } from '../files/file_actions';
import { savePrefs } from '../preferences';
import { Editor } from './editor';
import { Preview } from './preview';
import { PdfView } from './pdf';
import { Toolbar } from './toolbar';
import { Icon } from '../icons';

function DocxView({ path }: { path: string }) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    setText(null); setError('');
    invokeIfPresent<{ content: string }>('extract_docx_text', { path })
      .then((r) => r === undefined ? setError('Reading Word documents is not available in this version.') : setText(r.content))
      .catch((e) => setError(`The text of this document could not be read: ${errorText(e)}`));
  }, [path]);
  if (error) return <p class="error-inline" role="alert">{error}</p>;
  if (text === null) return <p class="muted">Reading…</p>;
  return <pre class="plain-text">{text}</pre>;
}

/** The document in the centre: the focused note, or with `note`, the note
 *  the other side of a split shows (source only, as both sides are then). */
export function DocumentView({ note, split = false }: { note?: OpenDoc; split?: boolean }) {
  const d = note ?? doc.value;
  if (!d) {
    return (
      <div class="empty-doc">
        <p>Choose a file on the left, or create one.</p>
        <p class="muted">Ctrl+O opens a note by name · Ctrl+S saves · Ctrl+F finds in the note · Ctrl+Shift+F searches the project</p>
      </div>
    );
  }
  const styled = prefs.value?.show_formatting ?? true;
  const focused = doc.value?.id === d.id;
  tabsRevision.value; // the other side's mark follows its typing
  const record = noteById(d.id);
  const unsaved = focused ? dirty.value : !!record && noteUnsaved(record);
  let body;
  switch (d.kind) {
    case 'markdown':
      body = (
        <div class={styled && !split ? 'split' : 'single'}>
          <Editor key={d.id} isMarkdown note={d} />
          {styled && !split && <Preview key={d.id} path={d.path} />}
        </div>
      );
      break;
    case 'text':
      body = <Editor key={d.id} isMarkdown={false} note={d} />;
      break;
    case 'pdf':
      body = <PdfView path={d.path} />;
      break;
    case 'docx':
      body = <DocxView path={d.path} />;
      break;
    case 'image':
      body = <div class="image-view"><img src={projectFileUrl(d.path)} alt={d.path} /></div>;
      break;
    default:
      body = (
        <div class="empty-doc">
          <p>Velna cannot show this kind of file.</p>
          <button onClick={() => openWithDefaultApp(d.path)}>Open with the default application</button>
        </div>
      );
  }
  const editable = d.kind === 'markdown' || d.kind === 'text';
  return (
    <section class="document" aria-label="Document">
      <header class="doc-header">
        <h2 class="doc-title" title={d.path}>
          {/* When the room is short the folders are cut, never the note's name. */}
          {d.path.includes('/') && <span class="doc-title-folder">{d.path.slice(0, d.path.lastIndexOf('/') + 1)}</span>}
          <span class="doc-title-name">{d.path.slice(d.path.lastIndexOf('/') + 1)}</span>
          {unsaved && <span class="dirty" title="Unsaved changes" aria-label="Unsaved changes"> ●</span>}
        </h2>
        {d.kind === 'markdown' && !split && (
          <button class="ghost" onClick={() => savePrefs({ show_formatting: !styled })} aria-pressed={styled}
            title="Show the rendered document beside the source">{styled ? 'Source only' : 'Show preview'}</button>
        )}
        {editable && <button onClick={() => saveDocument()} disabled={!unsaved} title="Save (Ctrl+S)">Save</button>}
        <button class="ghost icon-button" onClick={() => openWithDefaultApp(d.path)} title="Open with the default application" aria-label="Open with the default application"><Icon name="external" /></button>
        <button class="ghost icon-button" onClick={() => revealInFileManager(d.path)} title="Show in the file manager" aria-label="Show in the file manager"><Icon name="reveal" /></button>
      </header>
      {d.kind === 'markdown' && prefs.value?.show_toolbar && <Toolbar />}
      <div class="doc-body">{body}</div>
    </section>
  );
}
