// The shown part of a note's preview: the note is cut into runs of blocks,
// and only the runs near the view are in the page (a run far from it stands
// as an empty box of its height), so a 5 MB note costs the page what a short
// one does. Blocks come from the worker; only those whose text changed are
// made again, and elements already shown are used again by key.
import type { ChangeSet } from '@codemirror/state';
import { currentText, afterTypingPause } from '../store';
import type { PreviewReply, PreviewRequest, RenderedBlock } from './preview_protocol';
import { post, hearAnswers, stopHearing, type NoteAnswer } from './preview_link';
import { toFragment } from './safe_html';

type Block = Omit<RenderedBlock, 'html'>;

function blockClass(b: Block): string {
  return b.frontMatter ? 'md-block front-matter' : 'md-block';
}

/** Elements for blocks, with one pass of the sanitizer for all of them (its
 *  set-up costs more than a small block itself); one block at a time when a
 *  block's own HTML breaks out of its wrapper. */
function blockElements(blocks: Block[], htmlOf: Map<string, string>, docPath: string): HTMLElement[] {
  const one = (b: Block) => {
    const el = document.createElement('div');
    el.className = blockClass(b);
    el.append(toFragment(htmlOf.get(b.key) ?? '', docPath));
    return el;
  };
  if (blocks.length > 1) {
    const all = toFragment(blocks.map((b) => `<div class="${blockClass(b)}">${htmlOf.get(b.key) ?? ''}</div>`).join(''), docPath);
    const els = Array.from(all.children) as HTMLElement[];
    if (els.length === blocks.length && els.every((e) => e.tagName === 'DIV' && e.classList.contains('md-block'))) return els;
  }
  return blocks.map(one);
}

/** A run of blocks shown or left out together. */
type Run = { from: number; to: number; chars: number; shown: HTMLElement[] | null; gap: HTMLElement | null };
/** A run holds about this much text, or this many blocks. */
const runChars = 24 * 1024;
const runBlocks = 150;
/** Runs within this many screens of the view are shown; past twice as many, let go. */
const showScreens = 1.5;
/** Height of a run not yet seen, by its characters, until runs seen tell better. */
const defaultPxPerChar = 0.3;

function cutRuns(blocks: Block[]): Run[] {
  const runs: Run[] = [];
  let from = 0, chars = 0;
  for (let i = 0; i < blocks.length; i++) {
    chars += blocks[i].chars + 1;
    if (chars >= runChars || i + 1 - from >= runBlocks || i === blocks.length - 1) {
      runs.push({ from, to: i + 1, chars, shown: null, gap: null });
      from = i + 1; chars = 0;
    }
  }
  return runs;
}

/** Notes longer than this are edited without colouring, and their preview's
 *  layout waits for typing to pause this long. */
export const longNote = 1_000_000;
const longPause = 600;
/** A long note's preview is laid out no sooner than this after it opened. */
const longFirstLayout = 2000;

/** The shown part of one note's preview, and its exchange with the worker. */
export class NoteView {
  blocks: Block[] = [];
  /** The HTML of the blocks the page has had, by key (only keys of `blocks`). */
  htmlOf = new Map<string, string>();
  runs: Run[] = [];
  /** Measured heights of runs seen, by the run's first and last keys and size. */
  heights = new Map<string, number>();
  pxPerChar = defaultPxPerChar;
  observer: IntersectionObserver;
  seq = 0;
  sentText = false;
  pending: ChangeSet | null = null;
  busy = false;
  again = false;
  closed = false;
  releaseTimer = 0;
  /** Runs in view whose HTML is asked for, by their gap; answers by request id. */
  wanted = new Set<HTMLElement>();
  asked = new Set<string>();
  requests = new Map<number, (r: PreviewReply) => void>();
  requestSeq = 0;
  /** A note too long to colour: its layout waits for pauses in typing. */
  long = false;
  cancelIdle: (() => void)[] = [];
  openedAt = Date.now();

  constructor(readonly docId: number, readonly scroller: HTMLElement, readonly host: HTMLElement,
    readonly docPath: () => string, readonly onShown: (els: HTMLElement[]) => void, readonly onBusy: (busy: boolean) => void) {
    this.observer = new IntersectionObserver((entries) => {
      for (const e of entries) {
        const gap = e.target as HTMLElement;
        if (e.isIntersecting) this.want(gap); else this.wanted.delete(gap);
      }
    }, { root: scroller, rootMargin: `${showScreens * 100}% 0px` });
    hearAnswers(docId, (r) => this.answer(r));
  }

