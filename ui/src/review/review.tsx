// The review of one proposal in the main area: what it is, who made it,
// whether its files changed since, and a full-width diff per file; accept
// and reject with progress while the work runs.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke, errorText } from '../bridge';
import { reviewing, proposalsRevision, prefs } from '../store';
import { savePrefs } from '../preferences';
import { when, authorOf, staleFiles, staleText, acceptProposal, rejectProposal, countsByKind, decidedText } from './proposal_actions';
import { ReviewFile } from './review_file';
import { acceptChanges, rejectChanges, perFileAvailable } from './proposal_changes';
import { useSignal } from '@preact/signals';
import { useFollowDisk } from './review_follow';
import { ReviewFileList, type LineCounts } from './review_list';
import { changedSinceReview, type Seen } from './review_seen';
import type { Proposal } from '../types';
import { useFocusWhileShown } from '../focus_guard';

/** Files drawn with the list before the rest. */
const firstDrawn = 24;

export function ProposalReview({ id }: { id: string }) {
  const [p, setP] = useState<Proposal | null>(null);
  const [stale, setStale] = useState<string[]>([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState<'accept' | 'reject' | 'file' | null>(null);
  const [perFile, setPerFile] = useState(false);
  const body = useRef<HTMLDivElement>(null);
  const section = useRef<HTMLElement>(null);
  useFocusWhileShown(section);
  useEffect(() => { perFileAvailable().then(setPerFile); }, []);
  // What the review shows of each file, and a count per file that makes it
  // read the file again.
  const seen = useRef(new Map<number, Seen>()).current;
  const [revisions, setRevisions] = useState<Record<number, number>>({});
  const [notices, setNotices] = useState<string[]>([]);
  function readAgain(indices: number[], why: (path: string) => string) {
    if (!p || !indices.length) return;
    setRevisions((r) => ({ ...r, ...Object.fromEntries(indices.map((i) => [i, (r[i] ?? 0) + 1])) }));
    setNotices((n) => [...new Set([...n, ...indices.map((i) => why(p.changes[i].file_path))])]);
  }
  useFollowDisk(p, seen, busy !== null, (i) => readAgain([i], (path) => `${path} changed on disk: the review shows its new text.`));
  const onSeen = useCallback((i: number, s: Seen | null) => { if (s) seen.set(i, s); else seen.delete(i); }, [seen]);
  // The file list's figures and marks.
  const counts = useSignal<Record<number, LineCounts>>({});
  const [viewed, setViewed] = useState(new Set<number>());
  const onCounts = useCallback((i: number, n: LineCounts) => { counts.value = { ...counts.value, [i]: n }; }, [counts]);
  function markViewed(i: number, on: boolean) {
    setViewed((v) => { const next = new Set(v); if (on) next.add(i); else next.delete(i); return next; });
  }
  // A large proposal draws its list and first files at once, the rest a
  // frame later, so the list is there to use while the others come in.
  const [drawn, setDrawn] = useState(firstDrawn);
  useEffect(() => {
    setDrawn(firstDrawn);
    const frame = requestAnimationFrame(() => setTimeout(() => setDrawn(Infinity), 0));
    return () => cancelAnimationFrame(frame);
  }, [p?.id]);
  /** Brings file i of the review to the top and gives it the focus. */
  function jump(i: number) {
    const bring = () => {
      const target = body.current?.querySelector<HTMLElement>(`.review-file[data-index="${i}"]`);
      if (!target) return false;
      target.scrollIntoView({ block: 'start' });
      target.focus({ preventScroll: true });
      return true;
    };
    if (!bring()) { setDrawn(Infinity); requestAnimationFrame(() => { bring(); }); }
  }
  // The text the person settled on for a file, where it is not the proposed one.
  const texts = useRef(new Map<number, string>()).current;
  const onSettled = useCallback((i: number, t: string | undefined) => { if (t === undefined) texts.delete(i); else texts.set(i, t); }, [texts]);
  /** A refusal because a file changed since it was shown: that file is read
   *  again and its new diff shown. */
  function afterFailure(failure: string) {
    if (!p) return;
    const changed = changedSinceReview(failure, p);
    readAgain(changed, (path) => `${path} changed since you reviewed it: the review shows its new text. Look again before you accept.`);
    setError(failure);
  }

  useEffect(() => {
    let live = true;
    setError('');
    invoke<Proposal | null>('get_proposal', { id }).then(async (found) => {
      if (!live) return;
      if (!found || found.status !== 'pending') { reviewing.value = null; return; }
      setP(found);
      setNotices([]);
      setStale(await staleFiles(found));
    }).catch((e) => setError(`The proposal could not be read: ${errorText(e)}`));
    return () => { live = false; };
  }, [id, proposalsRevision.value]);

  /** Waits (a few seconds at most) until the review shows every file named:
   *  an accept sends what it showed of each. */
  async function whenShown(indices: number[]) {
    for (let k = 0; k < 200 && indices.some((i) => !seen.has(i)); k++) await new Promise((r) => setTimeout(r, 50));
  }
  async function run(kind: 'accept' | 'reject') {
    if (!p) return;
    setBusy(kind); setError('');
    if (kind === 'accept') { setDrawn(Infinity); await whenShown(p.changes.flatMap((c, i) => c.resolution ? [] : [i])); }
    const failure = await (kind === 'accept' ? acceptProposal(p, { seen, settled: { texts } }) : rejectProposal(p));
    setBusy(null);
    if (failure) afterFailure(failure);
  }
  async function resolveOne(index: number, kind: 'accept' | 'reject' | 'recreate') {
    if (!p) return;
    setBusy('file'); setError('');
    if (kind !== 'reject') await whenShown([index]);
    const failure = await (kind === 'reject' ? rejectChanges(p, [index])
      : acceptChanges(p, [index], { seen, settled: { texts, recreate: kind === 'recreate' ? new Set([index]) : undefined } }));
    setBusy(null);
    if (failure === 'missing') setPerFile(false);
    else if (failure) afterFailure(failure);
  }
  /** Brings the next (or previous) file of the review to the top and gives it the focus. */
  function step(by: 1 | -1) {
    const box = body.current;
    if (!box) return;
    const top = box.getBoundingClientRect().top;
    const files = [...box.querySelectorAll<HTMLElement>('.review-file')];
    const offset = (f: HTMLElement) => f.getBoundingClientRect().top - top;
    // From the file that has the focus, else from the one at the top of the view.
    const focused = files.indexOf((document.activeElement as HTMLElement | null)?.closest('.review-file') as HTMLElement);
    const atTop = files.findIndex((f) => offset(f) + f.offsetHeight > 24);
    const from = focused >= 0 ? focused : atTop;
    const target = from < 0 ? undefined : files[from + by];
    if (!target) return;
    target.scrollIntoView({ block: 'start' });
    target.focus({ preventScroll: true });
  }
  function onKey(e: KeyboardEvent) {
    const t = e.target as HTMLElement;
    if (e.ctrlKey || e.altKey || e.metaKey || t.closest('input, textarea, [contenteditable=true]')) return;
    if (e.key === 'n' || e.key === 'j') { e.preventDefault(); step(1); }
    else if (e.key === 'p' || e.key === 'k') { e.preventDefault(); step(-1); }
  }
  const split = prefs.value?.default_diff_view_mode === 'split';
  // Once some files are decided, the whole-proposal buttons decide the rest.
  const rest = !!p?.changes.some((c) => c.resolution);
  return (
    <section class="review" aria-label="Proposal review" onKeyDown={onKey} ref={section} tabIndex={-1}>
      <header class="review-header">
        <div class="review-title">
          <h2>{p?.description || 'Proposed change'}</h2>
          {p && <div class="muted small">From {authorOf(p)} · {when(p.timestamp)} · <span class="counts">{countsByKind(p.changes)}</span>
            {decidedText(p) && <> · <span class="decided">{decidedText(p)}</span></>}</div>}
        </div>
        <button class="ghost" onClick={() => step(-1)} title="Previous file (P)" aria-label="Previous change">↑</button>
        <button class="ghost" onClick={() => step(1)} title="Next file (N)" aria-label="Next change">↓</button>
        <button class="ghost" onClick={() => savePrefs({ default_diff_view_mode: split ? 'inline' : 'split' })}
          title="Show the changes side by side or in one column">{split ? 'One column' : 'Side by side'}</button>
        <button class="primary" disabled={!p || busy !== null} onClick={() => run('accept')}>{rest ? 'Accept the rest' : 'Accept'}</button>
        <button disabled={!p || busy !== null} onClick={() => run('reject')}>{rest ? 'Reject the rest' : 'Reject'}</button>
        <button class="ghost" onClick={() => { reviewing.value = null; }} title="Back to the document">Close</button>
      </header>
      {busy === 'accept' && (
        <div class="review-progress" role="status">
          <progress aria-label="Applying the proposal" /> Applying {p ? countsByKind(p.changes) : ''}…
        </div>
      )}
      {error && <p class="error-inline" role="alert">{error}</p>}
      {p && stale.length > 0 && <p class="warning-inline" role="alert">{staleText(p, stale)}</p>}
      {notices.length > 0 && <div class="review-notices" role="status">
        {notices.map((n) => <p class="warning-inline disk-notice">{n}</p>)}
      </div>}
      {p && p.changes.length > 1 && <ReviewFileList p={p} counts={counts} viewed={viewed} onViewed={markViewed} onJump={jump} />}
      <div class="review-body" ref={body}>
        {!p && !error && <p class="muted">Reading the proposal…</p>}
        {p?.changes.slice(0, drawn).map((c, i) => <ReviewFile change={c} index={i} revision={revisions[i] ?? 0} proposalText={p.description}
          perFile={perFile && p.changes.length > 1} busy={busy !== null} onSeen={onSeen} onSettled={onSettled} onCounts={onCounts}
          onAccept={() => resolveOne(i, 'accept')} onReject={() => resolveOne(i, 'reject')} onRecreate={() => resolveOne(i, 'recreate')} />)}
      </div>
    </section>
  );
}
