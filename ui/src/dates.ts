// The one way the page writes a moment: "Dec 17 at 2:26 PM" in local time,
// with the year when it is not this one ("Dec 17, 2025 at 2:26 PM"), as the
// texts of the back end write theirs.

/** A moment (an RFC 3339 text or milliseconds) in words; a text that is no
 *  date is given back as it is. */
export function when(at: string | number): string {
  const d = new Date(at);
  if (isNaN(d.getTime())) return String(at);
  const thisYear = d.getFullYear() === new Date().getFullYear();
  const day = d.toLocaleDateString('en-US', thisYear ? { month: 'short', day: 'numeric' } : { month: 'short', day: 'numeric', year: 'numeric' });
  return `${day} at ${d.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' })}`;
}

const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
/** A moment as the back end writes it into its texts: "Dec 07 at 2:16 PM", in UTC. */
const backEndMoment = /\b(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{2}) at (\d{1,2}):(\d{2}) (AM|PM)\b/g;

/** A text of the back end ("Restored from Dec 07 at 2:16 PM") with its
 *  moments written the page's way, in local time. Those carry no year: it
 *  is the year of `near` (the record's own moment), or the one before for a
 *  month after it. */
export function withLocalMoments(text: string, near: string): string {
  const ref = new Date(near);
  if (isNaN(ref.getTime())) return text;
  return text.replace(backEndMoment, (_all, mon: string, day: string, h: string, m: string, ap: string) => {
    const month = months.indexOf(mon);
    const year = ref.getUTCFullYear() - (month > ref.getUTCMonth() ? 1 : 0);
    return when(Date.UTC(year, month, Number(day), (Number(h) % 12) + (ap === 'PM' ? 12 : 0), Number(m)));
  });
}