  changed(c: ChangeSet) {
    this.pending = this.pending ? this.pending.compose(c) : c;
  }

  /** Asks the worker for the note as it is now; one question at a time. */
  request() {
    if (this.closed) return;
    if (this.busy) { this.again = true; return; }
    this.busy = true; this.again = false;
    this.onBusy(true);
    const m: PreviewRequest = { kind: 'render', docId: this.docId, seq: ++this.seq };
    if (!this.sentText) { m.text = currentText(); this.sentText = true; this.pending = null; this.long = m.text.length > longNote; }
    else if (this.pending) { m.changes = this.pending.toJSON(); this.pending = null; }
    post(m);
  }

  /** Runs `fn` now; for a note too long to colour, once typing has paused:
   *  laying out its blocks takes the page for a moment that keys typed
   *  meanwhile (right after the note opened, say) would wait for. */
  whenIdle(fn: () => void) {
    if (!this.long) { fn(); return; }
    // Not in the first moments after the open either, when a person who
    // opened the note to write in it starts to type.
    const early = this.openedAt + longFirstLayout - Date.now();
    if (early > 0) { window.setTimeout(() => { if (!this.closed) this.whenIdle(fn); }, early); return; }
    this.cancelIdle.push(afterTypingPause(() => { if (!this.closed) fn(); }, longPause));
  }

  answer(r: NoteAnswer) {
    if (this.closed) return;
    if (r.kind === 'html' || r.kind === 'found') {
      this.requests.get(r.id)?.(r);
      this.requests.delete(r.id);
      return;
    }
    this.whenIdle(() => this.settle(r));
  }

  settle(r: Extract<PreviewReply, { kind: 'blocks' | 'error' }>) {
    this.busy = false;
    if (r.kind === 'error') {
      this.sentText = false; // the whole text again next time
      for (const run of this.runs) if (run.gap) this.observer.unobserve(run.gap);
      this.host.textContent = `The preview could not be shown: ${r.error}`;
      this.blocks = []; this.runs = []; this.htmlOf = new Map();
    } else {
      this.apply(r);
    }
    if (this.again) this.request(); else this.onBusy(false);
  }

  ask<K extends 'html' | 'found'>(m: PreviewRequest): Promise<Extract<PreviewReply, { kind: K }>> {
    return new Promise((resolve) => {
      this.requests.set((m as { id: number }).id, resolve as (r: PreviewReply) => void);
      post(m);
    });
  }

  apply(r: Extract<PreviewReply, { kind: 'blocks' }>) {
    const old = this.blocks;
    const tail = old.slice(old.length - r.tail).map((b, i) => ({ ...b, line: r.tailLines[i] }));
    for (const b of r.middle) if (b.html !== undefined) this.htmlOf.set(b.key, b.html);
    const blocks: Block[] = [...old.slice(0, r.head), ...r.middle.map(({ html: _, ...b }) => b), ...tail];
    const htmlOf = new Map<string, string>();
    for (const b of blocks) { const h = this.htmlOf.get(b.key); if (h !== undefined) htmlOf.set(b.key, h); }
    this.blocks = blocks; this.htmlOf = htmlOf;

    // Elements already shown are used again, by key.
    const pool = new Map<string, HTMLElement[]>();
    const wasShown = new Set<number>();
    this.runs.forEach((run, i) => {
      if (!run.shown) return;
      wasShown.add(i);
      run.shown.forEach((el) => {
        const k = el.dataset.key!;
        if (!pool.has(k)) pool.set(k, []);
        pool.get(k)!.push(el);
      });
    });
    for (const run of this.runs) if (run.gap) this.observer.unobserve(run.gap);
    this.wanted.clear();
    this.runs = cutRuns(blocks);
    // A run shown before stays shown when the page has all its blocks (an
    // edit sends the changed ones along), and a short note shows whole at
    // once; any other run waits for the view.
    const made: HTMLElement[] = [];
    const order: HTMLElement[] = [];
    const short = this.runs.length <= 2;
    this.runs.forEach((run, i) => {
      const ready = this.blocks.slice(run.from, run.to).every((b) => pool.has(b.key) || this.htmlOf.has(b.key));
      if ((wasShown.has(i) || short) && ready) {
        run.shown = this.elementsOf(run, pool, made);
        order.push(...run.shown);
      } else {
        run.gap = this.gapOf(run, i);
        order.push(run.gap);
      }
    });
    placeChildren(this.host, order);
    for (const run of this.runs) if (run.gap) this.observer.observe(run.gap);
    this.onShown(made);
  }

