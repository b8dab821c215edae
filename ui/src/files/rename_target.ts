// What the rename dialog's text means. A name alone renames the item where
// it lies, as in a file manager; only a text with "/" moves it, as a path
// from the project folder ("/" first for the project folder itself). A file
// keeps its extension when the name typed has none of the kinds Velna
// knows, so a note renamed "Plan" stays a note ("Plan.md").
const knownExtension = /\.(md|markdown|txt|text|pdf|docx|png|jpe?g|gif|webp|svg|bmp|csv|json|ya?ml|html?|canvas)$/i;

/** The extension of a file name (".md"), or '' for none or a dot file. */
export function extensionOf(name: string): string {
  const m = /^.+?(\.[^./\s]+)$/.exec(name);
  return m ? m[1] : '';
}

/** Where the item at `oldPath` goes for the text typed; null when nothing usable was typed. */
export function renameTarget(oldPath: string, typed: string, isFolder: boolean): string | null {
  const t = typed.trim();
  if (!t || t === '/') return null;
  const slash = oldPath.lastIndexOf('/');
  const folder = slash < 0 ? '' : oldPath.slice(0, slash);
  let target = t.includes('/') ? t.replace(/^\/+/, '') : (folder ? folder + '/' : '') + t;
  const ext = isFolder ? '' : extensionOf(oldPath.slice(slash + 1));
  const name = target.slice(target.lastIndexOf('/') + 1);
  if (ext && name && !knownExtension.test(name) && !name.toLowerCase().endsWith(ext.toLowerCase())) target += ext;
  return target;
}

/** The part of a name the dialog selects: the name without its extension. */
export function nameSelection(name: string, isFolder: boolean): [number, number] {
  return [0, name.length - (isFolder ? 0 : extensionOf(name).length)];
}
