// The carry-over of per-path records after a rename, and its intent record.
#include "commands/rename_carry_over.hpp"

#include <unistd.h>

#include <cerrno>

#include <array>

#include <fmt/format.h>

#include "commands/image_cache.hpp"
#include "commands/project_paths.hpp"
#include "graph/graph_build.hpp"
#include "graph/graph_saver.hpp"
#include "graph/graph_updates.hpp"
#include "platform/project_dir.hpp"
#include "proposals/proposals_file.hpp"
#include "proposals/reads_file.hpp"
#include "semantic/rename_upkeep.hpp"
#include "state/atomic_store.hpp"
#include "state/change_journal.hpp"
#include "state/data_dirs.hpp"
#include "support/log.hpp"
#include "text_cache/text_cache_store.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_store.hpp"
#include "versions/history_move.hpp"
#include "versions/named_versions.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The assistant's read record of a moved file. In a folder move a file's read
// record travels with its version history, so a file below the folder
// without history keeps its record.
void carry_read_records(AppState&, const RenameMove& m) {
  if (!m.is_folder) {
    (void)rename_file_read(m.root, m.old_path, m.new_path);
    return;
  }
  (void)rename_file_reads(m.root, m.history_moves);
}

// Pending proposals name the file by its new path. The rewrite runs under
// the proposals file's lock, so proposals the connector adds meanwhile stay;
// rename_item holds that lock already, so it is not waited for here.
void carry_proposals(AppState& state, const RenameMove& m) {
  const Status st = update_proposals(state, [&](ProposalsState& p) -> Result<ProposalsChange> {
    const size_t rewritten = rename_paths_in_proposals(p.proposals, m.old_path, m.new_path, m.is_folder);
    return rewritten > 0 ? ProposalsChange::Save : ProposalsChange::Unchanged;
  });
  if (!st) {
    print_line(fmt::format("Warning: the pending proposals still name {} after its move to {}: {}", m.old_path,
                           m.new_path, st.error()));
  }
}

void carry_link_graph(AppState& state, const RenameMove& m) {
  change_graph_then_save(state, m.root, [m](GraphIndex& graph, const std::filesystem::path& root) {
    if (m.is_folder) {
      rename_graph_folder(graph, m.old_path, m.new_path);
      recompute_graph_links(graph, root);  // every source below the folder moved
    } else {
      rename_graph_file_and_relink(graph, root, m.old_path, m.new_path);
    }
    return true;
  });
}

void carry_text_cache(AppState&, const RenameMove& m) {
  if (m.is_folder) {
    rename_text_cache_folder(m.root, m.old_path, m.new_path);
  } else {
    rename_text_cache_entry(m.root, m.old_path, m.new_path);
  }
}

void carry_semantic_index(AppState& state, const RenameMove& m) {
  if (m.is_folder) {
    rename_semantic_folder(m.root, state, m.old_path, m.new_path);
  } else {
    rename_semantic_file(m.root, state, m.old_path, m.new_path);
  }
}

void carry_image_cache(AppState&, const RenameMove& m) {
  if (m.is_folder) {
    rename_image_cache_prefix(m.root, m.old_path, m.new_path);
  } else {
    rename_image_cache_entry(m.root, m.old_path, m.new_path);
  }
}

void carry_version_history(AppState&, const RenameMove& m) {
  for (const auto& [from, to] : m.history_moves) (void)rename_version_history(m.root, from, to);
}

void carry_named_versions(AppState&, const RenameMove& m) { (void)rename_named_versions_paths(m.root, m.history_moves); }

void carry_activity(AppState&, const RenameMove& m) { (void)rename_activity_paths(m.root, m.history_moves); }

// The versioned files that move; none when the history cannot be listed.
std::vector<std::pair<std::string, std::string>> list_history_moves(const RenameMove& m) {
  if (!m.is_folder) return {{m.old_path, m.new_path}};
  std::vector<std::pair<std::string, std::string>> moves;
  auto versioned = list_versioned_files(m.root);
  if (!versioned) return moves;
  for (auto& path : *versioned) {
    if (auto moved = rekeyed(path, m.old_path, m.new_path)) moves.emplace_back(std::move(path), std::move(*moved));
  }
  return moves;
}

