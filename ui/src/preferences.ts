// Saving the preferences, and telling apart the back end's answer that the
// model for search by meaning is not installed.
import { invoke, errorText } from './bridge';
import { prefs, notify } from './store';
import type { Preferences } from './types';

/** True for the back end's answer that the sentence-embedding model is not installed. */
export function isModelMissing(e: unknown): boolean {
  return /^Model not available/.test(errorText(e)) || /all-MiniLM-L6-v2/.test(errorText(e));
}

export async function savePrefs(update: Partial<Preferences>, unseen = false) {
  // `unseen`: what no view shows while it changes (the session kept in the
  // recent list as tabs come and go) is taken into the page's copy in place,
  // so that a tab switched does not draw again every view that reads a
  // preference, the editor's settings and the file tree among them.
  const p = prefs.peek();
  if (p && unseen) Object.assign(p, update);
  else if (p) prefs.value = { ...p, ...update };
  try {
    await invoke('save_preferences', { preferences: update });
  } catch (e) {
    notify('error', 'Your settings could not be saved: ' + errorText(e));
  }
}
