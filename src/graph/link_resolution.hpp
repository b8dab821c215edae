#pragma once
// Which project file a link means: by name for wiki links (exact key, key
// plus ".md" or ".txt", file name or stem anywhere in the index ignoring
// case, a path suffix for a target with folders, then the disk), by path for
// Markdown links and image references (relative to the linking file's
// folder, "." and ".." applied, never above the root). Keys are the index's
// own texts, compared byte for byte unless a step ignores case (then in
// name_form: composed, full Unicode lower case).
//
// Where several notes share a name (the same note in several language
// folders), a wiki link means the one nearest the linking note: the most
// leading folders in common with it, then the fewest folders, then the
// first key in order. So the answer depends on the linking note, never on
// how the index was built.
//
// Nothing here locks or writes. The caller owns the files map or holds the
// graph lock while resolving; the disk is read unlocked. Found-on-disk
// answers never lie outside the project root (links are followed for the
// test), and the disk search never follows a folder link out of the project
// or around a cycle.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/graph_records.hpp"

namespace velna {

struct NameTables;
struct KeyPick;

// Resolves many links against one files map and one root. Lookup tables over
// the keys, the file names found by a disk search, and the listings of the
// folders links name, are built on first need and kept for the resolver's
// life, so resolving every link of a project costs no scan of the map and no
// look-up on the disk per link. An answer that is a key of the
// map shares the key's text. Safe for several threads at once (the tables
// are built exactly once); the map must not change while the resolver lives.
class LinkResolver {
 public:
  LinkResolver(const std::filesystem::path& root, const GraphFilesMap& files);
  // The same, with the name tables taken from (and left in) `kept`, which
  // only one resolver may use at a time: they are made again when the keys
  // or a key's kind changed since. The disk search's names are kept there
  // too, with the folders they were found in, and found again only when a
  // folder's listing changed (or a link made the walk impossible to check).
  LinkResolver(const std::filesystem::path& root, const GraphFilesMap& files, LinkLookupCache& kept);
  // The same, with the disk search's names taken from `walked` (what
  // walk_all_files of the root gave, alive as long as the resolver).
  LinkResolver(const std::filesystem::path& root, const GraphFilesMap& files, const std::vector<std::string>& walked);
  ~LinkResolver();
  LinkResolver(const LinkResolver&) = delete;
  LinkResolver& operator=(const LinkResolver&) = delete;

  std::optional<SharedText> resolve_link(std::string_view source_key, const OutgoingLink& link) const;
  // A wiki target as written in the note at `source_key` ("" for the root).
  std::optional<SharedText> resolve_wiki_link(std::string_view source_key, std::string_view target) const;
  // What resolve_wiki_link answers for the target from every note alike;
  // none when several notes share its name and the nearest depends on where
  // the link stands.
  std::optional<std::optional<SharedText>> resolve_wiki_link_from_anywhere(std::string_view target) const;
  // What resolve_link answers when the index's keys alone decide it (the
  // same for as long as the keys stay); none when it would look at the disk.
  std::optional<std::optional<SharedText>> resolve_link_by_keys(std::string_view source_key,
                                                                const OutgoingLink& link) const;
  // What resolve_link answers when the disk holds no file but the index's
  // keys (for keys that are not on the disk yet, as before a rename).
  std::optional<SharedText> resolve_link_among_keys(std::string_view source_key, const OutgoingLink& link) const;
  std::optional<SharedText> resolve_relative_link(std::string_view source_key, std::string_view target) const;
  // The first file (any kind) below the root whose name equals the target
  // ignoring case, depth-first in listing order; folders with skipped names
  // (hidden, dist, build, ...) are not entered.
  std::optional<SharedText> find_file_by_name(std::string_view target) const;
  // Makes every lookup table now, side by side on several threads, instead
  // of on first use (for a resolver about to answer a whole project's links).
  void make_tables() const;

 private:
  struct Tables;
  struct DiskNames;
  const NameTables& key_tables() const;
  NameTables& names_in_use() const;
  const NameTables& name_tables() const;
  const NameTables& lower_key_tables() const;
  const std::optional<std::filesystem::path>& canonical_root() const;
  std::optional<SharedText> existing_file_inside(const std::filesystem::path& candidate) const;
  const SharedText* key_of(std::string_view key) const;
  // The steps of a wiki link that the keys decide, from a note in `folder`
  // (folder_of's form), or from every note alike when there is none.
  KeyPick wiki_pick(std::optional<std::string_view> folder, std::string_view target) const;
  const SharedText* wiki_key(std::string_view source_key, std::string_view target) const;
  std::optional<SharedText> wiki_link_on_disk(std::string_view target) const;

  const std::filesystem::path& root_;
  const GraphFilesMap& files_;
  std::unique_ptr<Tables> tables_;
  std::unique_ptr<DiskNames> disk_;
  LinkLookupCache* kept_ = nullptr;
  const std::vector<std::string>* walked_ = nullptr;
};

// The tables the index keeps for one-file updates (made empty on first
// ask). Expects the graph lock.
LinkLookupCache& kept_lookup_tables(GraphIndex& index);


// One-off forms of the resolver's steps.
std::optional<SharedText> resolve_link(const std::filesystem::path& root, std::string_view source_key,
                                       const OutgoingLink& link, const GraphFilesMap& files);
std::optional<SharedText> resolve_wiki_link(const std::filesystem::path& root, std::string_view source_key,
                                            std::string_view target, const GraphFilesMap& files);
// Whether resolve_link answers for this link what resolve_wiki_link answers
// for its target (a wiki link naming no path), so that
// resolve_wiki_link_from_anywhere may answer it for every note at once.
bool resolves_by_target_alone(const OutgoingLink& link);
std::optional<SharedText> resolve_relative_link(const std::filesystem::path& root, std::string_view source_key,
                                                std::string_view target, const GraphFilesMap& files);

// The "/"-separated path with empty and "." segments dropped and each ".."
// taking back the segment before it (never above the start).
std::string normalize_link_path(std::string_view path);

// A name in the form names are compared in when case is ignored: composed
// (NFC), then fully lower-cased. A link typed composed ("Café") then finds a
// note whose name the file system keeps decomposed, and the other way round.
// Text that is not UTF-8 is only lower-cased.
std::string name_form(std::string_view text);
void append_name_form(std::string_view text, std::string& out);

// The last "/"-component of a key, and its stem (without the last "." and
// what follows; a name whose only "." leads is all stem).
std::string_view key_file_name(std::string_view key);
std::string_view key_file_stem(std::string_view key);

}  // namespace velna
