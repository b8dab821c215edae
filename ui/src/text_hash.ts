// The SHA-256 of a text as the back end names a file's text by it.

/** The SHA-256 of a text's UTF-8 bytes, in hexadecimal as get_file_text_hash
 *  gives a file's; null where the page has no digest. */
export function textHash(text: string): Promise<string | null> {
  if (!globalThis.crypto?.subtle) return Promise.resolve(null);
  return crypto.subtle.digest('SHA-256', new TextEncoder().encode(text))
    .then((d) => Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join(''), () => null);
}
