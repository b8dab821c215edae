// A note's front matter: the block of YAML between two "---" lines at its
// very start, shown as a small table of properties instead of body text.
// The common forms are read (key: value, [a, b] lists, "- item" lists); any
// other value is shown as it is written.

export type Property = { key: string; values: string[] };

/** The number of lines the front matter takes (both fences included), or 0 without one. */
export function frontMatterLines(lines: string[]): number {
  if (lines.length < 2 || lines[0].replace(/\s+$/, '') !== '---') return 0;
  const limit = Math.min(lines.length, 500);
  for (let i = 1; i < limit; i++) {
    const l = lines[i].replace(/\s+$/, '');
    if (l === '---' || l === '...') return i + 1;
  }
  return 0;
}

function unquote(v: string): string {
  const s = v.trim();
  if (s.length >= 2 && ((s[0] === '"' && s.endsWith('"')) || (s[0] === "'" && s.endsWith("'")))) return s.slice(1, -1);
  return s;
}

function inlineList(v: string): string[] | null {
  const s = v.trim();
  if (!s.startsWith('[') || !s.endsWith(']')) return null;
  return s.slice(1, -1).split(',').map(unquote).filter((x) => x !== '');
}

/** The properties of the YAML lines between the fences. */
export function readProperties(yaml: string[]): Property[] {
  const out: Property[] = [];
  let current: Property | null = null;
  for (const raw of yaml) {
    if (!raw.trim() || raw.trim().startsWith('#')) continue;
    const item = /^\s+-\s*(.*)$/.exec(raw) ?? (current && /^-\s+(.*)$/.exec(raw));
    if (item && current) { current.values.push(unquote(item[1])); continue; }
    const pair = /^([^\s:][^:]*):(?:\s+(.*)|\s*)$/.exec(raw);
    if (pair) {
      const value = pair[2] ?? '';
      current = { key: pair[1].trim(), values: inlineList(value) ?? (value.trim() ? [unquote(value)] : []) };
      out.push(current);
    } else if (current) {
      // A continued or nested value: kept as written.
      current.values.push(raw.trim());
    } else {
      out.push({ key: '', values: [raw.trim()] });
    }
  }
  return out;
}

function escape(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

/** The properties as an HTML table; every text is escaped. */
export function propertiesHtml(props: Property[]): string {
  if (!props.length) return '';
  const rows = props.map((p) => {
    const values = p.values.length > 1 || /^(tags|aliases|cssclasses)$/i.test(p.key)
      ? p.values.map((v) => `<span class="property-value">${escape(v)}</span>`).join(' ')
      : escape(p.values[0] ?? '');
    return `<tr><th scope="row">${escape(p.key)}</th><td>${values}</td></tr>`;
  });
  return `<table class="properties" aria-label="Properties"><tbody>${rows.join('')}</tbody></table>`;
}
