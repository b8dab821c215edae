// Finishing or undoing changes cut short, and sweeping what they left.
#include "commands/interrupted_changes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "commands/graph_bodies.hpp"
#include "commands/accept_recovery.hpp"
#include "commands/proposal_accept.hpp"
#include "commands/rename_carry_over.hpp"
#include "platform/project_dir.hpp"
#include "platform/temp_names.hpp"
#include "proposals/decision_records.hpp"
#include "proposals/proposals_file.hpp"
#include "proposals/reads_file.hpp"
#include "state/change_journal.hpp"
#include "support/background.hpp"
#include "support/log.hpp"
#include "versions/content_store.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Old enough that no running write still uses the file: a write takes well
// under a second, and the temp file's time moves with every byte written.
constexpr std::chrono::seconds kStaleAge{60};

bool older_than_stale_age(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - st.st_mtim.tv_sec > kStaleAge.count();
}

bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Which names a folder's sweep takes for this program's temp files.
enum class TempNames {
  Documents,  // beside documents: the marked document form only
  Root,       // the project root: that, and the temps of the shared files
  Data,       // Velna's data folder: every temp of a store
};

// The writer of a temp file of this program's, by the name alone; none for
// any other name. The shared files' temps follow the protocol the connector
// shares (their names are Velna's own, never a document's): they go as
// every orphan of that protocol goes, the connector's included.
std::optional<long> temp_writer(std::string_view name, TempNames names) {
  if (names == TempNames::Data) return store_temp_writer(name);
  if (auto writer = document_temp_writer(name)) return writer;
  if (names != TempNames::Root) return std::nullopt;
  for (const std::string_view shared : {std::string_view(kProposalsFileName), std::string_view(kReadsFileName)}) {
    if (name.starts_with(shared) && name.substr(shared.size()).starts_with(".tmp.")) return store_temp_writer(name);
  }
  return std::nullopt;
}

