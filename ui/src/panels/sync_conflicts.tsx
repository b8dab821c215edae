// The conflict copies of the open project, above the proposals: each note
// with the text a sync client kept beside it, and a way into the merge.
import { syncConflicts, openSyncConflict, clientName, whereFrom } from '../sync_conflicts';
import { MiddlePath } from '../middle_path';

export function SyncConflictList() {
  const list = syncConflicts.value;
  if (!list.length) return null;
  return (
    <section class="sync-conflicts" aria-label="Sync conflicts">
      <h3 class="small">Sync conflicts</h3>
      <p class="muted small">Another machine changed these notes at the same time. Review each merge; nothing changes until you accept it.</p>
      <ul class="change-list small">
        {list.map((c) => (
          <li class="sync-conflict" data-copy={c.copy}>
            <MiddlePath path={c.note} />
            <div class="muted">{clientName(c)} kept <MiddlePath path={c.copy} />{whereFrom(c) && <> · {whereFrom(c)}</>}</div>
            <button onClick={() => openSyncConflict(c.copy)}>Review the merge</button>
          </li>
        ))}
      </ul>
    </section>
  );
}