  key(run: Run): string {
    return `${this.blocks[run.from].key}|${this.blocks[run.to - 1].key}|${run.to - run.from}`;
  }

  gapOf(run: Run, i: number): HTMLElement {
    const gap = document.createElement('div');
    gap.className = 'md-gap';
    gap.dataset.run = String(i);
    gap.style.height = `${Math.round(this.heights.get(this.key(run)) ?? run.chars * this.pxPerChar)}px`;
    return gap;
  }

  elementsOf(run: Run, pool: Map<string, HTMLElement[]>, made: HTMLElement[]): HTMLElement[] {
    const blocks = this.blocks.slice(run.from, run.to);
    const els: (HTMLElement | null)[] = blocks.map((b) => pool.get(b.key)?.shift() ?? null);
    const todo = blocks.filter((_, i) => !els[i]);
    const fresh = todo.length ? blockElements(todo, this.htmlOf, this.docPath()) : [];
    let f = 0;
    return blocks.map((b, i) => {
      // A block kept from before may start on another line now.
      if (els[i]) { els[i]!.dataset.line = String(b.line); return els[i]!; }
      const el = fresh[f++];
      el.dataset.key = b.key;
      el.dataset.line = String(b.line);
      made.push(el);
      return el;
    });
  }

  /** A run came near the view: shown once the page has its blocks' HTML. */
  want(gap: HTMLElement) {
    this.wanted.add(gap);
    const run = this.runs[Number(gap.dataset.run)];
    if (!run || run.gap !== gap) return;
    const missing = this.blocks.slice(run.from, run.to).map((b) => b.key).filter((k) => !this.htmlOf.has(k) && !this.asked.has(k));
    if (!missing.length) { this.showWanted(); return; }
    for (const k of missing) this.asked.add(k);
    this.ask<'html'>({ kind: 'html', docId: this.docId, id: ++this.requestSeq, keys: missing }).then((r) => {
      for (const k of missing) this.asked.delete(k);
      const keys = new Set(this.blocks.map((b) => b.key));
      for (const [k, html] of r.html) if (keys.has(k)) this.htmlOf.set(k, html);
      this.whenIdle(() => this.showWanted());
    });
  }

  /** Shows every wanted run whose HTML is all here. */
  showWanted() {
    this.runs.forEach((run, i) => {
      if (run.gap && this.wanted.has(run.gap) && this.blocks.slice(run.from, run.to).every((b) => this.htmlOf.has(b.key))) this.showRun(i);
    });
  }

  /** Shows a run, keeping what is on screen still. */
  showRun(i: number) {
    const run = this.runs[i];
    if (!run?.gap || this.closed) return;
    const gap = run.gap;
    const above = gap.getBoundingClientRect().bottom <= this.scroller.getBoundingClientRect().top;
    const before = gap.offsetHeight;
    this.observer.unobserve(gap);
    this.wanted.delete(gap);
    const made: HTMLElement[] = [];
    run.shown = this.elementsOf(run, new Map(), made);
    run.gap = null;
    gap.replaceWith(...run.shown);
    const height = runHeight(run.shown);
    this.heights.set(this.key(run), height);
    this.pxPerChar = (this.pxPerChar * 3 + height / Math.max(1, run.chars)) / 4;
    if (above) this.scroller.scrollTop += height - before;
    this.onShown(made);
    this.scheduleRelease();
  }

  /** After scrolling settles, runs far from the view become boxes again,
   *  and their HTML is let go (asked for again when they come back). */
  scheduleRelease() {
    clearTimeout(this.releaseTimer);
    this.releaseTimer = window.setTimeout(() => this.release(), 400);
  }

  release() {
    if (this.closed) return;
    const view = this.scroller.getBoundingClientRect();
    const reach = view.height * showScreens * 2;
    this.runs.forEach((run, i) => {
      if (!run.shown?.length) return;
      const top = run.shown[0].getBoundingClientRect().top;
      const bottom = run.shown[run.shown.length - 1].getBoundingClientRect().bottom;
      if (bottom > view.top - reach && top < view.bottom + reach) return;
      if (run.shown.some((el) => el.contains(document.activeElement))) return;
      const height = bottom - top;
      this.heights.set(this.key(run), height);
      const gap = this.gapOf(run, i);
      gap.style.height = `${Math.round(height)}px`;
      run.shown[0].before(gap);
      for (const el of run.shown) el.remove();
      for (const b of this.blocks.slice(run.from, run.to)) this.htmlOf.delete(b.key);
      run.shown = null;
      run.gap = gap;
      this.observer.observe(gap);
    });
  }

