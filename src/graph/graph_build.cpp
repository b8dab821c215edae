#include "graph/graph_build.hpp"

#include <unicode/utf8.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <mutex>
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
#include "versions/content_hash.hpp"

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
  if (read_indexable_document(dir, key, kind, text)) entry = parsed_graph_entry(name, text, &texts);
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

// What a wiki link naming no path leads to: the same from every file, so
// each distinct target is resolved once. Kept by the target's text (its
// bytes live in the graph while the answers are used), behind locks spread
// by its hash; an answer never moves once made.
struct TargetAnswer {
  std::optional<SharedText> key;
  std::uint32_t place = kNoFile;  // the key's place in the files map
};
class TargetAnswers {
 public:
  template <class Find>
  const TargetAnswer& of(const SharedText& target, Find&& find) {
    const std::string_view text = target.view();
    const size_t hash = std::hash<std::string_view>{}(text);
    Shard& shard = shards_[hash % kShards];
    {
      std::lock_guard lock(shard.mutex);
      if (const auto it = shard.answers.find(text); it != shard.answers.end()) return it->second;
    }
    TargetAnswer found = find();  // two threads may both look; the first answer stays
    std::lock_guard lock(shard.mutex);
    return shard.answers.try_emplace(text, std::move(found)).first->second;
  }

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<std::string_view, TargetAnswer> answers;
  };
  std::array<Shard, kShards> shards_;
};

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
      if (resolves_by_target_alone(link)) {
        answered = &answers.of(link.target, [&] {
          TargetAnswer a{resolver.resolve_wiki_link(link.target)};
          if (!a.key) return a;
          if (const auto it = place_of.find(a.key->view()); it != place_of.end()) a.place = it->second;
          return a;
        });
        return answered->key ? &*answered->key : nullptr;
      }
      answered = nullptr;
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

namespace {

bool source_is(const BacklinkEntry& e, std::string_view key) { return e.source == key; }

// Takes the file's records out of the backlink lists. With its old links
// known, only the lists they lead to are touched. A link the keys alone do
// not decide is answered from the disk, which may have led elsewhere when
// the lists were made: such answers are files the index has no key for, so
// every list whose target is no key is searched too. Without the old links
// every list is searched.
void remove_backlinks_of(GraphIndex& index, const LinkResolver& resolver, const std::string& key,
                         const FileGraphEntry* old) {
  if (!old) {
    for (auto& [target, entries] : index.backlinks) std::erase_if(entries, [&](const auto& e) { return source_is(e, key); });
    std::erase_if(index.backlinks, [](const auto& item) { return item.second.empty(); });
    return;
  }
  std::vector<SharedText> targets;
  bool by_keys_alone = true;
  for (const OutgoingLink& link : old->outgoing_links) {
    if (const auto answer = resolver.resolve_link_by_keys(key, link)) {
      if (*answer) targets.push_back(**answer);
      continue;
    }
    by_keys_alone = false;
    if (auto found = resolver.resolve_link(key, link)) targets.push_back(std::move(*found));
  }
  if (!by_keys_alone) {
    // Both maps are in key order: one pass over them side by side.
    auto file = index.files.begin();
    for (const auto& [target, entries] : index.backlinks) {
      while (file != index.files.end() && file->first < target) ++file;
      if (file == index.files.end() || !(file->first == target)) targets.push_back(target);
    }
  }
  for (const SharedText& target : targets) {
    const auto it = index.backlinks.find(target);
    if (it == index.backlinks.end()) continue;
    std::erase_if(it->second, [&](const auto& e) { return source_is(e, key); });
    if (it->second.empty()) index.backlinks.erase(it);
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

void recompute_links_of_file(GraphIndex& index, const fs::path& root, const std::string& key,
                             const FileGraphEntry* old) {
  // The collections keep sources in map order, so the file's records go
  // before the first record of a later source.
  auto later_source = [&](const auto& record) { return record.source > key; };
  const LinkResolver resolver(root, index.files, kept_lookup_tables(index));

  remove_backlinks_of(index, resolver, key, old);
  std::erase_if(index.broken_links, [&](const BrokenLink& b) { return b.source == key; });
  remove_tags_of(index, key, old);

  const auto entry = index.files.find(key);
  if (entry == index.files.end()) return;
  const SharedText& source = entry->first;
  const std::vector<OutgoingLink>& links = entry->second.outgoing_links;
  std::vector<BrokenLink> broken;
  const auto resolve = [&](const OutgoingLink& link, SharedText& held) {
    return resolve_into(resolver, source, link, held);
  };
  contribute(resolve, index.files, source, links, true,
             [&](size_t link, const SharedText& target) {
               auto& list = index.backlinks[target];
               list.insert(std::find_if(list.begin(), list.end(), later_source), backlink_of(source, links[link]));
             },
             broken);
  auto at = std::find_if(index.broken_links.begin(), index.broken_links.end(), later_source);
  index.broken_links.insert(at, std::make_move_iterator(broken.begin()), std::make_move_iterator(broken.end()));
  for (const auto& tag : entry->second.tags) {
    auto& list = index.tags_index[tag];
    list.insert(std::find_if(list.begin(), list.end(), [&](const SharedText& k) { return k > key; }), source);
  }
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
