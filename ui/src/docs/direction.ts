// Writing direction taken from text, as dir="auto" takes it: the first
// strong letter decides.

/** Letters of the right-to-left scripts (Hebrew, Arabic, Syriac, Thaana,
 *  N'Ko and their presentation forms). */
export const rightToLeft = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFC]/;
const letter = /\p{L}/u;

/** "rtl" or "ltr" by the text's first letter; null without a letter. */
export function textDirection(text: string): 'rtl' | 'ltr' | null {
  const m = letter.exec(text);
  return m ? (rightToLeft.test(m[0]) ? 'rtl' : 'ltr') : null;
}
