// Planning an accept: reading originals, staging, keeping the old bytes.
#include "commands/accept_plan.hpp"
#include "commands/accept_review.hpp"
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
          const VersionSource& author, const IntentRecord& record, JournalEntry& journal,
          const ReviewedChanges& reviewed)
      : dir_(dir), root_(dir.root), staging_fd_(staging_fd), proposal_(proposal), snapshot_(snapshot_flag),
        author_(author), journal_(journal), reviewed_(reviewed) {
    plan_.record = record;
  }

  Result<AcceptPlan> plan() {
    read_originals();
    if (auto st = check_reviewed(); !st) return st.failure();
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

  // Each reviewed change's file still holds the text the review showed.
  Status check_reviewed() const {
    for (const auto& [i, review] : reviewed_) {
      const FileChange& c = proposal_.changes.at(i);
      const auto found = originals_.find(c.file_path);
      if (found == originals_.end()) continue;  // the change touches nothing
      if (auto st = check_seen_original(c, review, plan_.record.originals[found->second]); !st) return st;
    }
    return {};
  }

  Status check_edit_target(size_t i, const std::vector<std::string>& created_paths) const {
    const FileChange& c = proposal_.changes[i];
    if (c.operation != FileOperation::Edit) return {};
    const auto review = reviewed_.find(i);
    const bool made_earlier = std::find(created_paths.begin(), created_paths.end(), c.file_path) != created_paths.end();
    return check_edit_of_absent(c, original(c.file_path), review == reviewed_.end() ? nullptr : &review->second,
                                made_earlier);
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
    if (original_bytes_.empty() && plan_.versions.empty()) return {};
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
    add_version_texts(writes, whose);
    if (writes.empty()) return {};
    size_t failed = 0;
    // Their folder joins the group, flushed with the record before the apply.
    if (auto written = write_store_files(dir_, writes, &failed, &plan_.before_apply, &plan_.before_apply); !written) {
      return fail(fmt::format("Failed to keep {}: Failed to store content: {}", *whose[failed], written.error()));
    }
    return {};
  }

  // The texts the accept's versions name go with the old bytes: the content
  // folder is then flushed once, before the apply, and the recording after
  // finds them kept. Looked for side by side; a text that cannot be looked
  // at is left to the recording, which answers its error.
  void add_version_texts(std::vector<StoreFileWrite>& writes, std::vector<const std::string*>& whose) const {
    std::vector<std::pair<const std::string*, std::string_view>> texts;
    for (const NewVersion& v : plan_.versions) {
      texts.emplace_back(&v.file_path, v.text);
      if (v.before_text) texts.emplace_back(&v.file_path, *v.before_text);
    }
    std::vector<Result<std::optional<StoreFileWrite>>> found(texts.size(), std::optional<StoreFileWrite>());
    parallel_for(texts.size(), worker_threads(kMaxPlanThreads), kPathsPerPlanThread, [&](size_t i) {
      found[i] = content_to_store(dir_, compute_content_hash(texts[i].second), texts[i].second);
    });
    std::set<std::string> taken;
    for (const StoreFileWrite& w : writes) taken.insert(w.rel);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (!found[i] || !*found[i] || !taken.insert((*found[i])->rel).second) continue;
      writes.push_back(std::move(**found[i]));
      whose.push_back(texts[i].first);
    }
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
                fmt::format("Before “{}” replaced it", proposal_.description.empty() ? proposal_.id : proposal_.description));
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
          note_activity(c.file_path, c.description);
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
            // A file without a history yet gets its move recorded straight
            // under the new name, rather than a history made under the old
            // name only to be carried over after the commit. One with a
            // history keeps its record there, next to the version before it,
            // and the history follows the file after the commit.
            const std::string& kept_at = has_history(c.file_path) ? c.file_path : *c.new_path;
            add_version(kept_at, *prior, "", {}, fmt::format("Moved to {}", *c.new_path));
            add_version(*c.new_path, std::nullopt, *prior, VersionTrigger::FileCreated,
                        fmt::format("Moved from {}", c.file_path));
          }
          note_activity(*c.new_path, fmt::format("Moved from {}", c.file_path));
        }
        return {};
      }
      case FileOperation::Create:
      case FileOperation::Edit: {
        if (!c.new_content) return {};
        if (auto st = check_edit_target(i, created_paths); !st) return st;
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
        if (c.operation == FileOperation::Create || !prior_text(c.file_path)) {
          add_version(c.file_path, std::nullopt, *c.new_content, VersionTrigger::FileCreated, c.description);
          note_activity(c.file_path, c.description);
        } else if (auto prior = prior_text(c.file_path)) {
          add_version(c.file_path, *prior, *c.new_content, {}, c.description);
          note_activity(c.file_path, c.description);
        }
        return {};
      }
    }
    return {};
  }

  // Every file the accept writes, creates, moves or deletes is a row of the
  // activity under the accept's own.
  void note_activity(const std::string& path, const std::string& description) {
    plan_.events.push_back(new_activity_event(ActivityType::VersionCreated, path, "", proposal_.id, author_, description));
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

  // Whether versions of the path are stored; an index that cannot be read
  // counts as one.
  bool has_history(const std::string& path) const {
    auto index = load_version_index(dir_, path);
    return !index || !index->versions.empty();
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
  const ReviewedChanges& reviewed_;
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

}  // namespace

VersionSource author_of(const ProposalSource& source) {
  switch (source.type) {
    case ProposalSourceType::User: return VersionSourceHuman{source.identifier, "User"};
    case ProposalSourceType::Ai: return VersionSourceAi{source.identifier, "Claude"};
    case ProposalSourceType::Collaborator: return VersionSourceAi{source.identifier, "Collaborator"};
  }
  return VersionSourceSystem{};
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

Result<AcceptPlan> plan_accept(const ProjectDir& dir, int staging_fd, const Proposal& proposal, bool snapshot_flag,
                               const VersionSource& author, const IntentRecord& record, JournalEntry& journal,
                               const ReviewedChanges& reviewed) {
  return Planner(dir, staging_fd, proposal, snapshot_flag, author, record, journal, reviewed).plan();
}

}  // namespace velna
