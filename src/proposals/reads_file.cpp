// The read records store: one locked read-modify-write and the three updates.
#include "proposals/reads_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "proposals/shared_file.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Keeps the records of file reads up to date in their shared file. Every change goes through
// update_reads, which locks the file, loads it, runs the caller's edit on the map and writes the
// result atomically if the edit returns true. The one-path functions wrap the batch ones, so a
// batch costs one lock and one write. A busy lock or a failed write is only printed as a warning
// and the status is still success, so callers cannot tell from it that the records were saved.
std::optional<FileReadsMap> salvage_reads(const json::Value& parsed) {
  if (!parsed.is_object()) return std::nullopt;
  return clean_entries<FileReadData>(parsed);
}

}  // namespace

Status update_reads(const fs::path& root, WhenNoReadsFile when_missing, const std::function<bool(FileReadsMap&)>& edit) {
  const fs::path path = root / kReadsFileName;
  auto dir = open_project_dir(root);
  if (!dir) return {};
  // Asked before locking, so a project without the file is left alone when there is nothing to
  // add.
  if (when_missing == WhenNoReadsFile::Skip && !store_file_exists(*dir, kReadsFileName)) return {};
  auto guard = acquire_file_lock(*dir, kReadsFileName);
  if (!guard) {
    print_line(fmt::format("Warning: Could not write {} (locked), will retry later", path.native()));
    return {};
  }
  FileReadsMap reads;
  const SharedLoad how = load_shared_file<FileReadsMap>(*dir, kReadsFileName, "reads", salvage_reads, true, reads);
  if (how == SharedLoad::Unreadable) return {};  // records we cannot read are never replaced
  // The file may have gone between the first check and the lock. With StartEmpty the edit gets an
  // empty map and the write creates the file.
  if (how == SharedLoad::Missing && when_missing == WhenNoReadsFile::Skip) return {};
  const bool changed = edit(reads);
  // After a salvage the file is written even when the edit changed nothing, so that the malformed
  // entries leave it.
  if (!changed && how != SharedLoad::Salvaged) return {};
  if (auto st = write_atomic(*dir, kReadsFileName, serialize_reads_pretty(reads)); !st) {
    print_line(fmt::format("Warning: Could not write {} after {} attempts: {}", path.native(), 1, st.error()));
  }
  return {};
}

Status apply_read_updates(const fs::path& root, const std::vector<ReadRecordUpdate>& updates) {
  if (updates.empty()) return {};
  // One text in the batch is enough to create the file; a batch of removals alone never does. An
  // empty text still counts as a record, because only has_value is tested.
  const bool records = std::any_of(updates.begin(), updates.end(), [](const auto& u) { return u.text.has_value(); });
  // The file is written back also when a removed path had no record, as the
  // connector has always seen it.
  auto st = update_reads(root, records ? WhenNoReadsFile::StartEmpty : WhenNoReadsFile::Skip, [&](FileReadsMap& reads) {
    const std::string now = format_datetime_offset(utc_now());
    for (const auto& u : updates) {
      if (u.text) {
        // Updates run in order, so the last one for a path wins, and the whole earlier record is
        // replaced.
        reads.insert_or_assign(u.path, FileReadData{now, compute_content_hash(*u.text), *u.text, {}});
      } else {
        reads.erase(u.path);
      }
    }
    return true;
  });
  if (records) set_hidden_attribute(root / kReadsFileName);
  return st;
}

Status record_file_read(const fs::path& root, const std::string& path, const std::string& text) {
  return apply_read_updates(root, {{path, text}});
}

Status remove_file_read(const fs::path& root, const std::string& path) {
  return apply_read_updates(root, {{path, std::nullopt}});
}

Status rename_file_read(const fs::path& root, const std::string& old_path, const std::string& new_path) {
  return rename_file_reads(root, {{old_path, new_path}});
}

Status rename_file_reads(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& moves) {
  if (moves.empty()) return {};
  return update_reads(root, WhenNoReadsFile::Skip, [&](FileReadsMap& reads) {
    bool moved = false;
    for (const auto& [from, to] : moves) {
      // Taking the node out before inserting keeps the record when `from` equals `to`. Moves apply
      // in order: "a" to "b", then "b" to "c" leaves a's record under "c". A record already at the
      // target is replaced.
      auto node = reads.extract(from);
      if (node.empty()) continue;
      reads.insert_or_assign(to, std::move(node.mapped()));
      moved = true;
    }
    return moved;
  });
}

}  // namespace velna
