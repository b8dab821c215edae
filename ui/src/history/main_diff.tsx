// A diff in the main area, at the width of the document it stands in for:
// a version of the open note against its text now, or a file of a
// checkpoint against another text. Its texts are read as it is shown.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { mainDiff, prefs, type MainDiff } from '../store';
import { savePrefs } from '../preferences';
import { DiffView } from '../diffview';
import { useFocusWhileShown } from '../focus_guard';

export function MainDiffView({ diff }: { diff: MainDiff }) {
  const [texts, setTexts] = useState<[string, string] | null>(null);
  const [error, setError] = useState('');
  const section = useRef<HTMLElement>(null);
  useFocusWhileShown(section);
  useEffect(() => {
    let live = true;
    setTexts(null); setError('');
    diff.load().then((t) => { if (live) setTexts(t); }, (e) => { if (live) setError(`The texts could not be read: ${errorText(e)}`); });
    return () => { live = false; };
  }, [diff]);
  const split = prefs.value?.default_diff_view_mode === 'split';
  return (
    <section class="review main-diff" aria-label="Differences" ref={section} tabIndex={-1}>
      <header class="review-header">
        <div class="review-title"><h2 title={diff.title}>{diff.title}</h2></div>
        <button class="ghost" onClick={() => savePrefs({ default_diff_view_mode: split ? 'inline' : 'split' })}
          title="Show the texts side by side or in one column">{split ? 'One column' : 'Side by side'}</button>
        <button class="ghost" onClick={() => { mainDiff.value = null; }} title="Back to the document">Close</button>
      </header>
      {error && <p class="error-inline" role="alert">{error}</p>}
      <div class="review-body">
        {texts ? <div class="review-file"><DiffView before={texts[0]} after={texts[1]} /></div>
          : !error && <p class="muted">Reading…</p>}
      </div>
    </section>
  );
}
