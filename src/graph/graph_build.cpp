#include "graph/graph_build.hpp"

#include <unicode/utf8.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>

#include "encoding/case_map.hpp"
#include "file_types/file_kind.hpp"
#include "graph/link_parser.hpp"
#include "graph/link_resolution.hpp"
#include "platform/icu_library.hpp"
#include "platform/project_dir.hpp"
#include "records/json/datetime.hpp"
#include "state/documents.hpp"
#include "state/walkers.hpp"
#include "support/parallel_for.hpp"
#include "support/sharded_memo.hpp"
#include "versions/content_hash.hpp"
#include "sync/conflict_names.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr unsigned kMaxBuildThreads = 8;
constexpr size_t kKeptReadRoom = 1u << 20;

// The entry of one walked file, or none when the file gives no entry; its
// texts come from `texts`.
std::optional<FileGraphEntry> entry_for_file(const ProjectDir& dir, const std::string& key,
                                             ConcurrentTextInterner& texts) {
  const FileKind kind = file_kind_for_path(key);
  const std::string_view name = file_kind_name(kind);
  if (kind == FileKind::Pdf || kind == FileKind::Image || kind == FileKind::Docx) {
    FileGraphEntry entry = placeholder_graph_entry(name);
    entry.file_type = texts.intern(entry.file_type);
    entry.tags_source = texts.intern(entry.tags_source);
    return entry;
  }
  // Each thread reads every file into the same room (not kept past an
  // ordinary note's size once the file is parsed).
  thread_local std::string text;
  std::optional<FileGraphEntry> entry;
  if (read_indexable_document(dir, key, kind, text)) {
    entry = parsed_graph_entry(name, text, &texts);
    leave_out_conflict_copy_links(key, *entry);
  }
  if (text.capacity() > kKeptReadRoom) std::string().swap(text);
  return entry;
}

