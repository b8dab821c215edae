// accept_proposal: validation, the intent record, staging, applying, the
// commit, and the steps that follow; finishing an accept cut short.
#include "commands/proposal_accept.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "commands/interrupted_changes.hpp"
#include "commands/rename_carry_over.hpp"
#include "commands/project_paths.hpp"
#include "encoding/utf8.hpp"
#include "graph/graph_open.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/flush_group.hpp"
#include "platform/fs_paths.hpp"
#include "platform/unique_fd.hpp"
#include "proposals/proposal_operations.hpp"
#include "proposals/proposal_paths.hpp"
#include "proposals/proposal_pruning.hpp"
#include "proposals/proposals_file.hpp"
#include "proposals/reads_file.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/preferences_store.hpp"
#include "support/log.hpp"
#include "support/parallel_for.hpp"
#include "text_cache/text_cache_store.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/folder_flush.hpp"
#include "versions/history_move.hpp"
#include "versions/named_versions.hpp"
#include "versions/version_pruning_job.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCannotKeep = "Refusing to replace {}: its content cannot be kept as a version";

// Most threads that read or keep a proposal's originals at once, and the
// paths worth a thread.
constexpr unsigned kMaxPlanThreads = 8;
constexpr size_t kPathsPerPlanThread = 8;

VersionSource author_of(const ProposalSource& source) {
  switch (source.type) {
    case ProposalSourceType::User: return VersionSourceHuman{source.identifier, "User"};
    case ProposalSourceType::Ai: return VersionSourceAi{source.identifier, "Claude"};
    case ProposalSourceType::Collaborator: return VersionSourceAi{source.identifier, "Collaborator"};
  }
  return VersionSourceSystem{};
}

struct PathMessages {
  const char* absolute;
  const char* escapes;
  const char* invalid;
  const char* system;
};
constexpr PathMessages kSourceMessages{"Absolute path not allowed in proposal: {}", "Path escapes project root: {}",
                                       "Invalid path characters in proposal: {}",
                                       "Cannot modify Velna system files via proposals"};
constexpr PathMessages kDestinationMessages{"Absolute path not allowed in move destination: {}",
                                            "Move destination escapes project root: {}",
                                            "Invalid path characters in move destination: {}",
                                            "Cannot move files to Velna system paths"};

// Only the folders below the root are the project's: "", "." and "a/.." name
// the root itself, which no operation may replace or delete.
bool names_root(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") return false;
    start = end + 1;
  }
  return true;
}

// The rules on a path's text alone, in the order their messages are given.
Status check_path_text(const std::string& path, const PathMessages& m) {
  if (is_absolute_proposal_path(path)) return fail(fmt::vformat(m.absolute, fmt::make_format_args(path)));
  if (climbs_above_root(path)) return fail(fmt::vformat(m.escapes, fmt::make_format_args(path)));
  if (path.find('\0') != std::string::npos || path.find("..") != std::string::npos || names_root(path)) {
    return fail(fmt::vformat(m.invalid, fmt::make_format_args(path)));
  }
  if (names_app_file(fs::path(path))) return fail(m.system);
  return {};
}

// The staging folder of an accept, below the root; Velna's own: no link is
// taken on its path.
std::string staging_path(const std::string& name) { return std::string(kStagingDirName) + "/" + name; }

void remove_staging(const ProjectDir& dir, const std::string& name) {
  if (!name.empty()) (void)remove_tree(dir, staging_path(name), Links::None);
}

// The text a file held before the accept; none for nothing, a folder or
// bytes that are not UTF-8.
using PriorTexts = std::map<std::string, std::optional<std::string>>;

// The accept's intent, and what it needs beside it in memory.
struct AcceptPlan {
  IntentRecord record;
  std::vector<StagedOperation> operations;
  PriorTexts prior_texts;
  std::vector<NewVersion> versions;
  std::vector<ActivityEvent> events;
  FlushGroup before_apply;  // the staged contents, the stored originals, the intent record
};

