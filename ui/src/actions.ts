// The page's steps, gathered for the views: each lives in the feature it
// serves (projects, files, documents); views import them from here or from
// the feature itself. Nothing the steps use imports this module.
export { savePrefs, isModelMissing } from './preferences';
export { openProject, closeProject, pickFolder, renameProjectFolder } from './projects/project_actions';
export { refreshTree, kindOf, findNode, parentOf, movedPath } from './files/tree';
export {
  newFileProblem, openCreatedFile, createFolder, renameItem, deleteItem, importFiles, openWithDefaultApp, revealInFileManager,
} from './files/file_actions';
export {
  openDocument, goBack, goForward, followOutsideChange, reloadDocument, followMovedDocument, newDocId,
} from './docs/opening';
export { saveRunning, withoutSaves } from './docs/note_saving';
export { draftsBroughtBack } from './docs/drafts';
export { saveDocument, keepUnsavedText, endSession, hasUnsavedText, closeDocument, windowMayClose, closeAllNotes } from './docs/closing';
