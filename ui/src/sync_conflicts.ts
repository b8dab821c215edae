// The conflict copies a sync client left in the open project: looked for
// when a project opens and every few seconds while it is open (the client
// writes them whenever it syncs), a notice for each new one, and opening one
// as a merge in the review. Nothing is merged until the person accepts it.
import { signal } from '@preact/signals';
import { invoke, invokeIfPresent, listen, errorText } from './bridge';
import { rootPath, notify, reviewing, proposalsRevision } from './store';

export type SyncConflict = { note: string; copy: string; client: string; device?: string; time?: string };

export const syncConflicts = signal<SyncConflict[]>([]);

const clientNames: Record<string, string> = {
  syncthing: 'Syncthing', dropbox: 'Dropbox', nextcloud: 'Nextcloud', owncloud: 'ownCloud', onedrive: 'OneDrive',
  numbered: 'A sync client',
};

export function clientName(c: SyncConflict): string {
  return clientNames[c.client] ?? c.client;
}

/** "from LAPTOP, 2026-12-18 10:10", as far as the copy's name says. */
export function whereFrom(c: SyncConflict): string {
  const parts = [];
  if (c.device) parts.push(`from ${c.device}`);
  if (c.time) parts.push(c.time.replace('T', ' ').slice(0, 16));
  return parts.join(', ');
}

let copies = new Set<string>();
/** Whether the path is a conflict copy waiting for the person's decision. */
export function isConflictCopy(path: string): boolean {
  return copies.has(path);
}

let seenRoot: string | null = null;
let seen = new Set<string>();
let looking = false;

/** Looks again now; a copy not seen before in this project gets a notice. */
export async function refreshSyncConflicts() {
  const root = rootPath.value;
  if (!root || looking) return;
  looking = true;
  try {
    const list = (await invokeIfPresent<SyncConflict[]>('list_sync_conflicts')) ?? [];
    if (rootPath.value !== root) return;
    if (seenRoot !== root) { seenRoot = root; seen = new Set(); }
    syncConflicts.value = list;
    copies = new Set(list.map((c) => c.copy));
    const fresh = list.filter((c) => !seen.has(c.copy));
    for (const c of list) seen.add(c.copy);
    if (fresh.length === 1) {
      const c = fresh[0];
      notify('warning', `${clientName(c)} kept another text of ${c.note} beside it${whereFrom(c) ? ` (${whereFrom(c)})` : ''}.`,
        0, 'sync-conflict', { label: 'Review the merge', run: () => openSyncConflict(c.copy) });
    } else if (fresh.length > 1) {
      notify('warning', `${fresh.length} notes have another machine's text beside them. They are listed in the proposals panel.`,
        0, 'sync-conflict', { label: 'Review the first', run: () => openSyncConflict(fresh[0].copy) });
    }
  } catch {
    // A failed look is tried again at the next one.
  } finally {
    looking = false;
  }
}

/** Opens the merge of the note and its copy in the review. */
export async function openSyncConflict(copy: string) {
  try {
    const p = await invoke<{ id: string }>('open_sync_conflict', { copy });
    proposalsRevision.value++;
    reviewing.value = p.id;
  } catch (e) {
    notify('error', `The merge could not be prepared: ${errorText(e)}`);
  }
}

const lookMs = 5000;

/** Starts looking: at each project opened, every few seconds, and after
 *  each decision on a proposal. Says once when Velna has told the sync
 *  client to leave its data on this machine. */
export function watchSyncConflicts() {
  setInterval(refreshSyncConflicts, lookMs);
  rootPath.subscribe(() => { refreshSyncConflicts(); });
  proposalsRevision.subscribe(() => { refreshSyncConflicts(); });
  listen('sync-exclusion-added', (payload: { client: string; place: string }) => {
    const where = payload.client === 'syncthing' ? `a line in ${payload.place}` : 'its ignore mark on .velna.nosync';
    notify('info', `Velna keeps its own data on this machine: ${clientNames[payload.client] ?? payload.client} now leaves it out (${where}).`, 10000,
      'sync-exclusion');
  });
}
