#pragma once
// Reading a checkpoint's texts for a comparison or for one file's diff
// without parsing every text: the file is scanned for where each text lies
// (checkpoint_places), and those places are remembered for the last few
// checkpoint files read, so the next text of the same file is read alone.
// The stored format is the one get_checkpoint_by_id reads; a file not in the
// form Velna writes is read whole by it, with its errors.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proposals/checkpoint_places.hpp"
#include "records/checkpoint_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// One file of a checkpoint: its path and its text as stored, either the
// JSON string of the file's bytes (encoded) or the text itself.
struct StoredText {
  std::string_view path;
  std::string_view stored;
  bool encoded = false;
};

// A checkpoint's files as read for a comparison: its bytes with the places
// of its texts, or, for a file not in Velna's form, the whole checkpoint.
struct CheckpointTexts {
  std::string bytes;
  std::vector<CheckpointTextPlace> places;
  std::optional<CheckpointData> parsed;
};

// The checkpoint's files, sorted by path (views into `texts`).
std::vector<StoredText> stored_texts(const CheckpointTexts& texts);
// The text itself; an encoded text was checked when the file was scanned.
std::string text_of(const StoredText& file);
// Whether two stored texts are the same text: the same stored bytes are,
// else the texts are compared.
bool same_text(const StoredText& a, const StoredText& b);

// The checkpoint of that id; none for an unusable id or a missing file.
// The errors of get_checkpoint_by_id. Takes no lock (checkpoint files are
// only ever replaced whole).
Result<std::optional<CheckpointTexts>> read_checkpoint_texts(AppState& state, const std::string& id);

// One file's text as the checkpoint of that id holds it: the outer none when
// there is no such checkpoint (as read_checkpoint_texts), the inner none
// when it holds no such file. With the places of that very file remembered,
// only that text is read, and checked against them first; any mismatch
// reads the file again.
Result<std::optional<std::optional<std::string>>> read_checkpoint_file_text(AppState& state, const std::string& id,
                                                                            const std::string& path);

// The remembered places of the checkpoint file `file` (its path as shown),
// while it is the same file as `st` describes (device, inode, size, times of
// change and modification); null otherwise. Safe from any thread.
std::shared_ptr<const std::vector<CheckpointTextPlace>> recall_checkpoint_places(const std::string& file,
                                                                                 const struct stat& st);
// Remembers them, forgetting the oldest past a few files. Safe from any thread.
void remember_checkpoint_places(const std::string& file, const struct stat& st,
                                std::vector<CheckpointTextPlace> places);

}  // namespace velna
