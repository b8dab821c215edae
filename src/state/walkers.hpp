#pragma once
// The project walkers: every file below a folder of the project, depth-first
// in the order the folder listings yield them, as paths relative to the root
// with "/" between components. Entries that is_skipped_dir_name rejects are
// passed over, files and folders alike. Links to folders inside the project
// are walked (their files appear once under the link's path and once under
// the folder's own); a link that leads out of the project, back to a folder
// already on the current walk, or to a folder this walk already reached
// through another link, is not.
//
// The walkers open every folder beneath the root by descriptors (through the
// project folder handle), so a folder swapped for a link while they run is
// followed only while the link stays inside the project. Links into Velna's
// own files are not followed.
//
// The link and loop rules live in WalkTrail, which every walk of the program
// (the file tree, imports, the walkers below) goes through.
#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velna {

// A folder as the file system knows it, whatever path reached it.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
  size_t operator()(const FolderId& id) const noexcept { return std::hash<ino_t>()(id.inode) * 31 + id.device; }
};

// What a walk does with a folder it meets.
enum class FolderVisit {
  Enter,    // go in; leave_folder when done with it
  Loop,     // a folder on the current path, or one already reached through a link
  Outside,  // a link that leads out of the allowed area, or a folder that cannot be examined
};

// One walk's memory of folders: the ones on the current path from its start,
// and every folder it has reached through a link, so that shared links cannot
// multiply the work (each linked folder is followed at most once per walk).
// Not shared between threads.
struct WalkTrail {
  std::optional<std::string> canonical_root;  // links must resolve inside it; none: anywhere
  std::vector<FolderId> on_path;
  std::unordered_set<FolderId, FolderIdHash> reached_by_link;
};

// A trail whose path starts at the folder `start` (when it can be examined).
// `canonical_root`: the resolved project root that links must stay in, or
// none for walks outside any project.
WalkTrail start_walk_trail(const std::filesystem::path& start, std::optional<std::string> canonical_root);

// Decides about the folder at `full`, met as an entry of the current folder
// (`is_link`: the entry itself is a symbolic link). On Enter the folder is on
// the trail's path until leave_folder.
FolderVisit enter_folder(WalkTrail& trail, const std::filesystem::path& full, bool is_link);
void leave_folder(WalkTrail& trail);
// The same for a folder already opened (and, when met through a link, found
// inside the allowed area by whoever opened it): its identity decides.
FolderVisit enter_folder_id(WalkTrail& trail, FolderId id, bool is_link);

// Whether the resolved path lies inside the resolved root (whole components).
bool resolves_within(std::string_view canonical_path, std::string_view canonical_root);

// Hidden names (a leading "."), "dist", "build", "target", "__pycache__" and
// "node_modules" (exact, case-sensitive). The empty name is walked.
bool is_skipped_dir_name(std::string_view name);

// Files whose name ends in ".md" or ".markdown", exactly in lower case.
std::vector<std::string> walk_markdown_files(const std::filesystem::path& dir, const std::filesystem::path& root);

// Files of the whole project whose extension is "md" or "markdown" in any
// letter case; only hidden names are passed over (node_modules, build and the
// like are entered).
std::vector<std::string> walk_markdown_files_any_case(const std::filesystem::path& root);

// Files whose kind (file_kind_for_path of the full path) is not other.
std::vector<std::string> walk_project_files(const std::filesystem::path& dir, const std::filesystem::path& root);

struct RecordedWalk;

// Every file, whatever its kind; with `record`, every folder entered is
// recorded in it too.
std::vector<std::string> walk_all_files(const std::filesystem::path& dir, const std::filesystem::path& root,
                                        RecordedWalk* record = nullptr);

// What a walk saw of one folder, so that a later walk can be skipped when no
// folder's listing changed.
struct WalkedFolder {
  std::string raw_rel;  // below the root as the file system names it, "" for the root
  FolderId id;
  timespec modified{};
  bool recent = false;  // modified too close to the walk for its time to be trusted
  std::vector<std::pair<std::string, unsigned char>> entries;  // names and types, sorted
};

// A walk's result with the folders it entered. `reusable` is false when the
// walk met a link or an entry of unknown type: what those lead to can change
// without any folder's listing changing.
struct RecordedWalk {
  std::vector<std::string> files;
  std::vector<WalkedFolder> folders;
  bool reusable = true;
};

// walk_all_files of the whole project, recording every folder it entered.
RecordedWalk walk_all_files_recorded(const std::filesystem::path& root);

// Whether walk_all_files of the root would give the same files as the walk
// recorded: every folder is still the same folder and lists the same names.
// Folders are checked by their modification time, and listed again when it
// changed or was too recent to trust (their record is brought up to date
// when the names are the same). Cost: one open per folder, one listing per
// changed folder.
bool recorded_walk_still_holds(const std::filesystem::path& root, RecordedWalk& walk);

}  // namespace velna
