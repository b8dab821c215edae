// The short explanation behind "Assistant not connected": what the
// assistant is and how to connect it.
import { textDialog } from './store';

const explanation = `The assistant is a desktop AI assistant that runs beside Velna. Once it is connected, it can read the notes of the open project and propose edits. Each proposal waits in the **Proposals** panel until you review it and accept or reject it: nothing in your notes changes without your accept, and an accepted proposal can be reverted from the list of past proposals.

**To connect it**

1. Install the connector: choose **Install the connector** on the banner above the notes. It hands the connector to the assistant's desktop app, which asks you to confirm. (If you dismissed the banner, **Show the file** there, or the connector file in Velna's install folder, can be opened with the assistant's app.)
2. In the assistant's app, check that the Velna connector is turned on, then restart the app if it asks.
3. Keep this project open in Velna. The status line says “Assistant connected” once the connector answers; this can take a few seconds after the assistant starts.

If the status line says the connector is too old, or that it needs a newer Velna, update the one that is named.`;

export function explainAssistant(): Promise<void> {
  return textDialog('Connecting the assistant', explanation, true);
}
