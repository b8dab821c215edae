// The search panel: project text search with its options, results grouped by
// file with a jump to the line; search by meaning and related files when the
// semantic index is there.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, invokeIfPresent, errorText } from '../bridge';
import { openDocument } from '../docs/opening';
import { isModelMissing } from '../preferences';
import { doc, panelAvailable, semanticProgress, searchFocusRequest, prefs } from '../store';
import type { SearchResponse, SearchResult, SearchMoreResponse } from '../types';
import { TagsPane } from '../panels/tags';
import { ModelDownload } from './model_download';

let searchSeq = 0;

/** The indexing still under way, in words ("120 of 300 files"), or '' when the index is complete. */
function indexingLeft(status: any, progress: { done: number; total: number } | null): string {
  if (progress && progress.done < progress.total) return `${progress.done} of ${progress.total} files`;
  if (status?.status !== 'Indexing') return '';
  return status.progress_total ? `${status.progress_current} of ${status.progress_total} files` : 'not finished';
}

/** The lines of a file the search listed, and how many of its lines matched. */
type FileHits = { file: string; name: boolean; lines: SearchResult[]; count: number; all?: boolean };

/** The reply by file, in the order of its hits: a file's name hit, its
 *  listed lines, and the count of all its matching lines. Results of a
 *  continued search join the files listed before (`before`). */
function byFile(reply: Pick<SearchResponse, 'results' | 'file_match_counts'>, before: FileHits[] = []): FileHits[] {
  const files = new Map<string, FileHits>(before.map((f) => [f.file, { ...f, lines: [...f.lines] }]));
  for (const r of reply.results) {
    let f = files.get(r.file_path);
    if (!f) files.set(r.file_path, f = { file: r.file_path, name: false, lines: [], count: reply.file_match_counts?.[r.file_path] ?? 0 });
    if (r.match_type === 'name') f.name = true;
    else if (!f.lines.some((l) => l.line_number === r.line_number)) f.lines.push(r);
    f.count = Math.max(f.count, reply.file_match_counts?.[r.file_path] ?? 0);
  }
  // A file whose lines were counted after the result limit was reached has no line listed.
  for (const [file, count] of Object.entries(reply.file_match_counts ?? {})) {
    if (!files.has(file)) files.set(file, { file, name: false, lines: [], count });
  }
  for (const f of files.values()) f.count = Math.max(f.count, f.lines.length);
  return [...files.values()];
}

/** The summary line: the matching lines counted in all files (the sum of
 *  the counts shown per file), the files they are in, and the names. A
 *  search stopped at its result limit has not looked at the later files, so
 *  its totals are said to be the least there are. */
function summary(files: FileHits[], truncated: boolean, total: Total | null): string {
  if (truncated && total) return fullSummary(total, files.reduce((n, f) => n + f.lines.length + (f.name ? 1 : 0), 0));
  const lines = files.reduce((n, f) => n + f.count, 0);
  const withLines = files.filter((f) => f.count > 0).length;
  const names = files.filter((f) => f.name).length;
  if (!lines && !names) return 'No matches.';
  const parts = [];
  if (lines) parts.push(`${lines} matching line${lines === 1 ? '' : 's'} in ${withLines} file${withLines === 1 ? '' : 's'}`);
  if (names) parts.push(`${names} file name${names === 1 ? '' : 's'} matching`);
  if (!truncated) return parts.join(', ');
  return `At least ${parts.join(', ')}. The search stopped at 500 results and did not look at the files after them; narrow the search to count them all.`;
}

/** What the continued search counted in the whole project, and where the list goes on from. */
type Total = { lines: number; files: number; names: number; after: { afterPath: string; afterLine: number } | null; more: boolean };

const plural = (n: number, one: string) => `${n.toLocaleString('en-US')} ${one}${n === 1 ? '' : 's'}`;

/** The summary once the whole project is counted: every matching line and
 *  file, and how many results are listed so far. */
function fullSummary(t: Total, listed: number): string {
  const parts = [];
  if (t.lines) parts.push(`${plural(t.lines, 'matching line')} in ${plural(t.files, 'file')}`);
  if (t.names) parts.push(`${plural(t.names, 'file name')} matching`);
  return `${parts.join(', ')}. ${plural(listed, 'result')} listed.`;
}

/** Where a continued search starts: after the last result listed. */
function cursorAfter(results: SearchResult[]): Total['after'] {
  const last = results[results.length - 1];
  return last ? { afterPath: last.file_path, afterLine: last.line_number ?? 0 } : null;
}

