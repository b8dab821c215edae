// Saving the preferences, and telling apart the back end's answer that the
// model for search by meaning is not installed.
import { invoke, errorText } from './bridge';
import { prefs, notify } from './store';
import type { Preferences } from './types';

/** True for the back end's answer that the sentence-embedding model is not installed. */
export function isModelMissing(e: unknown): boolean {
  return /^Model not available/.test(errorText(e)) || /all-MiniLM-L6-v2/.test(errorText(e));
}

export async function savePrefs(update: Partial<Preferences>) {
  if (prefs.value) prefs.value = { ...prefs.value, ...update };
  try {
    await invoke('save_preferences', { preferences: update });
  } catch (e) {
    notify('error', 'Your settings could not be saved: ' + errorText(e));
  }
}
