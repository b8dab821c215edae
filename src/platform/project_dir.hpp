#pragma once
// The project folder as a handle: the only door to the files of a project.
// The root is opened once; every later open, create, rename and remove names
// a path relative to it and is resolved beneath it by file descriptors, so a
// link placed or swapped while a command runs never takes the work outside
// the project. Nothing here re-walks a full path string after a check.
//
// Paths are relative, components separated by "/"; empty and "." components
// are skipped. Resolution uses openat2 with RESOLVE_BENEATH where the kernel
// has it, and otherwise walks component by component, each component opened
// with O_NOFOLLOW relative to the folder opened before it.
//
// Two rules for links met on the way:
// - Links::None (Velna's data folder, .velna_staging, the shared files in the
//   root): no link anywhere on the path; one is refused with code ELOOP and
//   the text "Link refused at {path}: Velna's own files are never reached
//   through a link". Nothing is read, created or written through it. A ".."
//   component is EINVAL.
// - Links::Inside (documents): a link is followed while it leads to a place
//   inside the project (an absolute link that names a place inside the root,
//   by the root's path as opened or its resolved form, included); one that
//   leads out is refused with code EXDEV and "Link leads outside the project:
//   {path}". ".." in a link's target never climbs above the root.
//
// Errors carry the operating system's error number (Result::error_code) and
// the text every message of the system uses ("No such file or directory (os
// error 2)"), or the refusal texts above. The functions keep no state but
// whether the kernel has openat2; any thread may call them, on one handle at
// once too.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flush_group.hpp"
#include "platform/unique_fd.hpp"
#include "support/result.hpp"

namespace velna {

enum class Links {
  None,    // no link anywhere on the path
  Inside,  // links followed while they stay inside the project
};

struct ProjectDir {
  UniqueFd fd;                  // the root folder, opened once
  std::filesystem::path root;   // as opened: for messages and absolute links
  std::string canonical_root;   // its resolved form (absolute links may use it)
};

// Opens the root (links on the way to it followed: the root is the user's
// choice). The error is the operating system's text.
Result<ProjectDir> open_project_dir(const std::filesystem::path& root);

// The root's path joined with a relative path, for messages only.
std::filesystem::path shown_path(const ProjectDir& dir, std::string_view rel);

// The folder below the root that holds `rel`'s last component ("" for an
// entry of the root itself).
std::string parent_folder_of(std::string_view rel);

// Something held open, with where it was found below the root ("a/b"; links
// followed, so it may differ from the path asked for; "" for the root).
struct Opened {
  UniqueFd fd;
  std::string path;
};

// A folder, opened for listing and as the base of *at calls.
Result<Opened> open_folder(const ProjectDir& dir, std::string_view rel, Links links);

// A file opened for reading (O_NONBLOCK, so a FIFO never holds the caller up;
// a folder opens too, and fails at the first read).
Result<Opened> open_file(const ProjectDir& dir, std::string_view rel, Links links);

// The whole content of the file at `rel` (open_file, then every byte).
Result<std::string> read_whole(const ProjectDir& dir, std::string_view rel, Links links);

// The folder that holds the entry `rel` names (opened, resolved beneath the
// root), and the entry's name in it. The entry itself is not looked at: it
// may be missing, or a link (which *at calls on the name never follow). An
// empty path, or one whose last component is "..", is EINVAL.
struct Parent {
  UniqueFd dir;
  std::string name;
  std::string path;  // the entry below the root, links on the way followed
};
Result<Parent> open_parent(const ProjectDir& dir, std::string_view rel, Links links);

// As open_parent, but when the entry is a link (Links::Inside) it is followed
// to the entry it finally names, which may be missing.
Result<Parent> open_parent_of_target(const ProjectDir& dir, std::string_view rel, Links links);

// What is at the path: lstat when `follow_last` is false, else the entry a
// link finally names. ENOENT when nothing is there.
Result<struct stat> stat_entry(const ProjectDir& dir, std::string_view rel, Links links, bool follow_last);

// The entries of a folder in listing order ("." and ".." left out); `type`
// is the entry's own type (DT_DIR, DT_REG, DT_LNK, ...; links not followed).
struct FolderEntry {
  std::string name;
  unsigned char type = 0;
};
Result<std::vector<FolderEntry>> list_folder(const ProjectDir& dir, std::string_view rel, Links links);
// The same for a folder already open.
Result<std::vector<FolderEntry>> list_open_folder(int folder_fd);

// One new folder; its parent must exist. EEXIST when something is there.
// The parent is flushed before the answer, so the new name is durable.
Status make_folder(const ProjectDir& dir, std::string_view rel, Links links);

// The folder and every missing folder above it, each created beneath the
// root and then opened without following a link; an existing folder is
// fine. `created`, when given, gets the paths it made, outermost first. The
// folders that got a new one are flushed together before the answer, or go
// into `parents_later` when given, for a caller that makes many folders (a
// batch of new histories) and flushes their parents once.
Result<Opened> make_folders(const ProjectDir& dir, std::string_view rel, Links links,
                            std::vector<std::string>* created = nullptr, FlushGroup* parents_later = nullptr);

// A file replaced whole through a temp file in its own folder, so that the
// file is the old one or the new one whatever happens meanwhile, a kill or
// a power cut included: its data is always flushed before the rename that
// puts it in place, and the folder after it (or handed to the caller's
// group, flushed before the reply). The temp file is removed when the holder
// goes away without replace_with; a kill leaves it.
enum class TempStyle {
  Document,  // hidden, marked as this program's, shortened to fit a name (temp_names.hpp)
  Store,     // name + ".tmp." + pid + "." + number, the stores' own numbering from 0
};
struct TempBeside {
  int dir_fd = -1;  // borrowed: the caller keeps the folder open
  std::string name;
  std::string temp_name;
  UniqueFd fd;