  /** The lines (0-based, end excluded) of the text a shown block was drawn
   *  from, as the worker last answered. */
  linesOf(el: HTMLElement): { start: number; end: number } | null {
    const i = this.blocks.findIndex((b) => b.key === el.dataset.key && String(b.line) === el.dataset.line);
    if (i < 0) return null;
    return { start: this.blocks[i].line, end: this.blocks[i + 1]?.line ?? Number.MAX_SAFE_INTEGER };
  }

  /** Where a fractional 0-based line is, in pixels from the top of the
   *  preview's content: in its block, as far through it as the line is
   *  through the block's lines; in a run not drawn, as far through its box. */
  placeOfLine(line: number): number | null {
    const blocks = this.blocks;
    if (!blocks.length) return null;
    let lo = 0, hi = blocks.length - 1;
    while (lo < hi) { const mid = (lo + hi + 1) >> 1; if (blocks[mid].line <= line) lo = mid; else hi = mid - 1; }
    const b = blocks[lo];
    const next = blocks[lo + 1]?.line ?? b.line + 1;
    const within = Math.min(1, Math.max(0, (line - b.line) / Math.max(1, next - b.line)));
    const run = this.runs.find((r) => lo >= r.from && lo < r.to);
    const base = this.scroller.getBoundingClientRect().top - this.scroller.scrollTop;
    if (run?.shown) {
      const r = run.shown[lo - run.from].getBoundingClientRect();
      return r.top - base + r.height * within;
    }
    if (run?.gap) {
      const r = run.gap.getBoundingClientRect();
      return r.top - base + r.height * ((lo - run.from + within) / (run.to - run.from));
    }
    return null;
  }

  /** Brings the heading with this slug into view, showing its run first;
   *  false when the note has no such heading. */
  async showHeading(slug: string): Promise<boolean> {
    const find = () => Array.from(this.host.querySelectorAll<HTMLElement>('h1, h2, h3, h4, h5, h6')).find((h) => h.id === slug);
    let el = find();
    if (!el) {
      const r = await this.ask<'found'>({ kind: 'find', docId: this.docId, id: ++this.requestSeq, slug });
      const at = r.key === null ? -1 : this.blocks.findIndex((b) => b.key === r.key);
      const i = this.runs.findIndex((run) => at >= run.from && at < run.to);
      const run = this.runs[i];
      if (!run || this.closed) return false;
      if (run.gap) {
        const missing = this.blocks.slice(run.from, run.to).map((b) => b.key).filter((k) => !this.htmlOf.has(k));
        if (missing.length) {
          const got = await this.ask<'html'>({ kind: 'html', docId: this.docId, id: ++this.requestSeq, keys: missing });
          for (const [k, html] of got.html) this.htmlOf.set(k, html);
        }
        if (this.runs[i] === run) this.showRun(i);
      }
      el = find();
    }
    if (!el) return false;
    el.scrollIntoView({ block: 'start' });
    return true;
  }

  close() {
    this.closed = true;
    for (const cancel of this.cancelIdle) cancel();
    clearTimeout(this.releaseTimer);
    this.observer.disconnect();
    stopHearing(this.docId);
    this.blocks = []; this.runs = []; this.htmlOf = new Map(); this.pending = null; this.wanted.clear(); this.requests.clear();
  }
}

function runHeight(els: HTMLElement[]): number {
  if (!els.length) return 0;
  return els[els.length - 1].getBoundingClientRect().bottom - els[0].getBoundingClientRect().top;
}

/** Puts the children in order; elements already in place are not touched,
 *  and a run of them at the end goes in as one. */
function placeChildren(host: HTMLElement, order: HTMLElement[]) {
  let i = 0;
  for (; i < order.length && i < host.children.length; i++) {
    if (host.children[i] !== order[i]) host.insertBefore(order[i], host.children[i]);
  }
  if (i < order.length) {
    const tail = document.createDocumentFragment();
    tail.append(...order.slice(i));
    host.append(tail);
  }
  while (host.children.length > order.length) host.lastElementChild!.remove();
}
