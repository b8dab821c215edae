// The page: the terms on a first start, then the start screen or the
// workspace, with notices, dialogs, settings, the Help menu and the
// workspace's keyboard shortcuts around them.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { openEditorView, prefs, rootPath, notices, dismissNotice, notify, maxNotices, reviewing, quickOpenShown, mainDiff } from './store';
import { invoke, invokeIfPresent, errorText, listen } from './bridge';
import { closeProject, renameProjectFolder } from './projects/project_actions';
import { savePrefs } from './preferences';
import { saveDocument } from './docs/closing';
import { goBack, goForward } from './docs/opening';
import { HelpMenu, showAbout, showShortcuts } from './help';
import { newFileDialog } from './panels/files';
import { canGoBack, canGoForward } from './nav';
import { closeFocusedTab } from './tabs/tab_actions';
import './tabs/session';
import { graphShown } from './graph/graph_data';
import { LazyGraphView } from './graph/lazy_graph';
import { QuickOpen } from './search/quick_open';
import { ProposalReview } from './review/review';
import { PastProposalView, pastShown } from './review/past_review';
import { MainDiffView } from './history/main_diff';
import { loadBasics, pendingTerms, acceptTerms, startSession } from './startup';
import { StartScreen, TermsScreen } from './start';
import { SidePane, PanelMenu } from './layout';
import { LazyDocumentView } from './docs/lazy_document';
import { StatusLine } from './statusline';
import { DialogHost } from './dialogs';
import { Settings } from './settings';
import { Walkthrough, OnboardingBanner } from './onboarding';
import { promptDialog, searchFocusRequest, projectSettled, settingsShown } from './store';
import { Icon } from './icons';

function dialogOpen(): boolean {
  return !!document.querySelector('.modal-backdrop');
}
/** Alt+arrows in a text field move by words there, not through the history. */
function inTextField(e: KeyboardEvent): boolean {
  return (e.target as HTMLElement)?.matches?.('input, textarea, [contenteditable="true"]') ?? false;
}

// Asked for as the script runs, so the replies are on their way while the
// first frame is painted.
const basicsLoaded = loadBasics();
basicsLoaded.catch(() => {});

function useTheme() {
  const theme = prefs.value?.theme ?? 'auto';
  const [dark, setDark] = useState(() => window.matchMedia('(prefers-color-scheme: dark)').matches);
  useEffect(() => {
    const mq = window.matchMedia('(prefers-color-scheme: dark)');
    const on = () => setDark(mq.matches);
    mq.addEventListener('change', on);
    return () => mq.removeEventListener('change', on);
  }, []);
  const resolved = theme === 'auto' ? (dark ? 'dark' : 'light') : theme;
  useEffect(() => { document.documentElement.dataset.theme = resolved; }, [resolved]);
}

function Notices() {
  const all = notices.value;
  const hidden = all.length - maxNotices;
  // Escape dismisses the notices shown, unless something else used the key
  // (the editor's find, a menu) or a dialog is open.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || dialogOpen() || !notices.value.length) return;
      notices.value = [];
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="notices" aria-live="polite">
      {hidden > 0 && (
        <div class="notice info folded">
          <span>{hidden} earlier notice(s)</span>
          <button class="ghost small" onClick={() => { notices.value = []; }}>Dismiss all</button>
        </div>
      )}
      {all.slice(Math.max(0, hidden)).map((n) => (
        <div class={`notice ${n.kind}`} role={n.kind === 'error' ? 'alert' : 'status'}>
          <span>{n.text}</span>
          {n.action && <button class="small notice-action" onClick={() => { dismissNotice(n.id); n.action!.run(); }}>{n.action.label}</button>}
          <button class="ghost small" aria-label="Dismiss" onClick={() => dismissNotice(n.id)}>×</button>
        </div>
      ))}
    </div>
  );
}

