// Completion of wiki links in the editor: after "[[" the project's note
// names (recently opened ones first), after "[[Note#" that note's headings,
// after "[[#" the headings of the open note. Choosing one writes the closing
// "]]" when it is not there yet.
import type { CompletionContext, CompletionResult, Completion } from '@codemirror/autocomplete';
import type { EditorView } from '@codemirror/view';
import { allFiles, findFiles } from '../notes';
import { rankByName } from '../search/quick_open';
import { recentFiles } from '../nav';
import { headingsOfFile, linkNamesFrom, resolveWikiTarget } from '../links';
import { doc } from '../store';

/** Names offered at once after "[[": the best of a vault of thousands,
 *  chosen from this many fuzzy hits. */
const completionHits = 200;
const rankedHits = 2000;

/** Writes the chosen text, then "]]" unless the link is already closed. */
function applyLink(text: string) {
  return (view: EditorView, _c: Completion, from: number, to: number) => {
    const after = view.state.sliceDoc(to, to + 2);
    const insert = after === ']]' ? text : text + ']]';
    view.dispatch({ changes: { from, to, insert }, selection: { anchor: from + text.length + 2 } });
  };
}

export async function wikiLinkCompletions(ctx: CompletionContext): Promise<CompletionResult | null> {
  const open = ctx.matchBefore(/\[\[[^[\]\n|]*$/);
  if (!open) return null;
  const inner = open.text.slice(2);
  const hash = inner.indexOf('#');
  if (hash < 0) {
    // Matched and ranked as quick open ranks (accents and case folded, the
    // name typed and names that begin with it first), so the editor's own
    // filter, which knows no accents, is left out.
    const source = doc.value?.path ?? '';
    const linkName = linkNamesFrom(source, allFiles.value);
    const hits = rankByName(inner, findFiles(inner, allFiles.value, recentFiles.value, rankedHits), source).slice(0, completionHits);
    const options: Completion[] = hits.map((f) => {
      const label = linkName(f);
      return {
        label,
        detail: label.includes('/') ? undefined : f.folder || undefined,
        type: f.isNote ? 'text' : 'file',
        apply: applyLink(label),
      };
    });
    return { from: open.from + 2, options, filter: false };
  }
  const target = inner.slice(0, hash).trim();
  const path = target ? await resolveWikiTarget(target).catch(() => null) : null;
  if (target && !path) return null;
  const file = path ?? doc.value?.path;
  const headings = file ? await headingsOfFile(file).catch(() => []) : [];
  if (ctx.aborted) return null;
  return {
    from: open.from + 2 + hash + 1,
    options: headings.map((h) => ({ label: h.text, detail: 'H' + h.level, type: 'heading', apply: applyLink(h.text) })),
    validFor: /^[^[\]\n|#]*$/,
  };
}