function TextSearch({ request }: { request: { text: string; seq: number } | null }) {
  const [query, setQuery] = useState('');
  const [caseSensitive, setCase] = useState(false);
  const [wholeWord, setWhole] = useState(false);
  const [asked, setAsked] = useState<{ query: string; caseSensitive: boolean; wholeWord: boolean } | null>(null);
  const [reply, setReply] = useState<SearchResponse | null>(null);
  const [files, setFiles] = useState<FileHits[]>([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [total, setTotal] = useState<Total | null>(null);
  const [loadingMore, setLoadingMore] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (searchFocusRequest.value) input.current?.focus();
  }, [searchFocusRequest.value]);

  // A search asked for from elsewhere in the panel (a tag clicked).
  useEffect(() => {
    if (request) { setQuery(request.text); setWhole(false); }
  }, [request]);
  const handled = useRef(0);
  useEffect(() => {
    if (request && request.seq !== handled.current && query === request.text) { handled.current = request.seq; run(); }
  }, [request, query]);

  async function run(e?: Event) {
    e?.preventDefault();
    if (!query.trim()) { setReply(null); setFiles([]); setTotal(null); return; }
    const searchId = `s${++searchSeq}`;
    setBusy(true); setError('');
    try {
      const r = await invoke<SearchResponse>('search_project', { query, caseSensitive, wholeWord, searchId });
      if (r.search_id === `s${searchSeq}`) {
        setReply(r); setFiles(byFile(r)); setAsked({ query, caseSensitive, wholeWord }); setTotal(null);
        // Past the limit the first answer has not looked at every file: the
        // whole project is counted beside it, without its lines.
        if (r.truncated) countAll({ query, caseSensitive, wholeWord }, searchId, cursorAfter(r.results));
      }
    } catch (err) {
      setError(`The search failed: ${errorText(err)}`);
    } finally {
      setBusy(false);
    }
  }

  async function countAll(options: { query: string; caseSensitive: boolean; wholeWord: boolean }, searchId: string, after: Total['after']) {
    try {
      // No results asked for: `has_more` says whether any come after the last one listed.
      const c = await invokeIfPresent<SearchMoreResponse>('search_project_more', { ...options, searchId, ...after, countOnly: true });
      if (!c || c.search_id !== `s${searchSeq}`) return;
      setTotal({ lines: c.matching_lines, files: c.matching_files, names: c.name_matches, after, more: c.has_more });
    } catch (err) {
      setError(`The matches could not all be counted: ${errorText(err)}`);
    }
  }

  /** The next results after the last one listed. */
  async function showMore() {
    if (!asked || !total?.after) return;
    const searchId = `s${searchSeq}`;
    setLoadingMore(true);
    try {
      const r = await invoke<SearchMoreResponse>('search_project_more', { ...asked, searchId, ...total.after, limit: moreAtOnce });
      if (r.search_id !== `s${searchSeq}`) return;
      setFiles((now) => byFile(r, now));
      setTotal({ lines: r.matching_lines, files: r.matching_files, names: r.name_matches,
        after: cursorAfter(r.results) ?? total.after, more: r.has_more });
    } catch (err) {
      setError(`More results could not be listed: ${errorText(err)}`);
    } finally {
      setLoadingMore(false);
    }
  }

  /** Every matching line of one file, with the options of the search shown. */
  async function showAll(file: string) {
    if (!asked) return;
    const searchId = `s${searchSeq}`;
    try {
      const r = await invoke<SearchResponse>('search_project_file', { ...asked, filePath: file, searchId });
      if (r.search_id !== `s${searchSeq}`) return;
      setFiles((now) => now.map((f) => (f.file === file
        ? { ...f, lines: r.results, count: r.file_match_counts?.[file] ?? r.results.length, all: !r.truncated } : f)));
    } catch (err) {
      setError(`The lines of ${file} could not be listed: ${errorText(err)}`);
    }
  }

  return (
    <div>
      <form class="search-form" onSubmit={run} role="search">
        <input ref={input} type="search" value={query} placeholder="Search the project" aria-label="Search text"
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        <button type="submit" disabled={busy}>Search</button>
        <label><input type="checkbox" checked={caseSensitive} onChange={(e) => setCase((e.target as HTMLInputElement).checked)} /> Match case</label>
        <label><input type="checkbox" checked={wholeWord} onChange={(e) => setWhole((e.target as HTMLInputElement).checked)} /> Whole word</label>
      </form>
      {error && <p class="error-inline" role="alert">{error}</p>}
      {reply && <p class="muted search-summary" role="status" title={summary(files, reply.truncated, total)}>{summary(files, reply.truncated, total)}</p>}
      <ul class="search-results">
        {files.map((f) => (
          <li key={f.file} data-file={f.file}>
            <div class="result-file" title={f.file}>{f.file} {f.count > 0 && <span class="count">{f.count}</span>}</div>
            <ul>
              {f.name && (
                <li><button class="result-line" onClick={() => openDocument(f.file)}><em>file name matches</em></button></li>
              )}
              {f.lines.map((h) => (
                <li>
                  <button class="result-line" data-line={h.line_number ?? ''} dir="auto"
                    onClick={() => openDocument(h.file_path, h.line_number ?? undefined)}>
                    <span class="line-no">{h.line_number}</span> {h.context_line}
                  </button>
                </li>
              ))}
              {f.lines.length < f.count && (
                <li class="more-lines muted small">
                  {f.all === false
                    ? `The first ${f.lines.length} of ${f.count} lines; find the others in the note (Ctrl+F).`
                    : <>Only the first {f.lines.length} of {f.count} lines are shown. <button class="link" onClick={() => showAll(f.file)}>Show all {f.count}</button></>}
                </li>
              )}
            </ul>
          </li>
        ))}
      </ul>
      {total?.more && (
        <button class="search-more" disabled={loadingMore} onClick={showMore}>{loadingMore ? 'Listing…' : `Show the next ${moreAtOnce}`}</button>
      )}
    </div>
  );
}

