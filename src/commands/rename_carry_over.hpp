#pragma once
// After a file or folder moved inside the project, every record the system
// keeps per path moves with it. One list of steps, run in order; each
// subsystem that keeps records by path adds its own step to the list. Every
// step is best effort: it reports nothing and cannot fail the rename.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "state/app_state.hpp"
#include "state/change_journal.hpp"

namespace velna {

struct RenameMove {
  std::filesystem::path root;
  std::string old_path;  // project-relative, exactly as the command received it
  std::string new_path;
  bool is_folder = false;
  // The files whose version history moves, as (old path, new path): the file
  // itself, or in a folder move every versioned file below the folder. Listed
  // by note_rename before the item moves and kept in the rename's record:
  // the history step changes what a later listing would find, so a recovery
  // that listed again would leave the named versions and events of the files
  // already carried under the old path.
  std::vector<std::pair<std::string, std::string>> history_moves;
};

using CarryOverStep = void (*)(AppState& state, const RenameMove& move);

// The steps in the order they run.
std::span<const CarryOverStep> rename_carry_over_steps();

// Runs every step for a move whose history_moves are listed.
void carry_over_rename(AppState& state, const RenameMove& move);

// A rename's intent record, on disk before the item moves, so that a crash
// between the move and the end of the carry-over is finished when the
// project is next opened. Removed when the holder goes away.
struct RenameJournal {
  std::optional<JournalEntry> entry;
  std::unique_ptr<JournalLockWatch> watch;  // the locks the carry-over takes
  RenameJournal() = default;
  RenameJournal(RenameJournal&&) = default;
  ~RenameJournal();
};

// Lists the move's history_moves (none when the history cannot be listed),
// then writes and flushes the record of the move with them. A record that
// cannot be written costs only that guarantee: a warning, and the rename goes
// on.
RenameJournal note_rename(RenameMove& move);

// Whether a lock the carry-over takes is still held (a stale one is cleared
// first): the proposals and read-records files, and the versions, activity
// and named-versions stores. A dead process's lock it had no time to note in
// its record would otherwise make the carry-over skip that store.
bool carry_over_locked(const ProjectDir& dir);

// Finishes the carry-over of a rename whose process died: when the item is
// at its new path and no longer at the old one, every step runs with the
// history moves the record lists (each step gives the same result when
// repeated); otherwise the move never happened. Removes the record; answers
// the warning that says what was done, if anything. A record whose paths a
// rename never writes (outside the project, Velna's own files, history moves
// that do not follow the item) is set aside instead, nothing done from it.
std::optional<std::string> finish_interrupted_rename(AppState& state, const ProjectDir& dir,
                                                     AbandonedChange& change);

// The re-keying rule of a folder move: the key itself, or a key below it
// ("old/..."), gets the new path in place of the old; other keys (a sibling
// "old-2") do not move.
std::optional<std::string> rekeyed(const std::string& key, const std::string& old_path, const std::string& new_path);

}  // namespace velna
