/*
 * Finds the project file a link leads to. A target with a '/' or an inner dot is first taken as a
 * path from the linking note's folder; a wiki target that is no such path, or leads nowhere, goes
 * through ever looser matches by key, name and path ending. Each route asks the index's keys
 * before the disk, and the last resort of a wiki link is a search by file name. LinkResolver
 * builds each table on first use behind a once flag, and with a LinkLookupCache the name tables
 * and disk names outlive the resolver.
 */
#include "graph/link_resolution.hpp"

#include <utf8proc.h>


#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "encoding/case_map.hpp"
#include "encoding/utf8.hpp"
#include "graph/folder_listings.hpp"
#include "graph/name_tables.hpp"
#include "state/walkers.hpp"
#include "sync/conflict_names.hpp"
#include "support/parallel_for.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> real_path(const fs::path& p) {
  // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
  // deleter. A path that does not exist gives null and so nullopt.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

std::string path_text(const fs::path& p) {
  const std::string& bytes = p.native();
  // A file name on disk need not be UTF-8. Valid bytes pass unchanged; others go through the lossy
  // decoder, so the text can then differ from the name on disk.
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  decode_utf8_lossy(bytes, out);
  return out;
}

// The components of `path` after those of `base`; none when base is no prefix.
std::optional<fs::path> below(const fs::path& base, const fs::path& path) {
  auto b = base.begin(), p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;
    // Whole components are compared, so "/a/bc" is not below "/a/b" although the text begins the
    // same.
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

// Keeps the first key per text: the map is walked in order, so the first
// stays.
void keep_first(std::unordered_map<std::string, SharedText>& table, std::string text, const std::string& key) {
  table.try_emplace(std::move(text), key);
}

// The target taken from the linking file's folder.
std::string beside_source(std::string_view source_key, std::string_view target) {
  // Only joins, without cleaning: "a/n.md" and "../c.md" give "a/../c.md", which
  // normalize_link_path turns into "c.md". For a source in the root the target stays as it is.
  std::string combined;
  const size_t slash = source_key.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    combined.append(source_key.substr(0, slash)).append("/").append(target);
  } else {
    combined.assign(target);
  }
  return combined;
}

// A '/' anywhere, or a last dot that is not the first byte: "a/b", "n.md" and "v1.2" are
// path-like, "note" and ".env" are not.
bool path_like_target(std::string_view target) {
  const size_t dot = target.rfind('.');
  return target.find('/') != std::string_view::npos || (dot != std::string_view::npos && dot > 0);
}

const SharedText* found_in(const std::unordered_map<std::string, SharedText>& table, const std::string& text) {
  const auto it = table.find(text);
  return it == table.end() ? nullptr : &it->second;
}

// The folders of a key, each with its "/" ("" for a key in the root).
std::string_view folder_of(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash + 1);
}

// How many leading folders a key has in common with `folder` (folder_of's form).
size_t shared_folders(std::string_view folder, std::string_view key) {
  // A folder counts only once its '/' matches too: folder "a/b/" and key "a/bc/x.md" share 1,
  // since the comparison stops at '/' against 'c'.
  size_t shared = 0;
  const size_t n = std::min(folder.size(), key.size());
  for (size_t i = 0; i < n && folder[i] == key[i]; ++i) {
    if (folder[i] == '/') ++shared;
  }
  return shared;
}

size_t folder_count(std::string_view key) { return static_cast<size_t>(std::count(key.begin(), key.end(), '/')); }

// How near a key is to a note: more leading folders in common, then fewer
// folders, then the smaller key.
struct Nearness {
  size_t shared = 0, depth = 0;
  Nearness(std::string_view folder, std::string_view key)
      : shared(shared_folders(folder, key)), depth(folder_count(key)) {}
  // For a note in "a/b/", "a/b/x.md" shares 2 folders and beats "x.md", which shares none; "x.md"
  // beats "c/d/x.md", since neither shares a folder and 0 folders are fewer than 2. The tie-break
  // by key is left to pick_nearest.
  bool nearer_than(const Nearness& other) const {
    return shared != other.shared ? shared > other.shared : depth < other.depth;
  }
  bool as_near_as(const Nearness& other) const { return shared == other.shared && depth == other.depth; }
};

}  // namespace

// Brings names to one form for comparison: composed characters, then lower case, so an "é" written
// as one character and one written as "e" plus an accent become equal. Appends to `out` without
// clearing it.
void append_name_form(std::string_view text, std::string& out) {
  // Composition leaves ASCII unchanged, so this short cut gives the same text as the long way.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return append_lowercase_full(text, out);
  // utf8proc_map allocates the result and the caller frees it, here only after the append, because
  // the view passed on points into it.
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &composed,
                                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || !composed) {  // not UTF-8: as it is
    std::free(composed);
    return append_lowercase_full(text, out);
  }
  append_lowercase_full(std::string_view(reinterpret_cast<const char*>(composed), static_cast<size_t>(n)), out);
  std::free(composed);
}

