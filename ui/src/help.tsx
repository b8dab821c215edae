// The Help menu of the window: the keyboard-shortcut overview, the
// onboarding documents of the project, and About.
import { appVersion, textDialog, tree, confirmDialog, notify } from './store';
import { invoke, invokeIfPresent, errorText } from './bridge';
import { openDocument } from './docs/opening';
import { findNode, refreshTree } from './files/tree';
import { MenuButton } from './menu';
import { shortcutOverview } from './shortcuts';

export function showShortcuts() {
  return textDialog('Keyboard shortcuts', shortcutOverview(), true);
}

export async function showAbout() {
  const parts = [`# Velna ${appVersion.value}`, 'AI document collaboration.',
    'Help → Keyboard shortcuts (F1) lists every shortcut.'];
  for (const [title, name] of [['Licence', 'get_license_text'], ['Licence agreement', 'get_eula_text'], ['Privacy policy', 'get_privacy_policy_text'], ["What's new", 'get_whats_new']]) {
    const text = await invokeIfPresent<string>(name).catch(() => undefined);
    if (text) parts.push(`---\n\n## ${title}\n\n${text}`);
  }
  await textDialog('About Velna', parts.join('\n\n'), true);
}

/** Opens one of the documents a new project starts with; one the person
 *  deleted is written back first, when they agree. */
async function openGuide(name: string) {
  if (!findNode(tree.value, name)) {
    const ok = await confirmDialog(`${name} is not in this project`,
      'Put the onboarding documents that are missing (Welcome.md, Starter_Document.md, Markdown_Formatting_Basics.md) back into the project folder? Files that are there stay as they are.',
      'Put them back');
    if (!ok) return;
    try {
      await invoke('restore_onboarding_files');
    } catch (e) {
      notify('error', `The onboarding documents could not be written: ${errorText(e)}`);
      return;
    }
    await refreshTree();
  }
  await openDocument(name);
}

export function HelpMenu() {
  return (
    <MenuButton text="Help" label="Help" items={[
      { label: 'Keyboard shortcuts', hint: 'F1', run: () => { showShortcuts(); } },
      { label: 'Welcome', run: () => openGuide('Welcome.md') },
      { label: 'Starter document', run: () => openGuide('Starter_Document.md') },
      { label: 'Markdown basics', run: () => openGuide('Markdown_Formatting_Basics.md') },
      { label: 'About Velna', run: () => { showAbout(); } },
    ]} />
  );
}
