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