std::string name_form(std::string_view text) {
  std::string out;
  append_name_form(text, out);
  return out;
}

std::string_view key_file_name(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::string_view key_file_stem(std::string_view key) {
  const std::string_view name = key_file_name(key);
  const size_t dot = name.rfind('.');
  // A leading dot starts no ending: ".env" is its own stem, while "a.tar.gz" gives "a.tar".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// A ".." with nothing left to remove is dropped, so the result never climbs above the root:
// "../../a//./b.md" gives "a/b.md". An empty result means the root itself.
std::string normalize_link_path(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    // After the last piece end equals path.size(), so start becomes one more than the size and the
    // loop ends.
    start = end + 1;
  }
  std::string out;
  for (const auto part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The disk search's names (lower-cased file name to the first path with
// it), with the walk that found them, which tells whether they still hold.
struct KeptDiskNames {
  // The root these names were gathered under; for another root they have to be gathered again.
  fs::path root;
  RecordedWalk walk;
  std::unordered_map<std::string, SharedText> names;
};

// Hangs on the index, so resolvers made one after another can reuse it. They change it in place,
// and the once flags belong to the resolver, not to the cache, so two resolvers must not work on
// the same cache at the same time.
struct LinkLookupCache {
  KeysSeen keys_seen;  // the keys the tables were made of
  NameTables names;
  KeptDiskNames disk;
};

// Each table is built on its first use only: a single file's links seldom
// need them all.
struct LinkResolver::Tables {
  // Threads that ask for a table while another one fills it wait in call_once until it is
  // complete.
  std::once_flag keys_once, kept_once, names_once, lower_keys_once;
  NameTables own;
  NameTables* names = &own;  // own, or those kept between updates
};

struct LinkResolver::DiskNames {
  explicit DiskNames(const fs::path& root) : listings(root.native()) {}
  std::once_flag root_once, names_once;
  std::optional<fs::path> canonical_root;
  FolderListings listings;  // what a path leads to: each folder listed once, not a look-up per link
  std::unordered_map<std::string, SharedText> own;
  const std::unordered_map<std::string, SharedText>* names = &own;
};

LinkResolver::LinkResolver(const fs::path& root, const GraphFilesMap& files)
    : root_(root), files_(files), tables_(std::make_unique<Tables>()), disk_(std::make_unique<DiskNames>(root)) {}
LinkResolver::LinkResolver(const fs::path& root, const GraphFilesMap& files, LinkLookupCache& kept)
    : LinkResolver(root, files) {
  // Only the address is kept, so the cache must outlive the resolver.
  kept_ = &kept;
}
LinkResolver::LinkResolver(const fs::path& root, const GraphFilesMap& files, const std::vector<std::string>& walked)
    : LinkResolver(root, files) {
  // Only the address is kept, so the list must outlive the resolver. It takes the place of the
  // disk walk in find_file_by_name.
  walked_ = &walked;
}
LinkResolver::~LinkResolver() = default;

LinkLookupCache& kept_lookup_tables(GraphIndex& index) {
  if (!index.lookup.cache) index.lookup.cache = std::make_shared<LinkLookupCache>();
  return *index.lookup.cache;
}

const NameTables& LinkResolver::key_tables() const {
  NameTables& t = names_in_use();
  std::call_once(tables_->keys_once, [&] {
    // The once flag covers this resolver only; keys_made tells whether an earlier one has already
    // filled a kept table.
    if (!t.keys_made) fill_key_table(t, files_);
  });
  return t;
}

NameTables& LinkResolver::names_in_use() const {
  std::call_once(tables_->kept_once, [&] {
    if (!kept_) return;
    // Has to come before any kept table is read, because the tables may have been made from an
    // earlier set of keys.
    keep_name_tables_for(kept_->names, kept_->keys_seen, files_);
    tables_->names = &kept_->names;
  });
  return *tables_->names;
}

const NameTables& LinkResolver::name_tables() const {
  NameTables& t = names_in_use();
  std::call_once(tables_->names_once, [&] {
    if (!t.names_made) fill_name_tables(t, files_);
  });
  return t;
}

const NameTables& LinkResolver::lower_key_tables() const {
  NameTables& t = names_in_use();
  std::call_once(tables_->lower_keys_once, [&] {
    if (!t.lower_keys_made) fill_lower_key_table(t, files_);
  });
  return t;
}

// The pointer leads into the key table, so it holds only while that table is unchanged. The public
// resolve methods return a SharedText instead.
const SharedText* LinkResolver::key_of(std::string_view key) const {
  const auto& keys = key_tables().by_key;
  const auto it = keys.find(key);
  return it == keys.end() ? nullptr : &it->second;
}

const std::optional<fs::path>& LinkResolver::canonical_root() const {
  // When the root cannot be resolved this stays nullopt, and existing_file_inside then accepts no
  // file.
  std::call_once(disk_->root_once, [&] { disk_->canonical_root = real_path(root_); });
  return disk_->canonical_root;
}

std::optional<SharedText> LinkResolver::existing_file_inside(const fs::path& candidate) const {
  if (!disk_->listings.regular_file(candidate.native())) return std::nullopt;
  const auto& root = canonical_root();
  const auto canonical = disk_->listings.real_path(candidate.native());
  // Tested on real paths and not on the spelling, because a path that looks inside the root can
  // lead out of it through a symbolic link.
  if (!root || !canonical || !below(*root, *canonical)) return std::nullopt;
  const fs::path normal = candidate.lexically_normal();
  // The path as written below root_ is preferred. The real path answers when the file was named
  // another way, such as by an absolute path that reaches the root through a link.
  const auto rel = below(root_.lexically_normal(), normal);
  if (rel) return path_text(*rel);
  return path_text(*below(*root, *canonical));
}

// What one step of a wiki link's resolution found among the keys its lists
// offer (those `accept` lets through): the nearest to a note in `folder`;
// with no folder, the only one, or `several` when they are more.
struct KeyPick {
  const SharedText* key = nullptr;
  bool several = false;
};

namespace {

template <class Accept>
KeyPick pick_nearest(std::optional<std::string_view> folder, std::span<const SharedText> by_name,
                     std::span<const SharedText> by_stem, Accept&& accept) {
  KeyPick pick;
  std::optional<Nearness> best;
  for (const auto list : {by_name, by_stem}) {
    for (const SharedText& key : list) {
      // A file name without an ending equals its stem, so one key can stand in both lists. Without
      // the block test it would count as a second candidate and set `several`.
      if (!accept(key) || (pick.key && pick.key->same_block(key))) continue;
      if (!folder) {
        // With no folder to measure from, a second candidate ends the search: which one is right
        // depends on the note that asks.
        if (pick.key) return {pick.key, true};
        pick.key = &key;
        continue;
      }
      const Nearness near(*folder, key);
      // The smaller key settles a full tie, so the result does not depend on the order of the
      // lists.
      if (!best || near.nearer_than(*best) || (near.as_near_as(*best) && key < *pick.key)) {
        pick.key = &key;
        best = near;
      }
    }
  }
  return pick;
}

}  // namespace

std::optional<SharedText> LinkResolver::resolve_link(std::string_view source_key, const OutgoingLink& link) const {
  if (link.link_type != LinkType::WikiLink) return resolve_relative_link(source_key, link.target);
  const std::string_view target = link.target;
  // "sub/note" or "note.md" is tried from the note's folder first, and goes on to the search by
  // name when no file is there. A plain name skips this step.
  if (path_like_target(target)) {
    if (auto found = resolve_relative_link(source_key, target)) return found;
  }
  return resolve_wiki_link(source_key, target);
}

// Three answers: an empty outer optional means the keys cannot decide and the disk must be asked,
// a filled one with an empty inner optional means the path names no file, and otherwise the key is
// inside.
std::optional<std::optional<SharedText>> LinkResolver::resolve_link_by_keys(std::string_view source_key,
                                                                           const OutgoingLink& link) const {
  using Answer = std::optional<std::optional<SharedText>>;
  // Typed as the inner optional, so returning it fills the outer one, whereas std::nullopt leaves
  // the outer one empty.
  const std::optional<SharedText> nothing;
  // A path gives no file when it is empty, its key when it is one; anything
  // else asks the disk.
  const auto by_path = [&](std::string_view target) -> Answer {
    const std::string normal = normalize_link_path(beside_source(source_key, target));
    if (normal.empty()) return nothing;
    if (const SharedText* key = key_of(normal)) return std::optional<SharedText>(*key);
    return std::nullopt;
  };
  if (link.link_type != LinkType::WikiLink) return by_path(link.target);
  const std::string_view target = link.target;
  if (path_like_target(target)) {
    Answer found = by_path(target);
    // An undecided path must stop here: a file on disk beside the note would win over a match by
    // name in resolve_link. Only a path that cleans to nothing goes on to the names.
    if (!found || *found) return found;
  }
  if (const SharedText* key = wiki_key(source_key, target)) return std::optional<SharedText>(*key);
  return std::nullopt;
}

// Takes the steps of resolve_link with the disk left out, so a file the index does not list gives
// nullopt. For a wiki path that exists only on disk a match by name may answer here, where
// resolve_link would return the disk file.
std::optional<SharedText> LinkResolver::resolve_link_among_keys(std::string_view source_key,
                                                                const OutgoingLink& link) const {
  const auto by_path = [&](std::string_view target) -> const SharedText* {
    const std::string normal = normalize_link_path(beside_source(source_key, target));
    return normal.empty() ? nullptr : key_of(normal);
  };
  const SharedText* key = nullptr;
  if (link.link_type != LinkType::WikiLink) {
    key = by_path(link.target);
  } else {
    if (path_like_target(link.target)) key = by_path(link.target);
    if (!key) key = wiki_key(source_key, link.target);
  }
  if (!key) return std::nullopt;
  return *key;
}

// The steps go from exact to loose and the first hit wins: the whole key, the key with an ending
// added, the name or stem, the end of the path. `folder` plays no part in the exact steps, so a
// key in the root named exactly wins over a nearer note of the same name.
KeyPick LinkResolver::wiki_pick(std::optional<std::string_view> folder, std::string_view target) const {
  if (const SharedText* key = key_of(target)) return {key};
  std::string t(target);
  for (const std::string_view ending : {".md", ".txt"}) {
    t.append(ending);
    if (const SharedText* key = key_of(t)) return {key};
    // Cuts the ending off again; otherwise the second round would ask for "a.md.txt" instead of
    // "a.txt".
    t.resize(target.size());
  }
  const std::string lower = name_form(target);
  const NameTables& tb = name_tables();
  const auto any = [](const SharedText&) { return true; };
  const KeyPick by_name =
      pick_nearest(folder, keys_named(tb, tb.by_name, lower), keys_named(tb, tb.by_stem, lower), any);
  if (by_name.key) return by_name;
  // A target with folders names the end of a key's path: "/" and the target,
  // with or without ".md", letter case ignored as for names. The keys ending
  // so are among those named as the target's last part.
  const size_t slash = lower.rfind('/');
  // Without a folder part the name step above has already tried everything, and a target ending in
  // '/' names no file.
  if (slash == std::string::npos || slash + 1 == lower.size()) return {};
  const std::string name = lower.substr(slash + 1);
  // The leading "/" ties the match to whole folder names: "b/c" fits "a/b/c.md" but not "ab/c.md".
  const std::string tail = "/" + lower, tail_md = tail + ".md";
  std::string padded;
  // The key gets a "/" in front too, so one that equals the whole target apart from letter case
  // also fits. Candidates found by stem can have another ending: "a/b/c.txt" is turned down for
  // "b/c".
  const auto ends_so = [&](const SharedText& key) {
    padded.assign("/");
    append_name_form(key, padded);
    return padded.ends_with(tail) || padded.ends_with(tail_md);
  };
  return pick_nearest(folder, keys_named(tb, tb.by_name, name), keys_named(tb, tb.by_stem, name), ends_so);
}

const SharedText* LinkResolver::wiki_key(std::string_view source_key, std::string_view target) const {
  return wiki_pick(folder_of(source_key), target).key;
}

std::optional<SharedText> LinkResolver::resolve_wiki_link(std::string_view source_key, std::string_view target) const {
  if (const SharedText* key = wiki_key(source_key, target)) return *key;
  return wiki_link_on_disk(target);
}

// Gives the answer that holds for a note in any folder, so one call can serve many notes. An empty
// outer optional means several keys fit at the same step, and each note must then be resolved from
// its own folder. The disk steps take no source key and need no such case.
std::optional<std::optional<SharedText>> LinkResolver::resolve_wiki_link_from_anywhere(std::string_view target) const {
  const KeyPick pick = wiki_pick(std::nullopt, target);
  if (pick.several) return std::nullopt;
  if (pick.key) return std::optional<SharedText>(*pick.key);
  return wiki_link_on_disk(target);
}

std::optional<SharedText> LinkResolver::wiki_link_on_disk(std::string_view target) const {
  const std::string t(target);
  // An absolute target replaces the root; either way the file must lie inside.
  const fs::path candidate = root_ / fs::path(t);
  if (auto found = existing_file_inside(candidate)) return found;
  // The ending is added, not exchanged: "v1.2" is looked for as "v1.2.md".
  if (auto found = existing_file_inside(fs::path(candidate.native() + ".md"))) return found;
  return find_file_by_name(target);
}

std::optional<SharedText> LinkResolver::resolve_relative_link(std::string_view source_key,
                                                             std::string_view target) const {
  const std::string normal = normalize_link_path(beside_source(source_key, target));
  // From "a/n.md" the target ".." cleans to nothing; that is the root, which is a folder and no
  // file.
  if (normal.empty()) return std::nullopt;
  if (const SharedText* key = key_of(normal)) return *key;
  const fs::path candidate = root_ / normal;
  if (!disk_->listings.regular_file(candidate.native())) return std::nullopt;
  // The path leads to a file but is no key as spelled, as happens on a disk that ignores letter
  // case. Asking for the folded key only after the disk check keeps a spelling the disk does not
  // accept from matching.
  if (const SharedText* key = found_in(lower_key_tables().by_lower_key, name_form(normal))) return *key;
  // On disk under no key of the index: the file's own spelling when it lies
  // inside the root.
  if (const auto canonical = disk_->listings.real_path(candidate.native()); canonical && canonical_root()) {
    if (const auto rel = below(*canonical_root(), *canonical)) return path_text(*rel);
  }
  return normal;
}

std::optional<SharedText> LinkResolver::find_file_by_name(std::string_view target) const {
  std::call_once(disk_->names_once, [&] {
    if (!kept_) {
      // Nothing is walked when the constructor was given a list; the loop below then reads that
      // list instead.
      const std::vector<std::string> walked = walked_ ? std::vector<std::string>() : walk_all_files(root_, root_);
      for (const std::string& rel : walked_ ? *walked_ : walked) {
        keep_first(disk_->own, name_form(key_file_name(rel)), rel);
      }
      return;
    }
    // Kept between updates: one note's save walks the whole project only
    // when some folder's names changed.
    KeptDiskNames& kept = kept_->disk;
    // Set before the early return below; otherwise a kept walk that still holds would leave the
    // lookup on the empty `own`.
    disk_->names = &kept.names;
    if (kept.root == root_ && recorded_walk_still_holds(root_, kept.walk)) return;
    kept.root = root_;
    kept.walk = walk_all_files_recorded(root_);
    // Needed because keep_first never replaces an entry: a path from the earlier walk would win
    // over the new one.
    kept.names.clear();
    for (const std::string& rel : kept.walk.files) keep_first(kept.names, name_form(key_file_name(rel)), rel);
    kept.walk.files = {};
  });
  // The whole target is compared with whole file names, so one with a '/' finds nothing here, and
  // "note" does not find "note.md".
  const auto it = disk_->names->find(name_form(target));
  if (it == disk_->names->end()) return std::nullopt;
  // Nor by its name on the disk: a conflict copy is reached by its path.
  if (is_strong_conflict_name(key_file_name(it->second))) return std::nullopt;
  return it->second;
}

void LinkResolver::make_tables() const {
  (void)names_in_use();  // decided before the threads start
  // Fills every table ahead of the first link, one maker per table. The last maker calls
  // find_file_by_name only for the disk names it gathers and drops the answer.
  const std::function<void()> makers[] = {
      [&] { (void)key_tables(); },
      [&] { (void)name_tables(); },
      [&] { (void)lower_key_tables(); },
      [&] { (void)canonical_root(); },
      [&] { (void)find_file_by_name(std::string_view()); },
  };
  parallel_for(std::size(makers), static_cast<unsigned>(std::size(makers)), 1, [&](size_t i) { makers[i](); });
}

// Path-like targets, and all Markdown and image links, are read from the linking note's folder.
// For the others resolve_wiki_link_from_anywhere can answer once for all notes, unless several
// keys fit.
bool resolves_by_target_alone(const OutgoingLink& link) {
  return link.link_type == LinkType::WikiLink && !path_like_target(link.target);
}

// This and the two functions below make a resolver for a single question, so its tables are built
// anew on each call; for many links one LinkResolver does that work once.
std::optional<SharedText> resolve_link(const fs::path& root, std::string_view source_key, const OutgoingLink& link,
                                       const GraphFilesMap& files) {
  return LinkResolver(root, files).resolve_link(source_key, link);
}

std::optional<SharedText> resolve_wiki_link(const fs::path& root, std::string_view source_key, std::string_view target,
                                            const GraphFilesMap& files) {
  return LinkResolver(root, files).resolve_wiki_link(source_key, target);
}

std::optional<SharedText> resolve_relative_link(const fs::path& root, std::string_view source_key,
                                                std::string_view target, const GraphFilesMap& files) {
  return LinkResolver(root, files).resolve_relative_link(source_key, target);
}

}  // namespace velna
