// The storage part of the settings: how old versions, checkpoints and
// proposals are thinned, what they take now, and a button to thin them now.
// Each block shows only when its commands exist.
import { useEffect, useState } from 'preact/hooks';
import { invoke, invokeIfPresent, errorText } from './bridge';
import { prefs, rootPath, panelAvailable } from './store';
import { savePrefs } from './preferences';

type Field = [key: string, label: string, kind: 'bool' | 'number'];
type Block = { pref: string; title: string; stats?: string; prune?: string; fields: Field[]; describe: (s: any) => string };

const blocks: Block[] = [
  {
    pref: 'version_pruning', title: 'File versions', stats: 'get_version_stats', prune: 'prune_versions_manual',
    fields: [['enabled', 'Thin old versions', 'bool'], ['recent_hours', 'Keep every version for (hours)', 'number'],
      ['daily_retention_days', 'Then one a day for (days)', 'number'], ['weekly_retention_weeks', 'Then one a week for (weeks)', 'number'],
      ['max_versions_per_file', 'At most per file', 'number'], ['max_total_size_mb', 'At most in all (MB)', 'number']],
    describe: (s) => `${s.total_versions} version(s) of ${s.files_with_history} file(s), ${mb(s.total_size_bytes)}`,
  },
  {
    pref: 'simple_version_pruning', title: 'Simple limits for versions',
    fields: [['max_age_enabled', 'Drop versions older than a limit', 'bool'], ['max_age_days', 'Age limit (days)', 'number'],
      ['max_count_enabled', 'Keep a fixed number per file', 'bool'], ['max_versions_per_file', 'Number per file', 'number']],
    describe: () => '',
  },
  {
    pref: 'checkpoint_pruning', title: 'Checkpoints', stats: 'get_checkpoint_stats', prune: 'prune_checkpoints_manual',
    fields: [['enabled', 'Thin old checkpoints', 'bool'], ['max_size_mb', 'At most (MB)', 'number'],
      ['max_age_days', 'Older than (days)', 'number'], ['min_checkpoints', 'Always keep', 'number']],
    describe: (s) => `${s.total_count} checkpoint(s), ${mb(s.total_size_bytes)}`,
  },
  {
    pref: 'proposal_pruning', title: 'Finished proposals', stats: 'get_proposal_stats', prune: 'prune_proposals_manual',
    fields: [['enabled', 'Thin finished proposals', 'bool'], ['max_size_mb', 'At most (MB)', 'number'], ['max_age_days', 'Older than (days)', 'number']],
    describe: (s) => `${s.pending_count} pending, ${s.terminal_count} finished, ${mb(s.total_size_bytes)}`,
  },
];

function mb(bytes: number) {
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

function StorageBlock({ b }: { b: Block }) {
  const [stats, setStats] = useState<any>(undefined);
  const [message, setMessage] = useState('');
  const load = () => {
    if (b.stats && rootPath.value) invokeIfPresent(b.stats).then(setStats).catch(() => setStats(undefined));
  };
  useEffect(load, []);
  const value = (prefs.value?.[b.pref] ?? {}) as Record<string, any>;
  const set = (key: string, v: unknown) => savePrefs({ [b.pref]: { ...value, [key]: v } });
  async function prune() {
    try {
      const r = await invoke(b.prune!);
      setMessage(r?.warning ? `Done, with a warning: ${r.warning}` : 'Done.');
      load();
    } catch (e) { setMessage(`Thinning failed: ${errorText(e)}`); }
  }
  // Each block only once its store exists in this build (the simple limits go with versions).
  if (b.stats ? stats === undefined : !panelAvailable.value.history) return null;
  return (
    <fieldset><legend>{b.title}</legend>
      {b.fields.map(([key, label, kind]) => kind === 'bool'
        ? <label class="check"><input type="checkbox" checked={!!value[key]} onChange={(e) => set(key, (e.target as HTMLInputElement).checked)} /> {label}</label>
        : <label>{label} <input type="number" min={0} value={value[key] ?? 0} onChange={(e) => { const n = Number((e.target as HTMLInputElement).value); if (n >= 0) set(key, Math.floor(n)); }} /></label>)}
      {stats && <p class="muted small">{b.describe(stats)}</p>}
      {b.prune && stats && <button onClick={prune}>Thin now</button>}
      {message && <p class="small" role="status">{message}</p>}
    </fieldset>
  );
}

export function StorageSettings() {
  return <>{blocks.map((b) => <StorageBlock b={b} />)}</>;
}