function ExtensionBanner() {
  const [available, setAvailable] = useState<boolean | null>(null);
  // Offered only when no connector runs and this build carries the extension file.
  useEffect(() => {
    (async () => {
      const status = await invokeIfPresent('get_mcp_status').catch(() => undefined);
      const file = await invokeIfPresent<boolean>('has_extension_file').catch(() => undefined);
      setAvailable(status === null && file === true);
    })();
  }, []);
  // The decision stays readable on the page, offered or not.
  if (!available || prefs.value?.claude_integration_dismissed) return <span hidden data-connector-offer={available === null ? 'pending' : 'no'} />;
  const run = (name: string) => invoke(name).catch((e) => notify('error', `That did not work: ${errorText(e)}`));
  return (
    <div class="banner" role="region" aria-label="Assistant connector" data-connector-offer="yes">
      <span>Connect the desktop assistant to Velna to get its edits as proposals here.</span>
      <button class="small" onClick={() => run('install_extension')}>Install the connector</button>
      <button class="ghost small" onClick={() => run('reveal_extension')}>Show the file</button>
      <button class="ghost small" aria-label="Dismiss" onClick={() => savePrefs({ claude_integration_dismissed: true })}>×</button>
    </div>
  );
}

function Workspace() {
  const [panelsOpen, setPanelsOpen] = useState(false);
  // Settings goes with the workspace (a project closed under it).
  useEffect(() => () => { settingsShown.value = false; }, []);
  const panelsAnchor = useRef<HTMLSpanElement>(null);
  // The panel menu closes like any menu: a click elsewhere or Escape. Its
  // listeners are attached as the menu is put in the page, before it is
  // painted: an Escape pressed the moment it shows is not lost.
  useLayoutEffect(() => {
    if (!panelsOpen) return;
    const outside = (e: MouseEvent) => { if (!panelsAnchor.current?.contains(e.target as Node)) setPanelsOpen(false); };
    const escape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      // The key closed the menu and nothing more (not the graph under it).
      e.preventDefault();
      setPanelsOpen(false);
      panelsAnchor.current?.querySelector('button')?.focus();
    };
    document.addEventListener('mousedown', outside);
    document.addEventListener('keydown', escape);
    return () => { document.removeEventListener('mousedown', outside); document.removeEventListener('keydown', escape); };
  }, [panelsOpen]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return; // the editor used the key
      const key = e.key.toLowerCase();
      const mod = (e.ctrlKey || e.metaKey) && !e.altKey;
      if ((e.key === 'F1' && !mod) || (mod && e.key === '/')) {
        e.preventDefault();
        if (!dialogOpen()) showShortcuts();
        return;
      }
      if (mod && e.shiftKey && key === 'e') { e.preventDefault(); if (!dialogOpen()) graphShown.value = !graphShown.value; return; }
      if (mod && !e.shiftKey && key === 'n') { e.preventDefault(); if (!dialogOpen()) newFileDialog(); return; }
      if (mod && !e.shiftKey && key === 'w') { e.preventDefault(); if (!dialogOpen()) closeFocusedTab(); return; }
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && (key === 'o' || key === 'p')) { e.preventDefault(); quickOpenShown.value = true; }
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && key === 'f') {
        // Find in the open note, wherever the focus is.
        const editor = openEditorView();
        if (editor && !dialogOpen()) {
          e.preventDefault();
          editor.focus();
          // Loaded already with the editor; the page's first script stays small.
          import('@codemirror/search').then((m) => m.openSearchPanel(editor));
        }
      }
      if (e.altKey && !e.ctrlKey && e.key === 'ArrowLeft' && !inTextField(e)) { e.preventDefault(); goBack(); }
      if (e.altKey && !e.ctrlKey && e.key === 'ArrowRight' && !inTextField(e)) { e.preventDefault(); goForward(); }
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') { e.preventDefault(); saveDocument(); }
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        const layout = prefs.value!.panel_layout;
        if (!layout.panels.find((p) => p.id === 'search')?.visible) {
          savePrefs({ panel_layout: { ...layout, panels: layout.panels.map((p) => p.id === 'search' ? { ...p, visible: true } : p) } });
        }
        searchFocusRequest.value++;
      }
    };
    // The mouse's back and forward buttons: the window passes them on as an event.
    const unlisten = listen('mouse-navigation', (where) => { if (where === 'back') goBack(); else if (where === 'forward') goForward(); });
    window.addEventListener('keydown', onKey);
    return () => { window.removeEventListener('keydown', onKey); unlisten(); };
  }, []);
  const name = rootPath.value?.split('/').pop() ?? '';
  useEffect(() => {
    invoke('plugin:window|set_title', { value: name ? `${name} — Velna` : 'Velna' }).catch(() => {});
    return () => { invoke('plugin:window|set_title', { value: 'Velna' }).catch(() => {}); };
  }, [name]);
  return (
    <div class="workspace" data-settled={projectSettled.value ? 'true' : 'false'}>
      <header class="topbar">
        <img src="/icon.svg" alt="" class="logo small" />
        <button class="ghost icon-button" disabled={!canGoBack.value} onClick={() => goBack()} title="Back (Alt+Left)" aria-label="Back"><Icon name="back" /></button>
        <button class="ghost icon-button" disabled={!canGoForward.value} onClick={() => goForward()} title="Forward (Alt+Right)" aria-label="Forward"><Icon name="forward" /></button>
        <button class="ghost project-name" title={`${rootPath.value} (rename the folder)`} onClick={async () => {
          const n = await promptDialog('Rename the project folder', 'New folder name', name, 'Rename');
          if (n && n.trim() && n.trim() !== name) renameProjectFolder(n.trim());
        }}>{name}</button>
        <span class="spacer" />
        <button class="ghost quick-open-button" onClick={() => { quickOpenShown.value = true; }} title="Open a note by name (Ctrl+O)">Open note…</button>
        <span class="panel-menu-anchor" ref={panelsAnchor}>
          <button class="ghost" aria-expanded={panelsOpen} onClick={() => setPanelsOpen(!panelsOpen)}>Panels</button>
          {panelsOpen && <PanelMenu><label><input type="checkbox" checked={graphShown.value}
            onChange={(e) => { graphShown.value = (e.target as HTMLInputElement).checked; }} /> Graph</label></PanelMenu>}
        </span>
        <HelpMenu />
      </header>
      <ExtensionBanner />
      <OnboardingBanner />
      <Walkthrough />
      <div class="main-row">
        <SidePane side="left" />
        {/* The document stays on the page under a review, unsaved edits and all. */}
        <div class={`centre${reviewing.value || mainDiff.value || graphShown.value || pastShown.value ? ' hidden' : ''}`}><LazyDocumentView /></div>
        {!reviewing.value && !mainDiff.value && !pastShown.value && graphShown.value && <LazyGraphView />}
        {reviewing.value && <ProposalReview id={reviewing.value} />}
        {!reviewing.value && pastShown.value && <PastProposalView id={pastShown.value} />}
        {!reviewing.value && !pastShown.value && mainDiff.value && <MainDiffView diff={mainDiff.value} />}
        <SidePane side="right" />
      </div>
      <StatusLine onSettings={() => { settingsShown.value = true; }} onAbout={showAbout} onClose={closeProject} />
      {settingsShown.value && <Settings onClose={() => { settingsShown.value = false; }} />}
      {quickOpenShown.value && <QuickOpen />}
    </div>
  );
}

export function App() {
  const [phase, setPhase] = useState<'loading' | 'terms' | 'ready' | 'failed'>('loading');
  const [terms, setTerms] = useState<{ eula: string; privacy: string } | null>(null);
  const [failure, setFailure] = useState('');
  useTheme();

  useEffect(() => {
    (async () => {
      try {
        await basicsLoaded;
      } catch (e) {
        setFailure(errorText(e)); setPhase('failed'); return;
      }
      const t = await pendingTerms();
      if (t) { setTerms(t); setPhase('terms'); return; }
      setPhase('ready');
      startSession();
    })();
  }, []);

  let body;
  if (phase === 'loading') body = <p class="muted pad">Starting…</p>;
  else if (phase === 'failed') body = <p class="error-inline pad" role="alert">Velna could not read your settings: {failure}</p>;
  else if (phase === 'terms') body = <TermsScreen eula={terms!.eula} privacy={terms!.privacy} onAccept={async () => { await acceptTerms(); setPhase('ready'); startSession(); }} />;
  else body = rootPath.value ? <Workspace /> : <StartScreen />;
  return (
    <div class="app" data-phase={phase}>
      {body}
      <Notices />
      <DialogHost />
    </div>
  );
}
