// Markdown made into HTML that is safe to put in the page: DOMPurify cleans
// it, and images point at the project-file scheme. The preview, the dialogs
// and the terms share it; it imports no state and no step, so that the store
// may use it.
import DOMPurify from 'dompurify';
import { projectFileUrl } from '../bridge';
import { parentOf, resolveRelative } from '../paths';
import { markdownHtml, sanitizeOptions } from './markdown';

/** Sanitized HTML, images rewritten to the project-file scheme. */
export function toFragment(html: string, docPath: string): DocumentFragment {
  // The sanitizer's own parse is the only one: its nodes are used as they are.
  const fragment = DOMPurify.sanitize(html, { ...sanitizeOptions, RETURN_DOM_FRAGMENT: true }) ?? document.createDocumentFragment();
  for (const img of Array.from(fragment.querySelectorAll('img'))) {
    const src = img.getAttribute('src') ?? '';
    if (src && !/^[a-z][a-z0-9+.-]*:/i.test(src)) {
      try { img.setAttribute('src', projectFileUrl(resolveRelative(parentOf(docPath), decodeURI(src)))); } catch { /* a malformed address stays */ }
    }
  }
  return fragment;
}

/** Pure, sanitized HTML of a whole Markdown text (dialogs, the terms). */
export function renderMarkdown(text: string, docPath: string): string {
  const box = document.createElement('div');
  box.append(toFragment(markdownHtml(text), docPath));
  return box.innerHTML;
}