// Removes, among the files of an open folder, the temp files that are stale:
// old enough, or written by a process known to be gone (the owner of a
// change that was just recovered).
void sweep_temp_entries(int folder, const std::vector<FolderEntry>& entries, const fs::path& shown, TempNames names,
                        const std::set<long>& gone_writers) {
  for (const auto& e : entries) {
    const auto writer = temp_writer(e.name, names);
    if (!writer) continue;
    struct stat st{};
    if (::fstatat(folder, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool stale = (gone_writers.contains(*writer) && process_gone(*writer)) || older_than_stale_age(st);
    if (stale && ::unlinkat(folder, e.name.c_str(), 0) == 0) {
      print_line(fmt::format("Cleaned orphaned temp file: {}", (shown / e.name).native()));
    }
  }
}

void sweep_temp_files(int folder, const fs::path& shown, TempNames names, const std::set<long>& gone_writers) {
  if (auto entries = list_open_folder(folder)) sweep_temp_entries(folder, *entries, shown, names, gone_writers);
}

// Folders this deep and less stay open while the sweep is inside them;
// deeper ones are opened from the root, so the sweep holds at most this many
// descriptors however wide or deep the project is.
constexpr size_t kSweepHeldFolders = 64;

// Temp files of interrupted document writes anywhere in the project (a save
// killed mid-write leaves one beside its document), depth first: the folders
// from the root to the one being looked at are held, each opened through
// the one before it; links and hidden folders are not entered. Runs off the
// command thread; touches nothing but stale temp files.
void sweep_document_temps(const fs::path& root) {
  auto dir = open_project_dir(root);
  if (!dir) return;
  struct Folder {
    UniqueFd fd;  // none once deeper than kSweepHeldFolders
    std::string rel;
    std::vector<FolderEntry> entries;
    size_t next = 0;
  };
  std::vector<Folder> path;
  const auto enter = [&](UniqueFd fd, std::string rel) {
    // One listing serves the sweep and the walk.
    auto entries = list_open_folder(fd.fd);
    if (!entries) return;
    sweep_temp_entries(fd.fd, *entries, shown_path(*dir, rel), rel.empty() ? TempNames::Root : TempNames::Documents,
                       {});
    if (path.size() >= kSweepHeldFolders) fd.reset();
    path.push_back(Folder{std::move(fd), std::move(rel), std::move(*entries), 0});
  };
  enter(UniqueFd(::fcntl(dir->fd.fd, F_DUPFD_CLOEXEC, 0)), std::string());
  while (!path.empty()) {
    Folder& folder = path.back();
    if (folder.next == folder.entries.size()) {
      path.pop_back();
      continue;
    }
    const FolderEntry& e = folder.entries[folder.next++];
    if (e.type != DT_DIR || e.name.starts_with(".")) continue;
    std::string rel = folder.rel.empty() ? e.name : folder.rel + "/" + e.name;
    UniqueFd sub;
    if (folder.fd.valid()) {
      sub = UniqueFd(::openat(folder.fd.fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else if (auto opened = open_folder(*dir, rel, Links::None)) {
      sub = std::move(opened->fd);
    }
    // `folder` is invalid once the path grows.
    if (sub.valid()) enter(std::move(sub), std::move(rel));
  }
}

// Staging folders that no change names any more.
void sweep_staging(const ProjectDir& dir) {
  auto staging = open_folder(dir, kStagingDirName, Links::None);
  if (!staging) return;
  auto entries = list_open_folder(staging->fd.fd);
  if (!entries) return;
  // Running accepts name theirs in a record written before the folder is made.
  std::set<std::string> named;
  for (const auto& record : journaled_changes(dir)) named.insert(record.staging);
  for (const auto& e : *entries) {
    struct stat st{};
    if (named.contains(e.name) || ::fstatat(staging->fd.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !older_than_stale_age(st)) {
      continue;
    }
    if (remove_tree_at(staging->fd.fd, e.name)) {
      print_line(fmt::format("Cleaned stale staging folder: {}", (shown_path(dir, kStagingDirName) / e.name).native()));
    }
  }
}

// The project's own folders an abandoned change wrote in, and the documents'
// folders it named.
std::set<std::string> folders_of(const IntentRecord& record) {
  std::set<std::string> folders;
  auto add = [&](const std::string& rel) {
    const size_t slash = rel.rfind('/');
    folders.insert(slash == std::string::npos ? std::string() : rel.substr(0, slash));
    folders.insert(fmt::format(".velna.nosync/versions/{}", folder_key(rel)));
  };
  for (const auto& o : record.originals) add(o.path);
  for (const auto& v : record.versions) add(v.path);
  if (record.link_rewrites) {
    for (const auto& r : *record.link_rewrites) add(r.file_path);
  }
  return folders;
}

// Recovers, then sweeps the folders the recovered changes wrote in (at an
// opening also the root, the data folder and its content and journal
// folders, and the stale staging folders).
std::atomic<bool> document_sweep_at_open{true};

std::vector<std::string> recover_and_sweep(AppState& state, bool at_open) {
  std::vector<std::string> warnings;
  const auto root_text = root_path_copy(state);
  if (!root_text) return warnings;
  auto opened = open_project_dir(*root_text);
  if (!opened) return warnings;
  const ProjectDir& dir = *opened;
  const std::string data_dir = ".velna.nosync";
  std::set<long> gone_writers;
  std::set<std::string> touched;
  // The decision records too: an accept killed while it wrote its record
  // leaves that record's temp file there.
  if (at_open) {
    touched = {"", data_dir, data_dir + "/content", std::string(kJournalDirPath), std::string(kDecisionsDirPath)};
  }
  for (auto& change : claim_abandoned_changes(dir)) {
    if (!change.record) {
      // Cut short while it was first written: nothing had changed yet.
      release_held_locks(dir, change.locks);
      close_journal_entry(change.entry);
      continue;
    }
    gone_writers.insert(static_cast<long>(change.record->owner_pid));
    const auto folders = folders_of(*change.record);
    touched.insert(folders.begin(), folders.end());
    touched.insert({"", data_dir, std::string(kDecisionsDirPath)});
    std::optional<std::string> said;
    {
      // A crash during the recovery leaves its own locks noted too.
      const JournalLockWatch watch(dir, change.entry);
      switch (change.record->kind) {
        case ChangeKind::Accept: said = finish_interrupted_accept(state, dir, change); break;
        case ChangeKind::Rename: said = finish_interrupted_rename(state, dir, change); break;
        case ChangeKind::LinkRewrite: said = finish_interrupted_link_rewrite(state, dir, change); break;
      }
    }
    if (said) {
      print_line(*said);
      warnings.push_back(*said);
    }
  }
  for (const auto& folder : touched) {
    // Beside documents only marked temp files are ours; in the data folder all are.
    const bool in_data = folder.starts_with(data_dir);
    const TempNames names = in_data ? TempNames::Data : folder.empty() ? TempNames::Root : TempNames::Documents;
    auto opened_folder = open_folder(dir, folder, in_data ? Links::None : Links::Inside);
    if (opened_folder) sweep_temp_files(opened_folder->fd.fd, shown_path(dir, folder), names, gone_writers);
  }
  if (at_open) {
    sweep_staging(dir);
    if (document_sweep_at_open.load()) (void)background().spawn([root = dir.root] { sweep_document_temps(root); });
  }
  return warnings;
}

}  // namespace

std::vector<std::string> recover_interrupted_changes(AppState& state) { return recover_and_sweep(state, false); }

std::vector<std::string> recover_project_at_open(AppState& state) { return recover_and_sweep(state, true); }

void sweep_document_temps_at_open(bool on) { document_sweep_at_open.store(on); }

}  // namespace velna
