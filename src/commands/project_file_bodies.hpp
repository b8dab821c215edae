#pragma once
// Bodies of the project-file commands: listing, reading, writing, creating,
// renaming, deleting, importing, searching, opening and revealing project
// files, and the starter project and onboarding documents.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/invoke.hpp"
#include "commands/replaced_text_watch.hpp"
#include "platform/unique_fd.hpp"
#include "records/project_file_records.hpp"
#include "state/app_state.hpp"
#include "state/document_swap.hpp"
#include "support/result.hpp"

namespace velna {

// Listing and reading.
Result<std::vector<FileEntry>> list_files(AppState& state, const std::optional<std::string>& subpath);
Result<std::vector<FileTreeNode>> list_files_tree(AppState& state, const std::optional<std::string>& subpath,
                                                  std::optional<std::uint32_t> max_depth);
// The same tree as its reply's compact JSON text, byte for byte what the
// record codec writes for list_files_tree's answer.
Result<std::string> list_files_tree_json(AppState& state, const std::optional<std::string>& subpath,
                                         std::optional<std::uint32_t> max_depth);
Result<std::string> read_file(AppState& state, const std::string& path);
// read_file, and the file it read (its identity and bytes) as the base a
// save checks against when it replaces it (document_swap.hpp).
Result<std::string> read_file_and_base(AppState& state, const std::string& path, DocumentBase* base);
Result<RawBytes> read_file_binary(AppState& state, const std::string& path);
// The SHA-256 (64 lowercase hexadecimal digits) of the UTF-8 bytes of the text
// that read_file answers for the path, line ends as they are: the page tells
// that a file is still the text it last read or saved without carrying that
// text back. read_file's errors.
Result<std::string> get_file_text_hash(AppState& state, const std::string& path);
Result<std::vector<std::string>> get_absolute_paths(AppState& state, const std::vector<std::string>& relative_paths);
Result<std::string> get_drag_icon_path(const AppHandle& app);

// Writing, creating and deleting.
// write_file replaces the document whole through a hidden temp file beside
// it, flushed to disk and renamed over it (its permissions kept; a link
// inside the project stays a link): after a crash the document is the old
// text or the new one. A path ending in "/" or "/." is refused.
//
// With `base_hash` (the SHA-256 of the text the caller last read or saved,
// as get_file_text_hash gives it) it is a save rather than a write: it never
// creates. It holds the document's lock from its read to its write as
// write_file_edits does, and answers kFileChangedSinceRead when the text is
// another now (or becomes another before the write, even by a program that
// takes no lock: the new file trades places with the note and what came out
// is checked), and "{path} was moved or deleted" when nothing is at the name
// any more (no folder, no file).
// A save with a base watches the file it replaced (replaced_text_watch.hpp);
// `send` carries that watch's event.
Status write_file(AppState& state, const std::string& path, const std::string& content,
                  const std::optional<std::string>& base_hash = std::nullopt, const EventSender& send = {});
// "{path} was moved or deleted", the path as given.
std::string moved_or_deleted(std::string_view path);
// A new file that never replaces anything: write_file's checks, folders and
// graph upkeep, but the file takes its name by a rename that refuses to
// replace, so when something is there (or gets there first), "{path} is
// already there" and nothing is written.
Status create_new_file(AppState& state, const std::string& path, const std::string& content);
std::string already_there(std::string_view path);
// A save that carries only the edits made since the file last held a text
// the page knows, by its SHA-256 (as get_file_text_hash gives it): the
// file's text now (read_file's reading and errors) must have that hash, else
// kFileChangedSinceRead and nothing is written; the edits (apply_utf16_edits,
// whose refusals it answers) are made to it and the result is written as
// write_file writes (its checks, its errors, its graph upkeep). The
// document's lock (document_lock.hpp) is held from the read to the write:
// of two saves on the same base, in this process or in others, the second is
// always refused. The new text is put in place
// only while the name still leads to the file read (see write_file with a
// base). A missing note: "{path} was moved or deleted". Answers the SHA-256
// of the text written.
inline constexpr std::string_view kFileChangedSinceRead = "The file has changed since it was last read or saved";
Result<std::string> write_file_edits(AppState& state, const std::string& path, const std::string& base_hash,
                                     const std::vector<TextEdit>& edits, const EventSender& send = {});
Status write_file_binary(const std::string& path, const std::vector<std::uint8_t>& data);
Status create_folder(AppState& state, const std::string& path);
// delete_item and rename_item refuse a "." part, and a trailing "/" on a
// file, since the records they drop or move are keyed by the exact text.
Status delete_item(AppState& state, const std::string& path);

// Renaming and moving, with the carry-over of every per-path record; the
// records move only when the item did.
Status rename_item(AppState& state, const std::string& old_path, const std::string& new_path);

// Text search of the project.
Result<SearchResponse> search_project(AppState& state, const std::string& query, bool case_sensitive,
                                      bool whole_word, const std::string& search_id);
// The command's answer to `limit: 0` (`countOnly: true` asks for the counts).
inline constexpr std::string_view kSearchLimitZero =
    "A page of search results must hold at least one result (countOnly counts without listing)";
// The search continued: every file of the project is searched and counted
// (`matching_lines`, `matching_files`, `name_matches`), and up to `limit`
// results (at most 500) after the result `after` names are listed, in walk
// order: each file's name when it matches, then its first ten matching
// lines, as search_project lists them. Without `after` the list starts at
// the first file; a `limit` of 0 only counts. `has_more` when results were
// left out past the limit. Later pages of one search are cut from what its
// first page found (search_pages.hpp). A cursor naming no file that matches lists
// nothing.
Result<SearchMoreResponse> search_project_more(AppState& state, const std::string& query, bool case_sensitive,
                                               bool whole_word, const std::optional<SearchCursor>& after,
                                               std::uint32_t limit, const std::string& search_id);
// Every matching line of one file (up to kMaxSingleFileLineHits), for the
// lines the search of the project does not list: the same matcher and the
// same kinds of text, the file's name not tested. `truncated` when the file
// has more matching lines than are listed; `file_match_counts` holds the
// file with all of them, or nothing when none matched. An empty query
// answers no lines; the path rules and errors are those of read_file.
Result<SearchResponse> search_project_file(AppState& state, const std::string& query, bool case_sensitive,
                                           bool whole_word, const std::string& file_path,
                                           const std::string& search_id);

// Copying outside files and folders into the project. A source named like
// one of the app's own entries (".velna*", any letter case) is refused.
// Each copy takes its own name or the first free numbered variant ("report
// (1).md"), never replacing anything. It is written into a hidden temp file
// in its folder first, flushed (many at once), and only then takes its name,
// so a kill or a power cut never leaves a short or empty file under it; the
// folders that got a name are flushed before the answer.
Result<ImportResult> import_external_files(AppState& state, const std::vector<std::string>& source_paths,
                                           const std::string& dest_folder);
// A folder of the project that imported files go into: held open (found
// beneath the root), and its full path for the reply.
struct ImportFolder {
  UniqueFd fd;
  std::filesystem::path shown;
  int unusable = 0;  // the error every copy into it meets (a file named as the folder)
};
// Every file below the folder, depth first; hidden names are left out.
Status collect_files_for_import(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// Handing things to the desktop.
Status open_with_default_app(AppState& state, const std::string& path);
Status reveal_item_in_file_manager(AppState& state, const std::string& path);
Status open_url(const std::string& url);

// The starter project and the onboarding documents.
Result<std::string> create_starter_project();
Result<InitResult> initialize_project_if_needed(AppState& state);
std::optional<std::string> restore_onboarding_files(AppState& state);
// A file name free in the root: the name itself, else "{stem}_{n}.md" for
// the first free n up to kOnboardingNameTries; none when all are taken.
inline constexpr unsigned kOnboardingNameTries = 1000;
std::optional<std::string> unique_onboarding_file_name(const std::filesystem::path& root, std::string_view name);

}  // namespace velna