  TempBeside() = default;
  TempBeside(TempBeside&& other) noexcept;
  TempBeside& operator=(TempBeside&&) = delete;
  ~TempBeside();
};

// Creates the temp file exclusively and without following a link, with the
// permission bits of `keep_mode` (those of the file it will replace), or the
// usual ones (the umask applies). A name taken by someone else is skipped.
Result<TempBeside> create_temp_beside(int dir_fd, std::string name, std::optional<mode_t> keep_mode,
                                      TempStyle style);

// Writes the contents, flushes them to disk and renames the temp file over
// the name (what is there, a link included, is replaced, never followed),
// then flushes the folder. On a failure of the write or the rename the name
// is unchanged, the temp file is removed when the holder goes away, and
// `failed_at` (when given) tells which step failed; FolderFlush means the
// file is in place but its folder could not be flushed ("Failed to flush:
// {}"). With `later`, the folder is not flushed here: it goes into the
// group, whose owner flushes it (once for all the files placed in it)
// before the reply. The contents are flushed before the rename either way.
enum class ReplaceStep { Write, Rename, FolderFlush };
Status replace_with(TempBeside& temp, std::string_view contents, ReplaceStep* failed_at = nullptr,
                    FlushGroup* later = nullptr);

// replace_with for several temp files as one step: all written, then flushed
// together (flush_all: in parallel, so a journaling file system commits them
// in one go rather than one commit each), with whatever `alongside` holds
// (the group is emptied), then renamed in the order given, then their
// folders flushed together, one flush per folder; with `folders_later` the
// folders go into that group instead. A failure before the first rename
// changes no name; `failed` tells which file and step failed (a failed flush
// names the first file).
Status replace_all_with(std::vector<TempBeside>& temps, const std::vector<std::string_view>& contents,
                        size_t* failed = nullptr, ReplaceStep* failed_at = nullptr, FlushGroup* alongside = nullptr,
                        FlushGroup* folders_later = nullptr);

// As replace_with, but the name must be free: when something is there the
// answer is EEXIST and what is there stays (the temp file is removed).
Status place_new_with(TempBeside& temp, std::string_view contents, FlushGroup* later = nullptr);

// open_parent, then a store-style temp file and replace_with: the file at
// `rel` is replaced whole. Its folder must exist.
Status replace_file(const ProjectDir& dir, std::string_view rel, std::string_view contents, Links links);

// Renames `from` to `to` (each resolved by open_parent: a link at either end
// is moved or replaced itself, never followed). With `replace` false an
// existing `to` is EEXIST, decided by the kernel where it can (the
// no-replace rename); elsewhere tested just before the rename. Both folders
// are flushed before the answer.
Status rename_entry(const ProjectDir& dir, std::string_view from, std::string_view to, Links links, bool replace);

// Flushes the folders at both ends of a move together (one flush when they
// are the same folder). The error text of flush_all.
Status flush_both_folders(int from_dir, int to_dir);

// renameat that never replaces what is at the target: the kernel's
// no-replace form, or on a file system without it a test just before the
// rename. 0, or the errno value (EEXIST when something is there).
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// Removes a file or a link (never what it points at). ENOENT when absent.
Status remove_file(const ProjectDir& dir, std::string_view rel, Links links);
// Removes an empty folder. ENOENT when absent.
Status remove_folder(const ProjectDir& dir, std::string_view rel, Links links);
// Removes the entry and, for a folder, everything inside it; links inside are
// removed, never followed. An absent entry is success.
Status remove_tree(const ProjectDir& dir, std::string_view rel, Links links);
// The same for an entry of a folder already open.
Status remove_tree_at(int dir_fd, const std::string& name);

// Tests: resolve by the component walk alone, as on a kernel without openat2.
void use_component_walk_only(bool on);

}  // namespace velna