// Writes a new content into the staging folder; the file goes into `group`,
// flushed before the first placement, so that no rename ever puts a file
// whose bytes may not reach the disk over a document. Answers the staged
// file's identity.
Result<EntryIdentity> write_staged(int staging_fd, const std::string& name, std::string_view text, FlushGroup& group) {
  UniqueFd fd(::openat(staging_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(os_error_text(errno));
  if (const int err = write_all(fd.fd, text); err != 0) return fail(os_error_text(err));
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return fail(os_error_text(errno));
  group.add(std::move(fd));
  return EntryIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

class Planner {
 public:
  // `record` is the accept's record so far, written to `journal` again once
  // it names the old bytes, before they are stored.
  Planner(const ProjectDir& dir, int staging_fd, const Proposal& proposal, bool snapshot_flag,
          const VersionSource& author, const IntentRecord& record, JournalEntry& journal)
      : dir_(dir), root_(dir.root), staging_fd_(staging_fd), proposal_(proposal), snapshot_(snapshot_flag),
        author_(author), journal_(journal) {
    plan_.record = record;
  }

  Result<AcceptPlan> plan() {
    read_originals();
    std::vector<std::string> created_paths;
    for (size_t i = 0; i < proposal_.changes.size(); ++i) {
      if (auto st = plan_change(i, created_paths); !st) {
        // An earlier change's staging failure is the first error.
        if (auto staged = write_staged_contents(); !staged) return staged.failure();
        return st.failure();
      }
    }
    if (auto staged = write_staged_contents(); !staged) return staged.failure();
    // A sweep of unused blobs spares those a record names; until a version
    // names them, nothing else keeps the old bytes.
    if (auto named = write_journal_entry(journal_, plan_.record, false); !named) return named.failure();
    if (auto kept = keep_originals(); !kept) return kept.failure();
    plan_.record.created_folders = folders_to_create(dir_, created_paths);
    choose_ids();
    return std::move(plan_);
  }

 private:
  // Every path the changes touch, as it is before anything is applied: read
  // side by side, recorded in the order the changes name them.
  void read_originals() {
    std::vector<std::string> paths;
    const size_t first = plan_.record.originals.size();
    auto name = [&](const std::string& path) {
      if (originals_.try_emplace(path, first + paths.size()).second) paths.push_back(path);
    };
    for (const FileChange& c : proposal_.changes) {
      const bool touches = c.operation == FileOperation::Delete || (c.operation == FileOperation::Move && c.new_path) ||
                           ((c.operation == FileOperation::Create || c.operation == FileOperation::Edit) && c.new_content);
      if (!touches) continue;
      name(c.file_path);
      if (c.operation == FileOperation::Move) name(*c.new_path);
    }
    std::vector<PathOriginal> found(paths.size());
    std::vector<std::string> bytes(paths.size());
    parallel_for(paths.size(), worker_threads(kMaxPlanThreads), kPathsPerPlanThread,
                 [&](size_t i) { found[i] = record_original(dir_, paths[i], bytes[i]); });
    for (size_t i = 0; i < paths.size(); ++i) {
      if (found[i].kind == OriginalKind::File) {
        plan_.prior_texts[paths[i]] = is_valid_utf8(bytes[i]) ? std::optional<std::string>(bytes[i]) : std::nullopt;
        original_bytes_[paths[i]] = std::move(bytes[i]);
      }
      plan_.record.originals.push_back(std::move(found[i]));
    }
  }

  // The new contents the planned writes name, staged side by side with
  // their hashes (and left in the group flushed before the apply); the first
  // failure in the changes' order is answered.
  Status write_staged_contents() {
    std::vector<Status> written(staged_.size());
    std::vector<FlushGroup> groups(staged_.size());
    parallel_for(staged_.size(), worker_threads(kMaxPlanThreads), kPathsPerPlanThread, [&](size_t k) {
      const StagedContent& s = staged_[k];
      const FileChange& c = proposal_.changes[s.change];
      JournaledOperation& op = plan_.record.operations[s.operation];
      auto placed = write_staged(staging_fd_, s.name, *c.new_content, groups[k]);
      if (!placed) {
        written[k] = fail(fmt::format("Staging write failed for {}: {}", c.file_path, placed.error()));
        return;
      }
      op.new_hash = sha256_hex(*c.new_content);
      op.placed = *placed;
    });
    staged_.clear();
    for (FlushGroup& group : groups) plan_.before_apply.take_all(group);
    for (Status& st : written) {
      if (!st) return st;
    }
    return {};
  }

  // The old bytes go into the content store once the new ones are staged:
  // looked for side by side, then every missing blob written, flushed
  // together with the staged files, and only then given its name; the first
  // failure in path order is answered. The record names them already, and
  // the store's lock is held while they are looked for and written: a sweep
  // that decided before the record named them finishes first, and what it
  // took is written again.
  Status keep_originals() {
    if (original_bytes_.empty()) return {};
    auto lock = lock_version_store(root_, true);
    if (!lock) return lock.failure();
    std::vector<std::pair<const std::string*, std::string*>> files;
    for (auto& [path, bytes] : original_bytes_) files.emplace_back(&path, &bytes);
    std::vector<Result<std::optional<StoreFileWrite>>> blobs(files.size(), std::optional<StoreFileWrite>());
    parallel_for(files.size(), worker_threads(kMaxPlanThreads), kPathsPerPlanThread, [&](size_t i) {
      const std::string& hash = *original(*files[i].first).hash;  // every file's is named
      blobs[i] = original_to_store(dir_, hash, std::move(*files[i].second));
    });
    std::vector<StoreFileWrite> writes;
    std::vector<const std::string*> whose;
    for (size_t i = 0; i < files.size(); ++i) {
      if (!blobs[i]) return fail(fmt::format("Failed to keep {}: {}", *files[i].first, blobs[i].error()));
      if (!*blobs[i]) continue;
      writes.push_back(std::move(**blobs[i]));
      whose.push_back(files[i].first);
    }
    if (writes.empty()) return {};
    size_t failed = 0;
    if (auto written = write_store_files(dir_, writes, &failed, &plan_.before_apply); !written) {
      return fail(fmt::format("Failed to keep {}: Failed to store content: {}", *whose[failed], written.error()));
    }
    return {};  // their folder was flushed after their renames
  }

  const PathOriginal& original(const std::string& path) const { return plan_.record.originals[originals_.at(path)]; }

  std::optional<std::string> prior_text(const std::string& path) const {
    const auto it = plan_.prior_texts.find(path);
    return it == plan_.prior_texts.end() ? std::nullopt : it->second;
  }

  // What a write or a move would replace must be kept as a version first: a
  // text is, anything else (bytes that are not text, an unreadable file, a
  // folder) is refused. A link is left to the apply, which refuses it.
  Result<std::optional<std::string>> replaced_text(const std::string& path, bool folder_refused) const {
    const PathOriginal& o = original(path);
    if (o.kind == OriginalKind::Absent) return std::optional<std::string>();
    if (o.kind == OriginalKind::Folder && !folder_refused) return std::optional<std::string>();
    if (o.kind == OriginalKind::Other && is_link(path)) return std::optional<std::string>();
    auto text = prior_text(path);
    if (!text) return fail(fmt::format(fmt::runtime(kCannotKeep), path));
    return text;
  }

  void add_version(const std::string& path, std::optional<std::string> before, std::string text,
                   VersionTrigger trigger, std::optional<std::string> description) {
    plan_.versions.push_back(NewVersion{path, {}, std::move(before), std::move(text), trigger, std::move(description),
                                        proposal_.id});
  }

  void keep_replaced(const std::string& path, const std::optional<std::string>& text) {
    if (!text) return;
    // Whatever the snapshot setting: the accept never loses what it replaces.
    add_version(path, std::nullopt, *text, VersionTrigger::ExternalChange,
                fmt::format("Before proposal {} replaced it", proposal_.id));
  }

  Status plan_change(size_t i, std::vector<std::string>& created_paths) {
    const FileChange& c = proposal_.changes[i];
    switch (c.operation) {
      case FileOperation::Delete: {
        if (original(c.file_path).kind == OriginalKind::Absent) return {};
        plan_.operations.push_back(DeleteTarget{c.file_path});
        plan_.record.operations.push_back(JournaledOperation{JournalOperation::Delete, c.file_path, {}, {}, {}});
        if (snapshot_) {
          if (auto prior = prior_text(c.file_path)) add_version(c.file_path, *prior, "", {}, c.description);
        }
        return {};
      }
      case FileOperation::Move: {
        if (!c.new_path || original(c.file_path).kind == OriginalKind::Absent) return {};
        auto replaced = replaced_text(*c.new_path, true);
        if (!replaced) return replaced.failure();
        keep_replaced(*c.new_path, *replaced);
        plan_.operations.push_back(MoveItem{c.file_path, *c.new_path});
        plan_.record.operations.push_back(
            JournaledOperation{JournalOperation::Move, c.file_path, *c.new_path, {}, {}});
        created_paths.push_back(*c.new_path);
        if (snapshot_) {
          if (auto prior = prior_text(c.file_path)) {
            add_version(c.file_path, *prior, "", {}, fmt::format("Moved to {}", *c.new_path));
            add_version(*c.new_path, std::nullopt, *prior, VersionTrigger::FileCreated,
                        fmt::format("Moved from {}", c.file_path));
          }
        }
        return {};
      }
      case FileOperation::Create:
      case FileOperation::Edit: {
        if (!c.new_content) return {};
        // An edit of a file that is not text keeps the old bytes in the
        // Trash; a create, which did not expect a file there, is refused.
        const PathOriginal& before = original(c.file_path);
        const bool written_before = edited_.contains(c.file_path);  // by an earlier change of the proposal
        const bool trash_first = c.operation == FileOperation::Edit && before.kind == OriginalKind::File &&
                                 !prior_text(c.file_path) && !written_before;
        if (!trash_first && !written_before) {
          auto replaced = replaced_text(c.file_path, false);
          if (!replaced) return replaced.failure();
          if (c.operation == FileOperation::Create) keep_replaced(c.file_path, *replaced);
        }
        edited_.insert(c.file_path);
        // Numbered, so two changes of one path each keep their own content
        // (applied in order, the last one wins).
        const std::string staged = fmt::format("{}.staged", i);
        plan_.operations.push_back(WriteStaged{staged, c.file_path, trash_first});
        // Its hash and the staged file's identity come with the staging write.
        plan_.record.operations.push_back(JournaledOperation{JournalOperation::Write, c.file_path, {}, {}, {}});
        staged_.push_back(StagedContent{i, staged, plan_.record.operations.size() - 1});
        created_paths.push_back(c.file_path);
        if (!snapshot_) return {};
        if (c.operation == FileOperation::Create) {
          add_version(c.file_path, std::nullopt, *c.new_content, VersionTrigger::FileCreated, c.description);
        } else if (auto prior = prior_text(c.file_path)) {
          add_version(c.file_path, *prior, *c.new_content, {}, c.description);
          plan_.events.push_back(new_activity_event(ActivityType::VersionCreated, c.file_path, "", std::nullopt,
                                                    author_, c.description));
        }
        return {};
      }
    }
    return {};
  }

  // Version ids and event ids are fixed now, so that an accept that is undone
  // takes out exactly what it recorded.
  void choose_ids() {
    std::vector<std::string> paths;
    for (const auto& v : plan_.versions) paths.push_back(v.file_path);
    const auto ids = choose_version_ids(root_, paths);
    for (size_t i = 0; i < plan_.versions.size(); ++i) {
      plan_.versions[i].version_id = ids[i];
      plan_.record.versions.push_back(JournaledVersion{paths[i], ids[i]});
    }
    plan_.events.push_back(new_activity_event(ActivityType::ProposalAccepted, std::nullopt, std::nullopt,
                                              proposal_.id, author_, proposal_.description));
    for (const auto& e : plan_.events) plan_.record.events.push_back(e.id);
  }

  bool is_link(const std::string& path) const {
    auto st = stat_entry(dir_, path, Links::Inside, false);
    return st && S_ISLNK(st->st_mode);
  }

  const ProjectDir& dir_;
  const fs::path& root_;
  int staging_fd_;
  const Proposal& proposal_;
  bool snapshot_;
  const VersionSource& author_;
  JournalEntry& journal_;
  AcceptPlan plan_;
  std::map<std::string, size_t> originals_;
  std::map<std::string, std::string> original_bytes_;
  std::set<std::string> edited_;  // paths an earlier write of the proposal replaces
  // A write planned but not yet staged: its change, its name in the staging
  // folder and its operation in the record.
  struct StagedContent {
    size_t change;
    std::string name;
    size_t operation;
  };
  std::vector<StagedContent> staged_;
};

// The folders whose entries the operations changed, for the flush before
// the commit (the placed files' bytes were flushed before they were placed):
// the folders of every placed, deleted and moved path (both ends of a
// move), those holding the folders the accept made, and the data folder.
void add_applied(const ProjectDir& dir, const IntentRecord& record, FlushGroup& group) {
  std::set<std::string> folders;
  for (const auto& op : record.operations) {
    folders.insert(folder_of(op.path));
    if (op.destination) folders.insert(folder_of(*op.destination));
  }
  for (const auto& made : record.created_folders) folders.insert(folder_of(made));
  folders.insert(folder_of(versions_dir_rel()));  // the data folder: the activity feed's new name
  // Items moved to the Trash had its folders flushed by the move.
  add_project_folders(dir, folders, group);
}

// The accepted change's read records, text cache and moved history, after the
// commit (and again when an accept cut short there is finished: every step
// gives the same result when repeated).
void carry_accepted_changes(const fs::path& root, const Proposal& proposal, const PriorTexts& prior_texts) {
  std::vector<ReadRecordUpdate> reads;
  std::vector<std::pair<std::string, std::string>> moves;
  for (const FileChange& c : proposal.changes) {
    switch (c.operation) {
      case FileOperation::Create:
      case FileOperation::Edit:
        if (c.new_content) reads.push_back({c.file_path, *c.new_content});
        break;
      case FileOperation::Delete:
        reads.push_back({c.file_path, std::nullopt});
        remove_text_cache_entry(root, c.file_path);
        break;
      case FileOperation::Move: {
        if (!c.new_path) break;
        reads.push_back({c.file_path, std::nullopt});
        const auto prior = prior_texts.find(c.file_path);
        if (prior != prior_texts.end() && prior->second) reads.push_back({*c.new_path, *prior->second});
        (void)rename_version_history(root, c.file_path, *c.new_path);
        moves.emplace_back(c.file_path, *c.new_path);
        break;
      }
    }
  }
  (void)apply_read_updates(root, reads);
  if (!moves.empty()) {
    (void)rename_named_versions_paths(root, moves);
    (void)rename_activity_paths(root, moves);
  }
}

// The files whose histories the accept changed: those it recorded versions
// of, and where a move took a history.
std::vector<std::string> histories_changed(const std::vector<NewVersion>& versions, const Proposal& proposal) {
  std::vector<std::string> files;
  for (const auto& v : versions) files.push_back(v.file_path);
  for (const FileChange& c : proposal.changes) {
    if (c.operation == FileOperation::Move && c.new_path) files.push_back(*c.new_path);
  }
  return files;
}

// `commit_mark` holds the accept's record once it bears the commit mark:
// flushed before the proposal may be pruned from the file, so that no crash
// leaves the pruning on disk without the mark.
void prune_after_accept(AppState& state, const fs::path& root, const std::vector<std::string>& histories,
                        FlushGroup& commit_mark) {
  if (auto st = load_preferences(state); !st) {
    print_line(fmt::format("Warning: pruning skipped: {}", st.error()));
    return;
  }
  const auto [proposal_pruning, version_pruning] = with_lock(state.preferences, [](const Preferences& p) {
    return std::pair{p.proposal_pruning, p.version_pruning};
  });
  if (proposal_pruning.enabled) {
    // Unflushed, a power cut could keep the pruning and lose the mark: the
    // recovery would then keep the changes without knowing they were saved.
    (void)flush_all(commit_mark);
    if (auto pruned = prune_proposals(state, proposal_pruning); !pruned) {
      print_line(fmt::format("Warning: Proposal pruning failed: {}", pruned.error()));
    }
  }
  prune_versions_after_change(root, version_pruning, histories);
}

// Paths for a message: the first few, then how many more (a record read
// back may name thousands).
std::string listed(const std::vector<std::string>& paths) {
  constexpr size_t kShown = 10;
  std::string list;
  for (size_t i = 0; i < paths.size() && i < kShown; ++i) list += (i == 0 ? "" : ", ") + paths[i];
  if (paths.size() > kShown) list += fmt::format(" and {} more", paths.size() - kShown);
  return list;
}

std::string rollback_message(const std::string& error, const std::vector<std::string>& not_restored) {
  if (not_restored.empty()) return fmt::format("Proposal failed: {}. All changes have been rolled back.", error);
  return fmt::format("Proposal failed: {}. These files could not be put back: {}", error, listed(not_restored));
}

// The `id` member of the accepted proposal, which names its staging folder
// and is written into its versions and events (the record's proposal_id is
// the proposal's key in the file, almost always the same text).
const std::string& accepted_id(const IntentRecord& record) {
  return record.staging.empty() ? record.proposal_id : record.staging;
}

// Removes the staging folder of an accept cut short when it is surely that
// accept's: named after the proposal's key, and named by no other record (an
// accept of the same proposal running meanwhile). Any other is left to the
// sweep of stale staging folders.
void remove_own_staging(const ProjectDir& dir, const IntentRecord& record) {
  if (record.staging.empty() || record.staging != record.proposal_id) return;
  const auto records = journaled_changes(dir);
  const auto naming = std::count_if(records.begin(), records.end(),
                                    [&](const IntentRecord& r) { return r.staging == record.staging; });
  if (naming <= 1) remove_staging(dir, record.staging);
}

// Made by the record's accept: stamped at or after its start (a second's
// leeway for the rounding of stored times).
bool since_start(const DateTime& stamp, const IntentRecord& record) {
  return stamp.seconds >= record.started_at.seconds - 1;
}

// The versions a record names, as the version store holds them: those its
// accept recorded (its proposal's, made since it began), how many are not
// there (never recorded), and the first that is there but another change
// made.
struct NamedVersions {
  std::vector<std::pair<std::string, std::string>> own;
  size_t missing = 0;
  std::optional<std::string> foreign;
};

NamedVersions named_versions(const fs::path& root, const IntentRecord& record) {
  std::map<std::string, std::vector<std::string>> ids_by_path;
  for (const auto& v : record.versions) ids_by_path[v.path].push_back(v.version_id);
  NamedVersions named;
  for (const auto& [path, ids] : ids_by_path) {
    auto index = load_version_index(root, path);
    if (!index) continue;  // nothing can be told of it, nor taken out of it
    for (const auto& id : ids) {
      const auto v = std::find_if(index->versions.begin(), index->versions.end(),
                                  [&](const FileVersion& f) { return f.version_id == id; });
      if (v == index->versions.end()) {
        ++named.missing;
      } else if (v->proposal_id == accepted_id(record) && since_start(v->timestamp, record)) {
        named.own.emplace_back(path, id);
      } else if (!named.foreign) {
        named.foreign = fmt::format("the version {} of {} was not recorded by this accept", id, path);
      }
    }
  }
  return named;
}

// Undoes everything the accept did (the change failed before it was
// committed): puts every path back and takes out the versions and events it
// recorded, and only those (an event id is short: an older event may share it).
std::vector<std::string> undo_accept(const ProjectDir& dir, const IntentRecord& record) {
  const fs::path& root = dir.root;
  auto not_restored = put_back_originals(dir, record);
  if (auto st = remove_versions(root, named_versions(root, record).own); !st) {
    print_line(fmt::format("Warning: the versions of proposal {} could not all be taken out: {}", record.proposal_id,
                           st.error()));
  }
  std::set<std::string> versioned;
  for (const auto& v : record.versions) versioned.insert(v.path);
  // The accept's events: its proposal's, or the version events it records
  // for its files, which name no version (a save's event names its own).
  const auto own_event = [&](const ActivityEvent& e) {
    if (!since_start(e.timestamp, record)) return false;
    if (e.proposal_id) return *e.proposal_id == accepted_id(record);
    return e.activity_type == ActivityType::VersionCreated && e.version_id.value_or("x").empty() && e.file_path &&
           versioned.contains(*e.file_path);
  };
  if (auto st = remove_activities(root, record.events, own_event); !st) {
    print_line(fmt::format("Warning: the activity of proposal {} could not all be taken out: {}", record.proposal_id,
                           st.error()));
  }
  return not_restored;
}

// Why an accept's record read back cannot be acted on, or none: it must name
// only what an accept of its proposal changes. Every path passes the
// proposal path rules, every operation and version names a path whose
// original the record keeps, every kept file has its copy named by a content
// hash, and every folder it made holds a path that one of its writes or
// moves filled where nothing was.
std::optional<std::string> accept_record_refusal(const IntentRecord& r) {
  std::map<std::string, OriginalKind> kept;
  for (const auto& o : r.originals) {
    if (auto st = check_path_text(o.path, kSourceMessages); !st) return st.error();
    if (o.hash ? !is_content_hash(*o.hash) : o.kind == OriginalKind::File) {
      return fmt::format("the copy of {} is not named by a content hash", o.path);
    }
    kept.emplace(o.path, o.kind);
  }
  std::vector<std::string> filled;  // paths a write or a move filled where nothing was
  for (const auto& op : r.operations) {
    const bool is_move = op.operation == JournalOperation::Move;
    if (!kept.contains(op.path) || (is_move && (!op.destination || !kept.contains(*op.destination)))) {
      return fmt::format("an operation on {} touches a path whose original it does not keep", op.path);
    }
    const bool needs_hash = op.operation == JournalOperation::Write && r.applying;
    if (op.new_hash ? !is_content_hash(*op.new_hash) : needs_hash) {
      return fmt::format("the write of {} is not named by a content hash", op.path);
    }
    if (op.operation == JournalOperation::Delete) continue;
    const std::string& target = is_move ? *op.destination : op.path;
    const OriginalKind was = kept.at(target);
    if (was == OriginalKind::Absent || was == OriginalKind::Other) filled.push_back(target);
  }
  for (const auto& folder : r.created_folders) {
    if (auto st = check_path_text(folder, kSourceMessages); !st) return st.error();
    const bool holds_one = std::any_of(filled.begin(), filled.end(), [&](const std::string& p) {
      return p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '/';
    });
    if (!holds_one) return fmt::format("the folder {} is not one its changes made", folder);
  }
  for (const auto& v : r.versions) {
    if (!kept.contains(v.path)) return fmt::format("a version of {} names a path whose original it does not keep", v.path);
  }
  return std::nullopt;
}

// The changes an accept made, as its record names them: for its last steps
// when the proposal is no longer in the file. A write's new text is what its
// file holds while that is still what the write placed.
Proposal changes_of_record(const ProjectDir& dir, const IntentRecord& record) {
  Proposal proposal;
  proposal.id = record.proposal_id;
  for (const auto& op : record.operations) {
    FileChange c{op.path, op.destination, FileOperation::Edit, "", std::nullopt, std::nullopt, {}};
    switch (op.operation) {
      case JournalOperation::Write: {
        auto bytes = read_whole(dir, op.path, Links::Inside);
        if (bytes && op.new_hash && sha256_hex(*bytes) == *op.new_hash && is_valid_utf8(*bytes)) {
          c.new_content = std::move(*bytes);
        }
        break;
      }
      case JournalOperation::Delete: c.operation = FileOperation::Delete; break;
      case JournalOperation::Move: c.operation = FileOperation::Move; break;
    }
    proposal.changes.push_back(std::move(c));
  }
  return proposal;
}

// After the commit, a file a write placed that a power cut left empty or
// short gets the accepted text again, from the version store (a version of
// the accept keeps it); when no copy of it reads back, its old text, never
// nothing. Answers what was done, a line per file.
std::vector<std::string> rewrite_cut_short(const ProjectDir& dir, const IntentRecord& record) {
  std::vector<std::string> said;
  std::set<std::string> folders;
  for (const auto& op : record.operations) {
    if (!placed_but_cut_short(dir, op)) continue;
    auto text = read_original(dir.root, *op.new_hash);
    std::string how = "its accepted text was written again";
    if (!text) {
      const auto o = std::find_if(record.originals.begin(), record.originals.end(),
                                  [&](const PathOriginal& p) { return p.path == op.path && p.hash; });
      if (o != record.originals.end()) text = read_original(dir.root, *o->hash);
      how = "no copy of its accepted text was kept, so its old text was put back";
    }
    auto parent = open_parent(dir, op.path, Links::Inside);
    auto temp = text && parent ? create_temp_beside(parent->dir.fd, parent->name, std::nullopt, TempStyle::Document)
                               : Result<TempBeside>(fail("no copy"));
    if (!temp || !replace_with(*temp, *text)) {
      said.push_back(fmt::format("{} was left empty or cut short and could not be written again", op.path));
      continue;
    }
    folders.insert(folder_of(op.path));
    said.push_back(fmt::format("{} was left empty or cut short; {}", op.path, how));
  }
  (void)flush_project_folders(dir, folders);
  return said;
}

// The journal entry of one accept; removed when the accept ends, whatever
// way it ends, unless the process dies first.
struct AcceptJournal {
  JournalEntry entry;
  ~AcceptJournal() { close_journal_entry(entry); }
};

}  // namespace

Status check_proposal_path(const std::string& root, const std::string& path, bool is_destination) {
  const PathMessages& m = is_destination ? kDestinationMessages : kSourceMessages;
  if (auto st = check_path_text(path, m); !st) return st;
  // Links are followed: a path through a link that leads out is outside.
  if (!resolve_within(fs::path(root), fs::path(path))) {
    return fail(fmt::vformat(m.escapes, fmt::make_format_args(path)));
  }
  return {};
}

Status accept_proposal(AppState& state, const std::string& id) {
  const auto proposals_path = proposals_file_path(state);
  if (!proposals_path) return fail("Proposal not found");
  const fs::path root = proposals_path->parent_path();
  auto opened_dir = open_project_dir(root);
  if (!opened_dir) return opened_dir.failure();
  const ProjectDir& dir = *opened_dir;
  // A change an earlier process left unfinished is finished or undone first.
  (void)recover_interrupted_changes(state);

  // From here a crash leaves a record that the next opening acts on; it is
  // made before the proposals lock is taken, so that a crash can hardly leave
  // the lock without a record naming it. Until the record is complete, its
  // writes only help the clean-up after a crash: their failures (a full
  // disk) are left to the writes that follow.
  IntentRecord record;
  record.kind = ChangeKind::Accept;
  record.owner_pid = ::getpid();
  record.started_at = utc_now();
  record.proposal_id = id;
  auto opened = open_journal_entry(dir);
  if (!opened) return opened.failure();
  AcceptJournal journal{std::move(*opened)};
  (void)write_journal_entry(journal.entry, record, false);
  const JournalLockWatch watch(dir, journal.entry);

  // The lock is held until the accepted status is saved: the connector cannot
  // change the proposal meanwhile, and an applied proposal is never left
  // pending because the status could not be saved.
  auto locked = acquire_file_lock(dir, kProposalsFileName);
  if (!locked) return locked.failure();
  std::optional<FileLockGuard> lock(std::move(*locked));

  std::optional<Proposal> found;
  if (auto st = update_proposals_locked(state, [&](ProposalsState& set) -> Result<ProposalsChange> {
        const auto it = set.proposals.find(id);
        if (it != set.proposals.end()) found = clone_proposal(it->second);
        return ProposalsChange::Unchanged;
      });
      !st) {
    return st;
  }
  if (!found) return fail("Proposal not found");
  const Proposal& proposal = *found;
  if (proposal.status != ProposalStatus::Pending) return fail("Proposal is not pending");
  if (auto st = load_preferences(state); !st) return st;
  const bool snapshot_flag =
      with_lock(state.preferences, [](const Preferences& p) { return p.auto_versioning.snapshot_on_proposal; });
  const VersionSource author = author_of(proposal.source);

  const std::string& pid = proposal.id;
  if (!is_single_folder_name(pid)) return fail(fmt::format("Invalid path characters in proposal: {}", pid));
  // Its record must stay within what a recovery reads back.
  if (proposal.changes.size() > kMaxRecordEntries / 2) {
    return fail(fmt::format("Proposal has too many changes to accept at once ({}, at most {})",
                            proposal.changes.size(), kMaxRecordEntries / 2));
  }
  // Every path is checked side by side; the first refusal in the changes'
  // order is answered.
  std::vector<Status> checked(proposal.changes.size());
  parallel_for(checked.size(), worker_threads(kMaxPlanThreads), kPathsPerPlanThread, [&](size_t i) {
    const FileChange& c = proposal.changes[i];
    checked[i] = check_proposal_path(root.native(), c.file_path, false);
    if (checked[i] && c.new_path) checked[i] = check_proposal_path(root.native(), *c.new_path, true);
  });
  for (Status& st : checked) {
    if (!st) return st;
  }

  // The staging folder is named in the record before it is made.
  record.staging = pid;
  (void)write_journal_entry(journal.entry, record, false);
  auto staging = make_folders(dir, staging_path(pid), Links::None);
  if (!staging) {
    remove_staging(dir, pid);
    return fail(fmt::format("Failed to create staging directory: {}", staging.error()));
  }
  set_hidden_attribute(shown_path(dir, kStagingDirName));

  auto plan = Planner(dir, staging->fd.fd, proposal, snapshot_flag, author, record, journal.entry).plan();
  if (!plan) {
    remove_staging(dir, pid);
    return plan.failure();
  }
  plan->record.applying = true;
  record = std::move(plan->record);
  // The originals and the record reach the disk before the first change.
  Status durable = write_journal_entry(journal.entry, record, false);
  if (durable) {
    plan->before_apply.add_copy(journal.entry.fd.fd);
    plan->before_apply.add_copy(journal.entry.folder.fd);
    durable = flush_all(plan->before_apply);
  }
  if (!durable) {
    remove_staging(dir, pid);
    return durable;
  }

  // The versions and events go in before the commit, so that the commit is
  // the one step that decides; undoing takes them out again by their ids.
  // They are recorded while the operations run: neither reads what the
  // other writes, and an accept that fails takes them out as a crash would.
  // The record names the locks the recording takes, whichever thread takes
  // them: those of a killed accept are then removed at once, and its undoing
  // finds the stores free.
  size_t done = 0;
  Status applied;
  Status versions_recorded;
  Status events_recorded;
  FlushGroup before_commit;
  const LockTakenHook note_locks = current_lock_taken_hook();
  parallel_for(2, 2, 1, [&](size_t way) {
    if (way == 0) {
      applied = apply_proposal_operations(dir, staging->fd.fd, plan->operations, done);
      return;
    }
    LockTakenHook previous = set_lock_taken_hook(note_locks);
    versions_recorded = record_versions(root, plan->versions, author, &before_commit);
    events_recorded = record_activities(root, plan->events, &before_commit);
    set_lock_taken_hook(std::move(previous));
  });
  if (!applied) print_line(fmt::format("Proposal {} failed after {} operations, rolling back...", id, done));
  // The versions keep what the accept replaces: without them it is not done.
  // The activity feed only tells of it, so its failure is a warning.
  if (applied && !versions_recorded) applied = versions_recorded;
  if (applied) {
    add_applied(dir, record, before_commit);
    applied = flush_all(before_commit);
  }
  if (applied) {
    applied = update_proposals_locked(state, [&](ProposalsState& set) -> Result<ProposalsChange> {
      const auto it = set.proposals.find(id);
      if (it == set.proposals.end()) return fail("the proposal was removed meanwhile");
      it->second.status = ProposalStatus::Accepted;
      return ProposalsChange::Save;
    });
  }
  if (!applied) {
    const auto not_restored = undo_accept(dir, record);
    remove_staging(dir, pid);
    refresh_graph_after_proposal(state, root, proposal);
    return fail(rollback_message(applied.error(), not_restored));
  }
  if (!events_recorded) {
    print_line(fmt::format("Warning: the activity of proposal {} was not recorded: {}", id, events_recorded.error()));
  }
  // The commit mark, before the proposals lock is let go: from here nothing
  // another step or process does to the proposals file (pruning the
  // proposal, a file that no longer parses) makes a recovery undo the accept.
  // Without the mark a recovery still finds the accepted status in the file.
  record.committed = true;
  (void)write_journal_entry(journal.entry, record, false);
  // The mark is durable before the record can go and before the answer (the
  // saved status's name was flushed into the root by its save): a power cut
  // then finds the accept committed one way or the other.
  FlushGroup commit_mark;
  commit_mark.add_copy(journal.entry.fd.fd);
  commit_mark.add_copy(journal.entry.folder.fd);
  lock.reset();
  if (auto flushed = flush_all(commit_mark); !flushed) {
    print_line(fmt::format("Warning: the accept of proposal {} may not be durable yet: {}", id, flushed.error()));
  }

  // What follows the commit goes several ways at once: the graph; the read
  // records and clean-up; the pruning, after them when a move takes a
  // history along, beside them otherwise. None waits on another.
  const bool moves_history = std::any_of(proposal.changes.begin(), proposal.changes.end(),
                                         [](const FileChange& c) { return c.operation == FileOperation::Move; });
  const auto prune = [&] {
    prune_after_accept(state, root, histories_changed(plan->versions, proposal), commit_mark);
  };
  // The record names the locks these ways take too, whichever thread runs
  // them: a kill while one is held leaves no lock that holds the recovery
  // back.
  parallel_for(moves_history ? 2 : 3, 3, 1, [&](size_t way) {
    const LockTakenHook previous = set_lock_taken_hook(note_locks);
    switch (way) {
      case 0: refresh_graph_after_proposal(state, root, proposal); break;
      case 1:
        carry_accepted_changes(root, proposal, plan->prior_texts);
        remove_staging(dir, pid);
        close_journal_entry(journal.entry);
        if (moves_history) prune();
        break;
      case 2: prune(); break;
    }
    set_lock_taken_hook(previous);
  });
  return {};
}

std::optional<std::string> finish_interrupted_accept(AppState& state, const ProjectDir& dir, AbandonedChange& change) {
  const fs::path& root = dir.root;
  const IntentRecord& record = *change.record;
  if (const auto refusal = accept_record_refusal(record)) return set_aside_journal_entry(change.entry, *refusal);
  release_held_locks(dir, change.locks);
  auto finish = [&] {
    remove_own_staging(dir, record);
    close_journal_entry(change.entry);
  };
  if (!record.applying) {
    finish();  // nothing in the project had changed yet
    return std::nullopt;
  }
  // An index the accept wrote that a power cut left empty or cut short is
  // set aside, so that the histories go on rather than failing every load.
  std::set<std::string> versioned;
  for (const auto& v : record.versions) versioned.insert(v.path);
  for (const auto& path : versioned) {
    if (auto said = set_aside_damaged_index(dir, path)) print_line(*said);
  }
  // Whether the accept was committed: its mark says so. A record without one
  // (cut short before the mark, or written before marks were made) asks the
  // saved status; a proposals file that exists but cannot be read tells
  // nothing then, and the record waits.
  if (!record.committed) {
    if (auto text = read_whole(dir, kProposalsFileName, Links::None); !text && text.error_code() != ENOENT) {
      return fmt::format("Warning: an interrupted accept of proposal {} could not be finished: {} cannot be read",
                         record.proposal_id, kProposalsFileName);
    }
  }
  (void)reload_proposals(state);
  const auto proposal = with_lock(state.proposals, [&](const ProposalsState& set) -> std::optional<Proposal> {
    const auto it = set.proposals.find(record.proposal_id);
    if (it == set.proposals.end()) return std::nullopt;
    return clone_proposal(it->second);
  });
  const bool saved_accepted = proposal && proposal->status == ProposalStatus::Accepted;
  const bool committed = record.committed || saved_accepted;
  const NamedVersions versions = named_versions(root, record);
  // A proposal gone from the file (pruned, or the file set aside as corrupt)
  // may have been accepted: its changes are kept, never undone on a guess.
  // Only an accept whose versions were not all recorded surely never got to
  // its commit.
  const bool maybe_committed = !proposal && versions.missing == 0;
  if (committed || maybe_committed) {
    if (carry_over_locked(dir)) {
      return fmt::format("Warning: the accept of proposal {} waits for a lock to finish its last steps",
                         record.proposal_id);
    }
    const auto rewritten = rewrite_cut_short(dir, record);
    for (const auto& line : rewritten) print_line(fmt::format("Recovery: {}", line));
    PriorTexts prior;
    for (const auto& o : record.originals) {
      if (!o.hash) continue;
      auto bytes = read_original(root, *o.hash);
      if (bytes && is_valid_utf8(*bytes)) prior[o.path] = std::move(*bytes);
    }
    carry_accepted_changes(root, saved_accepted ? *proposal : changes_of_record(dir, record), prior);
    finish();
    std::string repaired;
    for (const auto& line : rewritten) repaired += "; " + line;
    if (committed) {
      return fmt::format("Warning: an interrupted accept of proposal {} had been saved; its last steps were finished{}",
                         record.proposal_id, repaired);
    }
    std::vector<std::string> touched;
    for (const auto& o : record.originals) touched.push_back(o.path);
    return fmt::format("Warning: an interrupted accept of proposal {} is no longer in {}, so whether it had been "
                       "saved cannot be told; its changes are kept ({}){}",
                       record.proposal_id, kProposalsFileName, listed(touched), repaired);
  }

  // Never committed: undone, unless the record names versions that another
  // change recorded (then nothing is undone from it).
  if (versions.foreign) return set_aside_journal_entry(change.entry, *versions.foreign);
  const auto not_restored = undo_accept(dir, record);
  std::vector<std::string> touched;
  for (const auto& o : record.originals) touched.push_back(o.path);
  std::string said = fmt::format("The accept of proposal {} was interrupted and has been undone ({})",
                                 record.proposal_id, listed(touched));
  if (!not_restored.empty()) said += fmt::format("; these files could not be put back: {}", listed(not_restored));
  (void)record_activity(root, ActivityType::FileRestored, std::nullopt, std::nullopt, record.proposal_id,
                        VersionSourceSystem{}, said);
  finish();
  return "Warning: " + said;
}

}  // namespace velna
