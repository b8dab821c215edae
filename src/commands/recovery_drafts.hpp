#pragma once
// Recovery drafts: the unsaved text of a note, kept in the project's data
// folder when Velna ends (a logout, a kill) with "Save automatically" off,
// and offered back when the note opens next. A draft is never written into
// the note; it goes when the person saves the note, or discards the draft.
//
// One file per note: ".velna.nosync/recovery/" + SHA-256 of the note's path
// + ".json", holding {"path", "text", "saved_at"}, written through a temp
// file that is flushed before the rename, its folder flushed before the
// answer. What is read back is checked: a file that is not such a record,
// or names another note, is no draft.
//
// Each takes no lock of AppState but the root's, to copy the root.
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

struct RecoveryDraft {
  std::string path;
  std::string text;
  std::string saved_at;  // RFC 3339, UTC
};

// Where the draft of `path` lives below the root.
std::string recovery_draft_rel(const std::string& path);

// Keeps `text` as the draft of the note at `path` (replacing an older one).
// The path checks of readers ("Absolute paths not allowed", ...), "No root
// path set", "Failed to keep unsaved text: {}".
Status keep_recovery_draft(AppState& state, const std::string& path, const std::string& text);

// The draft of the note at `path`, none when there is none (or it cannot be
// read as one). The path checks, "No root path set".
Result<std::optional<RecoveryDraft>> get_recovery_draft(AppState& state, const std::string& path);

// The notes that hold a draft, by path, each with the moment it was kept:
// of the open project, or of the folder `project` (a full path) when given,
// so that the start of the window can tell of drafts in the last project
// before opening it. Only records that read back as drafts count (a file
// whose record names a note other than its file name says is none). A
// project without drafts answers an empty list. "No root path set" without
// either; "Invalid path" for a `project` that is not a full path.
struct KeptDraft {
  std::string path;
  std::string saved_at;
};
Result<std::vector<KeptDraft>> list_recovery_drafts(AppState& state, const std::optional<std::string>& project);

// Removes the draft of the note at `path`; none there is success.
// "Failed to discard unsaved text: {}".
Status discard_recovery_draft(AppState& state, const std::string& path);

// Texts kept aside before a step replaced their note: each one kept is
// added (the same text once); one goes when the person restored or
// discarded it, told by its time and its text.
std::string aside_drafts_rel(const std::string& path);
Status keep_aside_draft(AppState& state, const std::string& path, const std::string& text);
Result<std::vector<RecoveryDraft>> get_aside_drafts(AppState& state, const std::string& path);
Status discard_aside_draft(AppState& state, const std::string& path, const std::string& saved_at, const std::string& text);

}  // namespace velna
