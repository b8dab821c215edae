// How link targets and heading anchors are spelled: the pure rules that both
// the page and the preview's worker use (this module imports nothing).

/** The slug a Markdown anchor must equal: lower case; runs of spaces, hyphens
 *  and low lines become one hyphen; other punctuation and symbols vanish. */
export function headingSlug(text: string): string {
  let out = '';
  let hyphen = true;
  for (const ch of text.toLowerCase()) {
    if (/[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]/u.test(ch)) { out += ch; hyphen = false; }
    else if (ch === ' ' || ch === '-' || ch === '_') { if (!hyphen) { out += '-'; hyphen = true; } }
  }
  return out.endsWith('-') ? out.slice(0, -1) : out;
}

/** Splits "Note#Heading" into the note and the heading part. */
export function splitAnchor(target: string): [string, string | null] {
  const i = target.indexOf('#');
  return i < 0 ? [target, null] : [target.slice(0, i).trim(), target.slice(i + 1).trim() || null];
}
