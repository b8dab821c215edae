// Finishing or undoing changes cut short, and sweeping what they left.
#include "commands/interrupted_changes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "commands/proposal_accept.hpp"
#include "commands/rename_carry_over.hpp"
#include "state/change_journal.hpp"
#include "state/data_dirs.hpp"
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

// The writer's process id in a temp name "<anything>.tmp.<pid>.<number>",
// the form of every temp file this program writes.
std::optional<long> temp_writer(std::string_view name) {
  const size_t at = name.rfind(".tmp.");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(at + 5);
  const size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return std::nullopt;
  long pid = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (i == dot) continue;
    if (c < '0' || c > '9') return std::nullopt;
    if (i < dot) pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Removes, among the folder's files, the temp files that are stale: old
// enough, or written by a process known to be gone (the owner of a change
// that was just recovered).
void sweep_temp_files(const fs::path& folder, bool hidden_only, const std::set<long>& gone_writers) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
  if (!listing) return;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (hidden_only && !name.starts_with(".")) continue;
    const auto writer = temp_writer(name);
    if (!writer) continue;
    struct stat st{};
    if (::fstatat(::dirfd(listing.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool stale = (gone_writers.contains(*writer) && process_gone(*writer)) || older_than_stale_age(st);
    if (stale && ::unlinkat(::dirfd(listing.get()), e->d_name, 0) == 0) {
      print_line(fmt::format("Cleaned orphaned temp file: {}", (folder / std::string(name)).native()));
    }
  }
}

// Hidden temp files of interrupted document writes anywhere in the project
// (a save killed mid-write leaves one beside its document): every folder is
// visited, links and hidden folders are not entered. Runs off the command
// thread; touches nothing but stale temp files.
void sweep_document_temps(const fs::path& root) {
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
    if (!listing) continue;
    while (const dirent* e = ::readdir(listing.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      if (::fstatat(::dirfd(listing.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!name.starts_with(".")) folders.push_back(folder / std::string(name));
      } else if (S_ISREG(st.st_mode) && name.starts_with(".") && temp_writer(name) && older_than_stale_age(st) &&
                 ::unlinkat(::dirfd(listing.get()), e->d_name, 0) == 0) {
        print_line(fmt::format("Cleaned orphaned temp file: {}", (folder / std::string(name)).native()));
      }
    }
  }
}

// Staging folders that no change names any more.
void sweep_staging(const fs::path& root) {
  const fs::path staging_root = root / kStagingDirName;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(staging_root.c_str()), &::closedir);
  if (!listing) return;
  // Running accepts name theirs in a record written before the folder is made.
  std::set<std::string> named;
  for (const auto& record : journaled_changes(root)) named.insert(record.staging);
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || named.contains(std::string(name))) continue;
    struct stat st{};
    if (::fstatat(::dirfd(listing.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !older_than_stale_age(st)) continue;
    stale.emplace_back(name);
  }
  for (const auto& name : stale) {
    std::error_code ec;
    if (fs::remove_all(staging_root / name, ec) > 0 && !ec) {
      print_line(fmt::format("Cleaned stale staging folder: {}", (staging_root / name).native()));
    }
  }
}

// The folders an abandoned change wrote in: the documents' folders and the
// version folders of the files it named.
std::set<fs::path> folders_of(const fs::path& root, const IntentRecord& record) {
  std::set<fs::path> folders;
  auto add = [&](const std::string& rel) {
    folders.insert((root / rel).parent_path());
    if (auto dir = version_dir_path(root, rel)) folders.insert(*dir);
  };
  for (const auto& o : record.originals) add(o.path);
  for (const auto& v : record.versions) add(v.path);
  return folders;
}

}  // namespace

namespace {

// Recovers, and sweeps the folders the recovered changes wrote in plus `more`.
std::vector<std::string> recover_and_sweep(AppState& state, bool at_open) {
  std::vector<std::string> warnings;
  const auto root_text = root_path_copy(state);
  if (!root_text) return warnings;
  const fs::path root(*root_text);
  std::set<long> gone_writers;
  std::set<fs::path> touched;
  if (at_open) touched = {root, project_data_dir(root), content_dir_path(root), journal_dir(root)};
  for (auto& change : claim_abandoned_changes(root)) {
    if (!change.record) {
      // Cut short while it was first written: nothing had changed yet.
      release_held_locks(root, change.locks);
      close_journal_entry(change.entry);
      continue;
    }
    gone_writers.insert(static_cast<long>(change.record->owner_pid));
    const auto folders = folders_of(root, *change.record);
    touched.insert(folders.begin(), folders.end());
    touched.insert(root);
    touched.insert(project_data_dir(root));
    std::optional<std::string> said;
    {
      // A crash during the recovery leaves its own locks noted too.
      const JournalLockWatch watch(root, change.entry);
      said = change.record->kind == ChangeKind::Accept ? finish_interrupted_accept(state, root, change)
                                                       : finish_interrupted_rename(state, root, change);
    }
    if (said) {
      print_line(*said);
      warnings.push_back(*said);
    }
  }
  const std::string data_dir = project_data_dir(root).native();
  for (const auto& folder : touched) {
    // Beside documents only hidden temp files are ours; in the data folder all are.
    const bool in_data = folder.native().starts_with(data_dir);
    sweep_temp_files(folder, !in_data, gone_writers);
  }
  if (at_open) {
    sweep_staging(root);
    (void)background().spawn([root] { sweep_document_temps(root); });
  }
  return warnings;
}

}  // namespace

std::vector<std::string> recover_interrupted_changes(AppState& state) { return recover_and_sweep(state, false); }

std::vector<std::string> recover_project_at_open(AppState& state) { return recover_and_sweep(state, true); }

}  // namespace velna
