// The settings dialog: appearance, editor, saving and versions, and the
// panel layout (show, hide, side and order).
import { prefs, panelAvailable } from './store';
import { savePrefs } from './preferences';
import { panelTitles } from './layout';
import type { PanelConfig } from './types';
import { StorageSettings } from './storage_settings';
import { useEffect, useState } from 'preact/hooks';
import { invokeIfPresent } from './bridge';
import { ModelDownload, modelMirror, setModelMirror } from './search/model_download';

/** The model for search by meaning: its download while missing, and the address it comes from. */
function ModelSettings() {
  const [available, setAvailable] = useState<boolean | null>(null);
  const [mirror, setMirror] = useState(modelMirror());
  const refresh = () => invokeIfPresent<{ available: boolean }>('get_model_download_status')
    .then((s) => setAvailable(s ? s.available : null)).catch(() => {});
  useEffect(() => { refresh(); }, []);
  if (available === null) return null;
  return (
    <fieldset><legend>Search by meaning</legend>
      {available ? <p class="small">The language model is installed in ~/.velna/models/all-MiniLM-L6-v2.</p>
        : <ModelDownload onInstalled={refresh} />}
      <label>Download from a mirror <input type="url" value={mirror} placeholder="https://huggingface.co"
        onChange={(e) => { const v = (e.target as HTMLInputElement).value.trim(); setMirror(v); setModelMirror(v); }} /></label>
    </fieldset>
  );
}

function Select({ label, value, options, onChange }: { label: string; value: string; options: [string, string][]; onChange: (v: string) => void }) {
  return <label>{label} <select value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
    {options.map(([v, t]) => <option value={v}>{t}</option>)}</select></label>;
}
function Check({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return <label class="check"><input type="checkbox" checked={checked} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} /> {label}</label>;
}
function NumberField({ label, value, min, max, onChange }: { label: string; value: number; min: number; max: number; onChange: (v: number) => void }) {
  return <label>{label} <input type="number" value={value} min={min} max={max}
    onChange={(e) => { const v = Number((e.target as HTMLInputElement).value); if (v >= min && v <= max) onChange(v); }} /></label>;
}

function movePanel(panels: PanelConfig[], id: string, delta: number): PanelConfig[] {
  const me = panels.find((p) => p.id === id)!;
  const same = panels.filter((p) => p.side === me.side).sort((a, b) => a.order - b.order);
  const i = same.indexOf(me), j = i + delta;
  if (j < 0 || j >= same.length) return panels;
  [same[i], same[j]] = [same[j], same[i]];
  const order = new Map(same.map((p, k) => [p.id, k]));
  return panels.map((p) => (order.has(p.id) ? { ...p, order: order.get(p.id)! } : p));
}