/** Results listed at each "Show the next". */
const moreAtOnce = 500;

function SemanticSearch() {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<any[] | null>(null);
  const [related, setRelated] = useState<any[]>([]);
  const [status, setStatus] = useState<any>(null);
  const [error, setError] = useState('');
  const path = doc.value?.path;

  useEffect(() => {
    invokeIfPresent('get_semantic_index_status').then(setStatus).catch(() => {});
  }, [semanticProgress.value?.done, semanticProgress.value?.total]);
  useEffect(() => {
    setRelated([]);
    if (!path) return;
    invokeIfPresent<any[]>('get_related_files', { filePath: path }).then((r) => setRelated(r ?? [])).catch(() => {});
  }, [path, status?.status]);

  async function run(e: Event) {
    e.preventDefault();
    setError('');
    try {
      setResults((await invokeIfPresent<any[]>('semantic_search', { query })) ?? []);
      setStatus(await invokeIfPresent('get_semantic_index_status').catch(() => status));
    } catch (err) {
      setError(isModelMissing(err) ? 'Search by meaning is not set up yet: its language model is not downloaded.'
        : `The search by meaning failed: ${errorText(err)}`);
    }
  }
  const refreshStatus = () => invokeIfPresent('get_semantic_index_status').then(setStatus).catch(() => {});
  const notAvailable = status?.status === 'NotAvailable';
  const partial = indexingLeft(status, semanticProgress.value);
  const failed = status?.status === 'Error' && status.error && !isModelMissing(status.error);
  return (
    <div class="semantic">
      <h3>By meaning</h3>
      {notAvailable && <ModelDownload onInstalled={refreshStatus} />}
      {failed && <p class="muted">Indexing by meaning stopped: {status.error}</p>}
      <form class="search-form" onSubmit={run}>
        <input type="search" value={query} placeholder="Describe what you look for" aria-label="Search by meaning"
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        <button type="submit">Find</button>
      </form>
      {error && <p class="error-inline" role="alert">{error}</p>}
      {results && partial && (
        <p class="warning-inline partial" role="status">Indexing is still running ({partial}): these results cover only the files indexed so far.</p>
      )}
      {results && results.length === 0 && <p class="muted">Nothing similar found{partial ? ' yet' : ''}.</p>}
      <ul class="search-results">
        {(results ?? []).map((r) => (
          <li><button class="result-line" onClick={() => openDocument(r.file_path, r.start_line + 1)}>
            <strong>{r.file_path}</strong>{r.heading ? ` · ${r.heading}` : ''} <span class="count">{Math.round(r.score * 100)}%</span>
            <div class="snippet">{r.snippet}</div>
          </button></li>
        ))}
      </ul>
      {path && related.length > 0 && (
        <>
          <h3>Related to {path}</h3>
          <ul class="search-results related">
            {related.map((r) => <li><button class="result-line" onClick={() => openDocument(r.file_path)}>{r.file_path} <span class="count">{Math.round(r.score * 100)}%</span></button></li>)}
          </ul>
        </>
      )}
    </div>
  );
}

export function SearchPanel() {
  const [request, setRequest] = useState<{ text: string; seq: number } | null>(null);
  return (
    <div class="search-panel">
      <TextSearch request={request} />
      <TagsPane onPick={(text) => setRequest((r) => ({ text, seq: (r?.seq ?? 0) + 1 }))} />
      {panelAvailable.value.semantic && <SemanticSearch />}
    </div>
  );
}
