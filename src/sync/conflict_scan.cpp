// The conflict scan over the project's files.
#include "sync/conflict_scan.hpp"

#include <string_view>
#include <unordered_set>

#include "cloud_detect/cloud_detect.hpp"
#include "platform/home.hpp"
#include "platform/project_dir.hpp"
#include "state/documents.hpp"
#include "state/walkers.hpp"
#include "sync/conflict_history.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

// The folder keeps its slash, so folder + original is a path again: "sub/Note 2.md" gives "sub/"
// and "Note 2.md", and a file in the root gives an empty folder. Both are views into rel, which
// must outlive them.
std::pair<std::string_view, std::string_view> folder_and_name(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash + 1), rel.substr(slash + 1)};
}

// A cheap first look that lets almost every name through without any
// reading: every kind of copy name has a hyphen, a space or an underscore.
bool may_be_copy_name(std::string_view name) { return name.find_first_of("- _") != std::string_view::npos; }

// Goes from cheap evidence to costly: the OneDrive folder settles a OneDrive name without any
// reading, and the two texts are read only once the note is known to have kept versions. Whatever
// can't be opened or read counts as no evidence, so the file is not listed. A numbered name needs
// the history even in a OneDrive folder.
bool weak_copy_holds(const fs::path& root, const std::optional<ProjectDir>& dir, const ConflictName& reading,
                     const std::string& note, const std::string& copy, bool onedrive_folder) {
  if (reading.client == SyncClient::OneDrive && onedrive_folder) return true;
  if (!dir) return false;
  const auto kept = recent_kept_texts(root, note);
  if (kept.empty()) return false;
  auto note_text = read_document(*dir, note);
  auto copy_text = read_document(*dir, copy);
  if (!note_text || !copy_text) return false;
  return descend_from_one_version(kept, *note_text, *copy_text);
}

bool in_onedrive_folder(const fs::path& root) {
  return cloud_provider_for_path(root.string(), home_dir()) == CloudProvider::OneDrive;
}

}  // namespace

std::vector<SyncConflict> conflicts_among(const fs::path& root, const std::vector<std::string>& files,
                                          bool onedrive_folder) {
  std::vector<SyncConflict> found;
  std::unordered_set<std::string_view> present(files.begin(), files.end());
  std::optional<ProjectDir> dir;  // opened at the first weak name that needs reading
  bool dir_tried = false;
  for (const auto& path : files) {
    const auto [folder, name] = folder_and_name(path);
    if (!may_be_copy_name(name)) continue;
    for (const auto& reading : conflict_name_readings(name)) {
      std::string note = std::string(folder) + reading.original;
      if (!present.count(note)) continue;
      if (reading.weak) {
        // An empty dir could mean "not tried" or "could not be opened"; the flag keeps a failed
        // open from being repeated at every weak name.
        if (!dir_tried) {
          dir_tried = true;
          if (auto opened = open_project_dir(root)) dir = std::move(*opened);
        }
        if (!weak_copy_holds(root, dir, reading, note, path, onedrive_folder)) continue;
      }
      found.push_back(SyncConflict{std::move(note), path, std::string(sync_client_name(reading.client)),
                                   reading.device, reading.time});
      // One conflict per file at most: the readings come strongest first, and the first with its
      // note present and its evidence holding wins.
      break;
    }
  }
  return found;
}

std::vector<SyncConflict> find_sync_conflicts(const fs::path& root) {
  return conflicts_among(root, walk_all_files(root, root), in_onedrive_folder(root));
}

// Builds a small file list, the copy and those of its possible notes that exist, and puts it
// through conflicts_among so that both ways in judge alike.
std::optional<SyncConflict> find_sync_conflict(const fs::path& root, const std::string& copy) {
  const auto [folder, name] = folder_and_name(copy);
  auto dir = open_project_dir(root);
  if (!dir) return std::nullopt;
  std::vector<std::string> files{copy};
  for (const auto& reading : conflict_name_readings(name)) {
    std::string note = std::string(folder) + reading.original;
    if (document_exists(*dir, note)) files.push_back(std::move(note));
  }
  auto found = conflicts_among(root, files, in_onedrive_folder(root));
  // The copy is first in files, so its conflict would be first in found. A note in the list can be
  // a copy itself: for "Note-A1-B2.md" the list may hold "Note-A1.md" and "Note.md", and a
  // conflict between those two is not the answer.
  if (found.empty() || found.front().copy != copy) return std::nullopt;
  return found.front();
}

// A project that can't be opened answers false, the same as a file that is no copy.
bool is_sync_conflict_copy(const fs::path& root, const std::string& path) {
  return find_sync_conflict(root, path).has_value();
}

}  // namespace velna