export function Settings({ onClose }: { onClose: () => void }) {
  const p = prefs.value;
  if (!p) return null;
  const layout = p.panel_layout;
  const setPanels = (panels: PanelConfig[]) => savePrefs({ panel_layout: { ...layout, panels } });
  const av = p.auto_versioning ?? {};
  return (
    <div class="modal-backdrop" onKeyDown={(e) => { if (e.key === 'Escape') onClose(); }}>
      <div class="modal wide" role="dialog" aria-modal="true" aria-labelledby="settings-title">
        <h2 id="settings-title">Settings</h2>
        <div class="modal-body settings">
          <fieldset><legend>Appearance</legend>
            <Select label="Theme" value={p.theme} options={[['auto', 'Follow the desktop'], ['light', 'Light'], ['dark', 'Dark']]} onChange={(theme) => savePrefs({ theme })} />
            <Select label="Changes shown" value={p.default_diff_view_mode === 'split' ? 'split' : 'inline'} options={[['inline', 'Unified'], ['split', 'Side by side']]} onChange={(v) => savePrefs({ default_diff_view_mode: v })} />
            <Select label="Change colours" value={p.diff_color_scheme} options={[['default', 'Green and red'], ['colorblind', 'Blue and orange']]} onChange={(v) => savePrefs({ diff_color_scheme: v })} />
            <Check label="Formatting toolbar" checked={p.show_toolbar} onChange={(v) => savePrefs({ show_toolbar: v })} />
          </fieldset>
          <fieldset><legend>Editor</legend>
            <NumberField label="Text size" value={p.text_size} min={8} max={40} onChange={(v) => savePrefs({ text_size: v })} />
            <NumberField label="Tab width" value={p.tab_size} min={1} max={16} onChange={(v) => savePrefs({ tab_size: v })} />
            <Select label="Font" value={p.font_family} options={[['inter', 'Sans serif'], ['serif', 'Serif'], ['mono', 'Monospace']]} onChange={(v) => savePrefs({ font_family: v })} />
            <Check label="Check spelling" checked={p.spell_check} onChange={(v) => savePrefs({ spell_check: v })} />
            <Check label="Line numbers beside the preview" checked={p.show_line_numbers_styled} onChange={(v) => savePrefs({ show_line_numbers_styled: v })} />
            <Check label="Line numbers in plain text" checked={p.show_line_numbers_plain} onChange={(v) => savePrefs({ show_line_numbers_plain: v })} />
          </fieldset>
          <fieldset><legend>Saving and history</legend>
            <Check label="Save automatically" checked={p.auto_save} onChange={(v) => savePrefs({ auto_save: v })} />
            <Check label="Record a version at every save" checked={!!av.on_every_save} onChange={(v) => savePrefs({ auto_versioning: { ...av, on_every_save: v } })} />
            <Check label="Checkpoint before accepting a proposal" checked={p.auto_checkpoint_before_accept} onChange={(v) => savePrefs({ auto_checkpoint_before_accept: v })} />
            <Check label="Reopen the last project at start" checked={p.auto_reopen_last_project} onChange={(v) => savePrefs({ auto_reopen_last_project: v })} />
            <Check label="Follow the open file in the file list" checked={p.file_tree_auto_reveal} onChange={(v) => savePrefs({ file_tree_auto_reveal: v })} />
            <Select label="After a rename" value={p.link_auto_update} options={[['auto_scan', 'Offer to update links'], ['never', 'Leave links alone']]} onChange={(v) => savePrefs({ link_auto_update: v })} />
            <Check label="Check for updates once a day" checked={p.auto_check_updates} onChange={(v) => savePrefs({ auto_check_updates: v })} />
          </fieldset>
          <fieldset><legend>Panels</legend>
            <table class="panel-table">
              <tbody>
                {layout.panels.filter((x) => panelAvailable.value[x.id]).sort((a, b) => a.side.localeCompare(b.side) || a.order - b.order).map((x) => (
                  <tr>
                    <td><Check label={panelTitles[x.id] ?? x.id} checked={x.visible} onChange={(v) => setPanels(layout.panels.map((q) => q.id === x.id ? { ...q, visible: v } : q))} /></td>
                    <td><select aria-label={`Side of ${panelTitles[x.id]}`} value={x.side} onChange={(e) => setPanels(layout.panels.map((q) => q.id === x.id ? { ...q, side: (e.target as HTMLSelectElement).value, order: 99 } : q))}>
                      <option value="left">Left</option><option value="right">Right</option></select></td>
                    <td><button class="ghost" aria-label={`Move ${panelTitles[x.id]} up`} onClick={() => setPanels(movePanel(layout.panels, x.id, -1))}>↑</button>
                      <button class="ghost" aria-label={`Move ${panelTitles[x.id]} down`} onClick={() => setPanels(movePanel(layout.panels, x.id, 1))}>↓</button></td>
                  </tr>
                ))}
              </tbody>
            </table>
          </fieldset>
          <ModelSettings />
          <StorageSettings />
        </div>
        <div class="modal-buttons"><button class="primary" onClick={onClose}>Done</button></div>
      </div>
    </div>
  );
}
