// Where the editor's text stands against the file: the text the file last
// held (as read or as saved from here), the SHA-256 of that text, and the
// editor's changes since. A save then sends only those changes, as edits of
// that text named by its hash (write_file_edits), so it costs what was typed,
// not the size of the note; the whole text goes when the changes cannot be
// told (the file's text is not the editor's own, such as CR LF line ends
// that the editor shows as plain line breaks, or the changes are too many to
// keep) or when the back end refuses them (another program changed the file).
import { ChangeSet, type Text } from '@codemirror/state';
import { textHash } from '../text_hash';

/** One edit as write_file_edits takes it: places in UTF-16 code units of
 *  the file's text, before any edit. */
export type TextEdit = { from: number; to: number; insert: string };

/** What a save sends: the edits since the file's last text and that text's
 *  hash, or null when the whole text must go; the text saved, made only
 *  when asked for. */
export type SaveDraft = { edits: TextEdit[] | null; baseHash: Promise<string | null>; text: () => string };

/** More changed places than this since the last save are not followed one by
 *  one (a replace-all of thousands): the next save sends the whole text. */
const maxChangedPlaces = 5000;

export class SavePoint {
  /** The editor's text as the file last held it. */
  private base!: Text;
  /** The file's text as read, when the editor's differs from it (line ends). */
  private fileText!: string | null;
  private hash!: Promise<string | null>;
  /** From `base` to the editor's text now; null once too many to follow. */
  private changes!: ChangeSet | null;
  private places = 0;
  /** The save under way: the text it writes and the changes up to it. */
  private sending: { doc: Text; changes: ChangeSet | null; places: number } | null = null;
  private generation = 0;

  constructor(doc: Text, fileText: string) {
    this.reset(doc, fileText);
  }

  /** The file holds `fileText` now, which the editor shows as `doc` (a
   *  note opened, or read again after it changed under the editor). */
  reset(doc: Text, fileText: string) {
    this.generation++;
    this.base = doc;
    // The editor keeps only plain line breaks: a file with CR in it is not
    // the editor's text, so edits of the editor's text would not fit it.
    this.fileText = fileText.includes('\r') ? fileText : null;
    this.hash = textHash(fileText);
    this.changes = ChangeSet.empty(doc.length);
    this.places = 0;
    this.sending = null;
  }

  /** Every change of the editor's text, as it is made. */
  changed(c: ChangeSet) {
    if (!this.changes) return;
    c.iterChangedRanges(() => { this.places++; });
    this.changes = this.places > maxChangedPlaces ? null : this.changes.compose(c);
  }

  /** Whether the editor's text `doc` is the file's (line ends aside). */
  isAt(doc: Text): boolean {
    return doc.length === this.base.length && doc.eq(this.base);
  }

  /** The file's text as last read or saved. */
  text(): string {
    return this.fileText ?? this.base.toString();
  }

  /** The hash of that text. */
  savedHash(): Promise<string | null> {
    return this.hash;
  }

  /** A save of the editor's text `doc` begins; `written` or `notWritten`
   *  tells how it ended. */
  begin(doc: Text): SaveDraft & { written: (hash: string | null) => void; notWritten: () => void } {
    const generation = this.generation;
    const sent = this.fileText === null ? this.changes : null;
    this.sending = { doc, changes: this.changes, places: this.places };
    this.changes = ChangeSet.empty(doc.length);
    this.places = 0;
    let edits: TextEdit[] | null = null;
    if (sent) {
      edits = [];
      sent.iterChanges((from, to, _fromB, _toB, inserted) => edits!.push({ from, to, insert: inserted.toString() }));
    }
    let text: string | null = null;
    const textOf = () => (text ??= doc.toString());
    return {
      edits,
      baseHash: this.hash,
      text: textOf,
      written: (hash) => {
        if (generation !== this.generation || !this.sending) return;
        this.generation++;
        this.base = doc;
        this.fileText = null;
        this.hash = hash !== null ? Promise.resolve(hash) : textHash(textOf());
        this.sending = null;
      },
      notWritten: () => {
        if (generation !== this.generation || !this.sending) return;
        const { changes, places } = this.sending;
        this.sending = null;
        this.places += places;
        this.changes = changes && this.changes && this.places <= maxChangedPlaces ? changes.compose(this.changes) : null;
      },
    };
  }
}