// Runs work(i) for i in [0, n) on up to kMaxBuildThreads threads.
template <class F>
void parallel_for(size_t n, F&& work) {
  velna::parallel_for(n, worker_threads(kMaxBuildThreads), 64, std::forward<F>(work));
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Whether a same-file anchor of this kind matches one of the headings.
bool anchor_matches(const OutgoingLink& link, const std::vector<GraphHeading>& headings) {
  const std::string_view anchor = link.anchor->view();
  if (link.link_type == LinkType::WikiLink) {
    return std::any_of(headings.begin(), headings.end(),
                       [&](const GraphHeading& h) { return ascii_equal_ignoring_case(h.text, anchor); });
  }
  const std::string lowered = lowercase_full(anchor);
  return std::any_of(headings.begin(), headings.end(),
                     [&](const GraphHeading& h) { return heading_slug(h.text) == lowered; });
}

// Resolves one file's links: `resolve(link, held)` answers the key of the
// file a link leads to (null for none), kept in `held` when nothing else
// holds it. Calls `linked(i, key)` for the i-th link that leads to a file,
// and puts the links that lead nowhere into `broken` when wanted.
template <class Resolve, class Linked>
void contribute(Resolve&& resolve, const GraphFilesMap& files, const SharedText& source,
                const std::vector<OutgoingLink>& links, bool want_broken, Linked&& linked,
                std::vector<BrokenLink>& broken) {
  SharedText held;
  for (size_t i = 0; i < links.size(); ++i) {
    const OutgoingLink& link = links[i];
    const SharedText* key = resolve(link, held);
    if (key) linked(i, *key);
    if (!want_broken) continue;
    if (!link.target.empty()) {
      if (!key) broken.push_back(BrokenLink{source, link.target, link.line, link.link_type});
      continue;
    }
    // A same-file anchor: judged against the file's own headings.
    if (link.link_type == LinkType::ImageRef || !link.anchor) continue;
    const auto entry = files.find(source);
    if (entry == files.end() || anchor_matches(link, entry->second.headings)) continue;
    broken.push_back(BrokenLink{source, "#" + *link.anchor, link.line, link.link_type});
  }
}

// The resolver's answer for a link, kept in `held`.
const SharedText* resolve_into(const LinkResolver& resolver, const SharedText& source, const OutgoingLink& link,
                               SharedText& held) {
  auto key = resolver.resolve_link(source, link);
  if (!key) return nullptr;
  held = std::move(*key);
  return &held;
}

BacklinkEntry backlink_of(const SharedText& source, const OutgoingLink& link) {
  return BacklinkEntry{source, link.display_text, link.context, link.line};
}

// What one file's links add to the derived collections: where each link
// leads (the place of a file in the files map), the links that lead to a
// path that is no key, and the links that lead nowhere.
constexpr std::uint32_t kNoFile = UINT32_MAX;
struct FileContribution {
  std::vector<std::uint32_t> linked;                           // per link
  std::vector<std::pair<SharedText, BacklinkEntry>> elsewhere;  // (linked path, entry)
  std::vector<BrokenLink> broken;
};

// Puts every backlink list in place. Lists of files come from a counting
// sort (each run of sources counted, then written at its own offsets, on
// several threads); lists of other paths are gathered in source order.
void gather_backlinks(GraphIndex& index, const std::vector<GraphFilesMap::const_iterator>& sources,
                      std::vector<FileContribution>& contributions) {
  const size_t files = sources.size();
  const size_t runs = std::max<size_t>(1, std::min<size_t>(worker_threads(kMaxBuildThreads), files / 64));
  const auto run_begin = [&](size_t r) { return r * files / runs; };
  // counts[r][f]: the links of run r that lead to file f; then where run r
  // starts writing in f's list.
  std::vector<std::vector<std::uint32_t>> counts(runs, std::vector<std::uint32_t>(files, 0));
  velna::parallel_for(runs, static_cast<unsigned>(runs), 1, [&](size_t r) {
    for (size_t s = run_begin(r); s < run_begin(r + 1); ++s) {
      for (const std::uint32_t f : contributions[s].linked) {
        if (f != kNoFile) ++counts[r][f];
      }
    }
  });
  std::vector<std::vector<BacklinkEntry>> lists(files);
  velna::parallel_for(runs, static_cast<unsigned>(runs), 1, [&](size_t part) {
    for (size_t f = run_begin(part); f < run_begin(part + 1); ++f) {
      std::uint32_t total = 0;
      for (size_t r = 0; r < runs; ++r) total += std::exchange(counts[r][f], total);
      lists[f].resize(total);
    }
  });
  velna::parallel_for(runs, static_cast<unsigned>(runs), 1, [&](size_t r) {
    std::vector<std::uint32_t>& next = counts[r];
    for (size_t s = run_begin(r); s < run_begin(r + 1); ++s) {
      const FileContribution& c = contributions[s];
      const std::vector<OutgoingLink>& links = sources[s]->second.outgoing_links;
      for (size_t i = 0; i < c.linked.size(); ++i) {
        const std::uint32_t f = c.linked[i];
        if (f != kNoFile) lists[f][next[f]++] = backlink_of(sources[s]->first, links[i]);
      }
    }
  });
  index.backlinks.clear();
  for (size_t f = 0; f < files; ++f) {
    if (!lists[f].empty()) index.backlinks.emplace_hint(index.backlinks.end(), sources[f]->first, std::move(lists[f]));
  }
  for (FileContribution& c : contributions) {
    for (auto& [path, backlink] : c.elsewhere) index.backlinks[path].push_back(std::move(backlink));
  }
}

// What a wiki link naming no path leads to: the same from every file unless
// several notes bear its name, so each distinct target is resolved once.
// Kept by the target's text (its bytes live in the graph while the answers
// are used), behind locks spread by its hash; an answer never moves once
// made.
struct TargetAnswer {
  std::optional<SharedText> key;
  std::uint32_t place = kNoFile;  // the key's place in the files map
  bool by_source = false;         // several namesakes: each link takes the nearest to its file
};

// The answer of a wiki target for every file alike (place not yet known).
TargetAnswer answer_from_anywhere(const LinkResolver& resolver, std::string_view target) {
  auto key = resolver.resolve_wiki_link_from_anywhere(target);
  if (!key) return TargetAnswer{std::nullopt, kNoFile, true};
  return TargetAnswer{std::move(*key)};
}

// Each target's answer, kept by its text (which the index's links hold).
using TargetAnswers = ShardedMemo<std::string_view, TargetAnswer, 64>;

// Resolves every link of every file (on several threads), then gathers the
// results in map order, so the collections come out as one pass would make
// them. `walked`, when given, is what walk_all_files of the root gave (a
// full build, which has just walked it).
void derive(GraphIndex& index, const fs::path& root, bool want_backlinks, bool want_broken,
            const std::vector<std::string>* walked = nullptr) {
  const LinkResolver resolver = walked ? LinkResolver(root, index.files, *walked) : LinkResolver(root, index.files);
  std::vector<GraphFilesMap::const_iterator> sources;
  sources.reserve(index.files.size());
  std::unordered_map<std::string_view, std::uint32_t> place_of;  // a key's place in map order
  place_of.reserve(index.files.size());
  for (auto it = index.files.cbegin(); it != index.files.cend(); ++it) {
    place_of.emplace(it->first.view(), static_cast<std::uint32_t>(sources.size()));
    sources.push_back(it);
  }
  // A whole project's links need every table: made side by side first.
  if (walked) resolver.make_tables();
  TargetAnswers answers;
  std::vector<FileContribution> contributions(sources.size());
  parallel_for(sources.size(), [&](size_t i) {
    const SharedText& source = sources[i]->first;
    const std::vector<OutgoingLink>& links = sources[i]->second.outgoing_links;
    FileContribution& c = contributions[i];
    if (want_backlinks) c.linked.assign(links.size(), kNoFile);
    const TargetAnswer* answered = nullptr;  // the answer of the link being resolved, when shared
    const auto resolve = [&](const OutgoingLink& link, SharedText& held) -> const SharedText* {
      answered = nullptr;
      if (resolves_by_target_alone(link)) {
        const TargetAnswer& a = answers.of(link.target.view(), [&] {
          TargetAnswer a = answer_from_anywhere(resolver, link.target);
          if (!a.key) return a;
          if (const auto it = place_of.find(a.key->view()); it != place_of.end()) a.place = it->second;
          return a;
        });
        if (!a.by_source) {
          answered = &a;
          return a.key ? &*a.key : nullptr;
        }
      }
      return resolve_into(resolver, source, link, held);
    };
    contribute(resolve, index.files, source, links, want_broken,
               [&](size_t link, const SharedText& key) {
                 if (!want_backlinks) return;
                 std::uint32_t place = kNoFile;
                 if (answered) {
                   place = answered->place;
                 } else if (const auto it = place_of.find(key.view()); it != place_of.end()) {
                   place = it->second;
                 }
                 if (place != kNoFile) {
                   c.linked[link] = place;
                 } else {
                   c.elsewhere.emplace_back(key, backlink_of(source, links[link]));
                 }
               },
               c.broken);
  });

  if (want_backlinks) gather_backlinks(index, sources, contributions);
  if (want_broken) {
    size_t n = 0;
    for (const FileContribution& c : contributions) n += c.broken.size();
    std::vector<BrokenLink> broken;
    broken.reserve(n);
    for (FileContribution& c : contributions) std::move(c.broken.begin(), c.broken.end(), std::back_inserter(broken));
    index.broken_links = std::move(broken);
  }
}

bool is_slug_letter_or_digit(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  auto icu = icu_api();
  if (!icu) {
    // Without ICU (a broken install) utf8proc's categories come closest:
    // letters and numbers, without the marks ICU counts as alphabetic.
    const auto category = utf8proc_category(c);
    return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
           (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
  }
  if ((*icu)->has_binary_property(c, UCHAR_ALPHABETIC)) return true;
  const auto type = (*icu)->char_type(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::optional<std::string> read_indexable_text(const fs::path& root, std::string_view key, FileKind kind) {
  auto dir = open_project_dir(root);
  if (!dir) return std::nullopt;
  return read_indexable_document(*dir, key, kind);
}

void leave_out_conflict_copy_links(std::string_view key, FileGraphEntry& entry) {
  const size_t slash = key.rfind('/');
  if (!is_strong_conflict_name(slash == std::string_view::npos ? key : key.substr(slash + 1))) return;
  entry.outgoing_links.clear();
  entry.tags.clear();
}

FileGraphEntry parsed_graph_entry(std::string_view kind_name, std::string_view text, ConcurrentTextInterner* texts) {
  ParsedContent parsed = parse_graph_content(text, texts);
  FileGraphEntry entry;
  entry.file_type = graph_text(kind_name, texts);
  entry.tags.reserve(parsed.tags.size());
  for (const std::string& tag : parsed.tags) entry.tags.push_back(graph_text(tag, texts));
  entry.tags_source = graph_text("inline", texts);
  entry.outgoing_links = std::move(parsed.links);  // of the exact size
  entry.headings.reserve(parsed.headings.size());
  for (auto& h : parsed.headings) entry.headings.push_back(GraphHeading{SharedText(h.text), h.level, h.line});
  entry.content_hash = SharedText(compute_content_hash(text));
  return entry;
}

FileGraphEntry placeholder_graph_entry(std::string_view kind_name) {
  return FileGraphEntry{SharedText(kind_name), {}, SharedText("none"), {}, {}, {}};
}

GraphIndex build_graph_index(const fs::path& root) {
  GraphIndex index;
  index.version = 1;
  index.updated_at = format_datetime_offset(utc_now());
  // One walk gives both the files the index holds (those of a known kind)
  // and every file a link may name.
  const std::vector<std::string> walked = walk_all_files(root, root);
  std::vector<std::string> keys;
  for (const std::string& rel : walked) {
    if (file_kind_for_path(rel) != FileKind::Other) keys.push_back(rel);
  }
  std::vector<std::optional<FileGraphEntry>> entries(keys.size());
  std::vector<SharedText> interned_keys(keys.size());
  // Texts that many entries repeat are held once, interned as they are read.
  ConcurrentTextInterner texts(keys.size() * 16);
  if (auto dir = open_project_dir(root)) {
    parallel_for(keys.size(), [&](size_t i) {
      entries[i] = entry_for_file(*dir, keys[i], texts);
      if (entries[i]) interned_keys[i] = texts.intern(keys[i]);
    });
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (entries[i]) index.files.insert_or_assign(std::move(interned_keys[i]), std::move(*entries[i]));
  }
  entries = {};
  derive(index, root, true, true, &walked);
  compute_tags_index(index);
  return index;
}

void compute_backlinks(GraphIndex& index, const fs::path& root) { derive(index, root, true, false); }

void compute_broken_links(GraphIndex& index, const fs::path& root) { derive(index, root, false, true); }

void compute_tags_index(GraphIndex& index) {
  TagsIndexMap tags;
  for (const auto& [key, entry] : index.files) {
    for (const auto& tag : entry.tags) tags[tag].push_back(key);
  }
  index.tags_index = std::move(tags);
}

void recompute_graph_links(GraphIndex& index, const fs::path& root) {
  // Backlinks and broken links come from one resolution of each link; the
  // result is that of computing them one after the other.
  derive(index, root, true, true);
  compute_tags_index(index);
}

void recompute_graph_links(GraphIndex& index, const fs::path& root, const std::vector<std::string>& walked) {
  derive(index, root, true, true, &walked);
  compute_tags_index(index);
}

namespace {

// Answers links through the resolver, a wiki target that names no path
// looked up once for all the files: many notes link the same missing note,
// and each such answer asks the disk.
struct MemoResolver {
  const LinkResolver& resolver;
  TargetAnswers by_target{};

  std::optional<SharedText> resolve(std::string_view source, const OutgoingLink& link) {
    if (resolves_by_target_alone(link)) {
      const TargetAnswer& a = by_target.of(link.target.view(), [&] { return answer_from_anywhere(resolver, link.target); });
      if (!a.by_source) return a.key;
    }
    return resolver.resolve_link(source, link);
  }
};

// The changed files' keys, sorted, to ask whether a record's source is one.
struct ChangedKeys {
  std::vector<std::string_view> sorted;
  explicit ChangedKeys(const std::vector<ChangedGraphFile>& changed) {
    for (const auto& c : changed) sorted.push_back(c.key);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  }
  bool contains(std::string_view key) const { return std::binary_search(sorted.begin(), sorted.end(), key); }
};

// The source of a (target, source) pair, or a source itself.
std::string_view source_text(const std::pair<SharedText, std::string_view>& led) { return led.second; }
std::string_view source_text(std::string_view source) { return source; }

// Takes the changed files' records out of the backlink lists. With their old
// links known, only the lists they lead to are touched, and in each only
// the records of the files that led there. A link the keys alone do not
// decide is answered from the disk, which may have led elsewhere when the
// lists were made: such answers are files the index has no key for, so
// every list whose target is no key is searched too (found once for all the
// files). Without a file's old links every list is searched.
void remove_backlinks_of(GraphIndex& index, MemoResolver& resolver, const std::vector<ChangedGraphFile>& changed,
                         const ChangedKeys& keys) {
  const auto from_changed = [&](const BacklinkEntry& e) { return keys.contains(e.source); };
  const auto drop_if_empty = [&](auto it) {
    if (it->second.empty()) index.backlinks.erase(it);
  };
  std::vector<std::pair<SharedText, std::string_view>> led;  // (target, source)
  bool by_keys_alone = true;
  for (const ChangedGraphFile& file : changed) {
    if (!file.old) {
      for (auto& [target, entries] : index.backlinks) std::erase_if(entries, from_changed);
      std::erase_if(index.backlinks, [](const auto& item) { return item.second.empty(); });
      return;
    }
    for (const OutgoingLink& link : file.old->outgoing_links) {
      if (const auto answer = resolver.resolver.resolve_link_by_keys(file.key, link)) {
        if (*answer) led.emplace_back(**answer, file.key);
        continue;
      }
      by_keys_alone = false;
      if (auto found = resolver.resolve(file.key, link)) led.emplace_back(std::move(*found), file.key);
    }
  }
  std::sort(led.begin(), led.end());
  led.erase(std::unique(led.begin(), led.end()), led.end());
  for (size_t i = 0; i < led.size();) {
    size_t end = i;
    while (end < led.size() && led[end].first == led[i].first) ++end;
    if (const auto it = index.backlinks.find(led[i].first); it != index.backlinks.end()) {
      // One pass over the list for all the sources that led there (sorted).
      const auto from = led.begin() + static_cast<std::ptrdiff_t>(i);
      const auto to = led.begin() + static_cast<std::ptrdiff_t>(end);
      std::erase_if(it->second, [&](const BacklinkEntry& e) {
        return std::binary_search(from, to, e.source.view(), [](const auto& a, const auto& b) {
          return source_text(a) < source_text(b);
        });
      });
      drop_if_empty(it);
    }
    i = end;
  }
  if (by_keys_alone) return;
  // Both maps are in key order: one pass over them side by side.
  std::vector<SharedText> elsewhere;
  auto file = index.files.begin();
  for (const auto& [target, entries] : index.backlinks) {
    while (file != index.files.end() && file->first < target) ++file;
    if (file == index.files.end() || !(file->first == target)) elsewhere.push_back(target);
  }
  for (const SharedText& target : elsewhere) {
    const auto it = index.backlinks.find(target);
    std::erase_if(it->second, from_changed);
    drop_if_empty(it);
  }
}

// Merges `added` into `list`, both in source order with no source in both,
// in place from the back: a long list is moved once and never copied.
template <class Record>
void merge_by_source(std::vector<Record>& list, std::vector<Record>& added) {
  size_t i = list.size(), j = added.size();
  list.resize(list.size() + added.size());
  for (size_t k = list.size(); j > 0;) {
    if (i > 0 && added[j - 1].source.view() < list[i - 1].source.view()) {
      list[--k] = std::move(list[--i]);
    } else {
      list[--k] = std::move(added[--j]);
    }
  }
}

// Adds records to the backlink lists: `added` holds (target, record) in
// source order, each source's records in link order. Each list takes its
// new records in one merge.
void add_backlinks(GraphIndex& index, std::vector<std::pair<SharedText, BacklinkEntry>> added) {
  std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BacklinkEntry> group;
  for (size_t i = 0; i < added.size();) {
    group.clear();
    size_t end = i;
    for (; end < added.size() && added[end].first == added[i].first; ++end) {
      group.push_back(std::move(added[end].second));
    }
    merge_by_source(index.backlinks[added[i].first], group);
    i = end;
  }
}

// Takes the key out of the tag lists: those of its old tags when known.
void remove_tags_of(GraphIndex& index, const std::string& key, const FileGraphEntry* old) {
  if (!old) {
    for (auto& [tag, keys] : index.tags_index) std::erase(keys, key);
    std::erase_if(index.tags_index, [](const auto& item) { return item.second.empty(); });
    return;
  }
  for (const SharedText& tag : old->tags) {
    const auto it = index.tags_index.find(tag);
    if (it == index.tags_index.end()) continue;
    std::erase(it->second, key);
    if (it->second.empty()) index.tags_index.erase(it);
  }
}

}  // namespace

void recompute_links_of_files(GraphIndex& index, const fs::path& root, std::vector<ChangedGraphFile> changed) {
  if (changed.empty()) return;
  // The collections keep sources in map order: files are added in key order,
  // each file's records before the first record of a later source.
  std::sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  const ChangedKeys keys(changed);
  const LinkResolver resolver(root, index.files, kept_lookup_tables(index));
  MemoResolver memo{resolver};
  remove_backlinks_of(index, memo, changed, keys);
  for (const ChangedGraphFile& file : changed) remove_tags_of(index, file.key, file.old);

  std::vector<BrokenLink> broken;
  std::vector<std::pair<SharedText, BacklinkEntry>> added;
  for (size_t i = 0; i < changed.size(); ++i) {
    const std::string& key = changed[i].key;
    if (i > 0 && changed[i - 1].key == key) continue;
    const auto entry = index.files.find(key);
    if (entry == index.files.end()) continue;
    const SharedText& source = entry->first;
    const std::vector<OutgoingLink>& links = entry->second.outgoing_links;
    const auto resolve = [&](const OutgoingLink& link, SharedText& held) -> const SharedText* {
      auto found = memo.resolve(source, link);
      if (!found) return nullptr;
      held = std::move(*found);
      return &held;
    };
    contribute(resolve, index.files, source, links, true,
               [&](size_t link, const SharedText& target) {
                 added.emplace_back(target, backlink_of(source, links[link]));
               },
               broken);
    for (const auto& tag : entry->second.tags) {
      auto& list = index.tags_index[tag];
      list.insert(std::upper_bound(list.begin(), list.end(), std::string_view(key),
                                   [](std::string_view k, const SharedText& listed) { return k < listed.view(); }),
                  source);
    }
  }
  add_backlinks(index, std::move(added));
  // The changed files' broken links give way to their new ones.
  std::string_view last_source;
  bool last_changed = false, first = true;
  std::erase_if(index.broken_links, [&](const BrokenLink& b) {
    if (first || b.source.view() != last_source) {
      first = false;
      last_source = b.source.view();
      last_changed = keys.contains(last_source);
    }
    return last_changed;
  });
  merge_by_source(index.broken_links, broken);
}

void recompute_links_of_file(GraphIndex& index, const fs::path& root, const std::string& key,
                             const FileGraphEntry* old) {
  recompute_links_of_files(index, root, {ChangedGraphFile{key, old}});
}

std::vector<std::pair<SharedText, std::vector<OutgoingLink>>> collect_outgoing_links_by_file(
    const GraphFilesMap& files) {
  std::vector<std::pair<SharedText, std::vector<OutgoingLink>>> out;
  out.reserve(files.size());
  for (const auto& [key, entry] : files) out.emplace_back(key, entry.outgoing_links);
  return out;
}

std::string heading_slug(std::string_view text) {
  const std::string lowered = lowercase_full(text);
  std::string out;
  bool hyphen = true;  // nothing leads with a hyphen
  const auto* s = reinterpret_cast<const uint8_t*>(lowered.data());
  const int32_t length = static_cast<int32_t>(lowered.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) continue;  // an invalid sequence is dropped
    if (is_slug_letter_or_digit(c)) {
      out.append(lowered, start, i - start);
      hyphen = false;
    } else if (c == ' ' || c == '-' || c == '_') {
      if (!hyphen) out += '-';
      hyphen = true;
    }
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace velna