// Why a rename's record read back cannot be acted on, or none: both paths
// as rename_item takes them (no ".." or "." component, none of Velna's own
// files, two different paths), and every history move one that follows the
// item (the file itself, or a path below the folder re-keyed).
std::optional<std::string> rename_record_refusal(const IntentRecord& r) {
  for (const std::string* path : {&r.old_path, &r.new_path}) {
    Status st = check_structural_path(*path);
    if (st) st = check_item_spelling(*path, r.is_folder);
    if (!st) return fmt::format("{}: {}", st.error(), *path);
  }
  if (r.old_path == r.new_path) return fmt::format("it moves {} onto itself", r.old_path);
  if (!r.history_moves) return std::nullopt;  // a record of an earlier version: listed again
  for (const auto& m : *r.history_moves) {
    const auto moved = r.is_folder ? rekeyed(m.from, r.old_path, r.new_path)
                                   : std::optional<std::string>(m.from == r.old_path ? r.new_path : "");
    if (!moved || *moved != m.to || !check_structural_path(m.from)) {
      return fmt::format("the history of {} does not follow {} to {}", m.from, r.old_path, r.new_path);
    }
  }
  return std::nullopt;
}

constexpr std::array<CarryOverStep, 9> kSteps = {
    carry_read_records,
    carry_proposals,
    carry_link_graph,
    carry_text_cache,
    carry_semantic_index,
    carry_image_cache,
    carry_version_history,
    carry_named_versions,
    carry_activity,
};

}  // namespace

std::span<const CarryOverStep> rename_carry_over_steps() { return kSteps; }

void carry_over_rename(AppState& state, const RenameMove& move) {
  for (const CarryOverStep step : rename_carry_over_steps()) step(state, move);
}

RenameJournal::~RenameJournal() {
  watch.reset();
  if (entry) close_journal_entry(*entry);
}

RenameJournal note_rename(RenameMove& move) {
  move.history_moves = list_history_moves(move);
  IntentRecord record;
  record.kind = ChangeKind::Rename;
  record.owner_pid = ::getpid();
  record.started_at = utc_now();
  record.applying = true;
  record.old_path = move.old_path;
  record.new_path = move.new_path;
  record.is_folder = move.is_folder;
  record.history_moves.emplace();
  for (const auto& [from, to] : move.history_moves) record.history_moves->push_back(MovedHistory{from, to});
  RenameJournal journal;
  auto dir = open_project_dir(move.root);
  if (!dir) return journal;
  auto opened = open_journal_entry(*dir);
  Status st = opened ? write_journal_entry(*opened, record, true) : opened.failure();
  if (!st) {
    print_line(fmt::format("Warning: the rename of {} is not journaled: {}", move.old_path, st.error()));
    if (opened) close_journal_entry(*opened);
    return journal;
  }
  journal.entry = std::move(*opened);
  journal.watch = std::make_unique<JournalLockWatch>(*dir, *journal.entry);
  return journal;
}

bool carry_over_locked(const ProjectDir& dir) {
  if (shared_files_locked(dir)) return true;
  for (const std::string_view store : {kVersionsDirName, kActivityFileName, kNamedVersionsFileName}) {
    if (lock_still_held(dir, data_path(store))) return true;
  }
  return false;
}

std::optional<std::string> finish_interrupted_rename(AppState& state, const ProjectDir& dir, AbandonedChange& change) {
  const fs::path& root = dir.root;
  const IntentRecord& r = *change.record;
  if (const auto refusal = rename_record_refusal(r)) return set_aside_journal_entry(change.entry, *refusal);
  release_held_locks(dir, change.locks);
  // The image cache's carry-over gives up on a lock it cannot take, so a
  // lock of it the killed process made too late to note is waited out here.
  if (carry_over_locked(dir) || lock_still_held(dir, kImageCacheIndexRel)) {
    return fmt::format("Warning: the records of {} wait for a lock to follow it to {}", r.old_path, r.new_path);
  }
  std::optional<std::string> said;
  const auto there = [&](const std::string& rel) {
    auto st = stat_entry(dir, rel, Links::Inside, false);
    return st || st.error_code() != ENOENT;
  };
  if (there(r.new_path) && !there(r.old_path)) {
    RenameMove move{root, r.old_path, r.new_path, r.is_folder, {}};
    if (r.history_moves) {
      for (const auto& m : *r.history_moves) move.history_moves.emplace_back(m.from, m.to);
    } else {
      move.history_moves = list_history_moves(move);  // a record of an earlier version
    }
    carry_over_rename(state, move);
    said = fmt::format("Warning: the records of {} were moved to {}, which a rename cut short had left undone",
                       r.old_path, r.new_path);
  }
  close_journal_entry(change.entry);
  return said;
}

std::optional<std::string> rekeyed(const std::string& key, const std::string& old_path, const std::string& new_path) {
  if (key == old_path) return new_path;
  if (key.size() > old_path.size() && key.starts_with(old_path) && key[old_path.size()] == '/') {
    return new_path + key.substr(old_path.size());
  }
  return std::nullopt;
}

}  // namespace velna
