// The page's side of the bridge: calls by command name, events, and the
// commands that the running back end does not have (their panels hide).
import { signal } from '@preact/signals';

type Bridge = {
  invoke(name: string, args?: unknown): Promise<any>;
  listen(event: string, handler: (payload: any) => void): () => void;
};

declare global {
  interface Window { velna?: Bridge; __VELNA_SELF_TEST__?: boolean }
}

/** Commands that answered "Command … not found"; panels built on them hide. */
export const missingCommands = signal<ReadonlySet<string>>(new Set());

const notFound = /^Command (\S+) not found$/;

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function isMissingCommand(e: unknown): boolean {
  return notFound.test(errorText(e));
}

function bridge(): Bridge {
  if (!window.velna) throw 'The window bridge is not available.';
  return window.velna;
}

/** A command that has run longer than `slowAfterMs`, for the progress shown in the status line. */
export type SlowCall = { id: number; name: string; since: number };
export const slowCalls = signal<SlowCall[]>([]);
export const slowAfterMs = 300;
let callSeq = 0;

/** A command's send and answer, kept while a benchmark asks for them
 *  (it sets window.__velnaTrace to an array). */
type TracedCall = { name: string; t0: number; t1?: number };

/** Calls a command; rejects with the back end's error text. */
export async function invoke<T = any>(name: string, args: unknown = {}): Promise<T> {
  const id = ++callSeq;
  const since = Date.now();
  const trace = (window as { __velnaTrace?: TracedCall[] }).__velnaTrace;
  const traced: TracedCall | undefined = trace ? { name, t0: performance.now() } : undefined;
  if (traced) trace!.push(traced);
  const timer = setTimeout(() => { slowCalls.value = [...slowCalls.value, { id, name, since }]; }, slowAfterMs);
  try {
    return await bridge().invoke(name, args);
  } catch (e) {
    const m = notFound.exec(errorText(e));
    if (m && m[1] === name && !missingCommands.value.has(name)) {
      missingCommands.value = new Set([...missingCommands.value, name]);
    }
    throw errorText(e);
  } finally {
    if (traced) traced.t1 = performance.now();
    clearTimeout(timer);
    if (slowCalls.value.some((c) => c.id === id)) slowCalls.value = slowCalls.value.filter((c) => c.id !== id);
  }
}

/** Calls a command whose absence is normal (a later feature); absent gives undefined. */
export async function invokeIfPresent<T = any>(name: string, args: unknown = {}): Promise<T | undefined> {
  if (missingCommands.value.has(name)) return undefined;
  try {
    return await invoke<T>(name, args);
  } catch (e) {
    if (isMissingCommand(e)) return undefined;
    throw e;
  }
}

/** Whether a command exists, asked once with a harmless call. */
export async function probe(name: string, args: unknown = {}): Promise<boolean> {
  if (missingCommands.value.has(name)) return false;
  try {
    await invoke(name, args);
  } catch (e) {
    if (isMissingCommand(e)) return false;
  }
  return true;
}

export function listen(event: string, handler: (payload: any) => void): () => void {
  return bridge().listen(event, handler);
}

/** URL of a project file through the project-file scheme. */
export function projectFileUrl(path: string): string {
  return 'velna-file://localhost/' + encodeURIComponent(path);
}
