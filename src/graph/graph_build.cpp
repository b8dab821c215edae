#include "graph/graph_build.hpp"

#include <unicode/utf8.h>
#include <utf8proc.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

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

// The entry of one walked file, or none when the file gives no entry.
std::optional<FileGraphEntry> entry_for_file(const ProjectDir& dir, const std::string& key) {
  const FileKind kind = file_kind_for_path(key);
  const std::string_view name = file_kind_name(kind);
  if (kind == FileKind::Pdf || kind == FileKind::Image || kind == FileKind::Docx) {
    return placeholder_graph_entry(name);
  }
  auto text = read_indexable_document(dir, key, kind);
  if (!text) return std::nullopt;
  return parsed_graph_entry(name, *text);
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

// What one file's links add to the derived collections.
struct FileContribution {
  std::vector<std::pair<SharedText, BacklinkEntry>> backlinks;  // (linked key, entry)
  std::vector<BrokenLink> broken;
};

void contribute(const LinkResolver& resolver, const GraphFilesMap& files, const SharedText& source,
                const std::vector<OutgoingLink>& links, bool want_backlinks, bool want_broken,
                FileContribution& out) {
  for (const OutgoingLink& link : links) {
    auto key = resolver.resolve_link(source, link);
    if (key && want_backlinks) {
      out.backlinks.emplace_back(std::move(*key), BacklinkEntry{source, link.display_text, link.context, link.line});
    }
    if (!want_broken) continue;
    if (!link.target.empty()) {
      if (!key) out.broken.push_back(BrokenLink{source, link.target, link.line, link.link_type});
      continue;
    }
    // A same-file anchor: judged against the file's own headings.
    if (link.link_type == LinkType::ImageRef || !link.anchor) continue;
    const auto entry = files.find(source);
    if (entry == files.end() || anchor_matches(link, entry->second.headings)) continue;
    out.broken.push_back(BrokenLink{source, "#" + *link.anchor, link.line, link.link_type});
  }
}

// Resolves every link of every file (on several threads), then gathers the
// results in map order, so the collections come out as one pass would make
// them.
void derive(GraphIndex& index, const fs::path& root, bool want_backlinks, bool want_broken) {
  const LinkResolver resolver(root, index.files);
  std::vector<GraphFilesMap::const_iterator> sources;
  sources.reserve(index.files.size());
  for (auto it = index.files.cbegin(); it != index.files.cend(); ++it) sources.push_back(it);
  std::vector<FileContribution> contributions(sources.size());
  parallel_for(sources.size(), [&](size_t i) {
    contribute(resolver, index.files, sources[i]->first, sources[i]->second.outgoing_links, want_backlinks,
               want_broken, contributions[i]);
  });

  if (want_backlinks) {
    // Each list is sized once: counted first, then filled in source order.
    struct Slot {
      SharedText key;  // keeps the block the map's view points into
      size_t count = 0;
      std::vector<BacklinkEntry> list;
    };
    std::unordered_map<std::string_view, Slot> slots;
    for (const FileContribution& c : contributions) {
      for (const auto& [key, backlink] : c.backlinks) {
        Slot& slot = slots[key.view()];
        if (slot.key.empty()) slot.key = key;
        ++slot.count;
      }
    }
    for (auto& [view, slot] : slots) slot.list.reserve(slot.count);
    for (FileContribution& c : contributions) {
      for (auto& [key, backlink] : c.backlinks) slots.find(key.view())->second.list.push_back(std::move(backlink));
    }
    index.backlinks.clear();
    for (auto& [view, slot] : slots) index.backlinks.emplace(slot.key, std::move(slot.list));
  }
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

FileGraphEntry parsed_graph_entry(std::string_view kind_name, std::string_view text) {
  ParsedContent parsed = parse_graph_content(text);
  FileGraphEntry entry;
  entry.file_type = SharedText(kind_name);
  entry.tags.assign(parsed.tags.begin(), parsed.tags.end());
  entry.tags_source = SharedText("inline");
  entry.outgoing_links = std::move(parsed.links);
  entry.outgoing_links.shrink_to_fit();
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
  const std::vector<std::string> keys = walk_project_files(root, root);
  std::vector<std::optional<FileGraphEntry>> entries(keys.size());
  if (auto dir = open_project_dir(root)) {
    parallel_for(keys.size(), [&](size_t i) { entries[i] = entry_for_file(*dir, keys[i]); });
  }
  // Texts that many entries repeat are held once.
  TextInterner texts(keys.size() * 2);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!entries[i]) continue;
    FileGraphEntry& e = *entries[i];
    e.file_type = texts.intern(e.file_type);
    e.tags_source = texts.intern(e.tags_source);
    for (auto& tag : e.tags) tag = texts.intern(tag);
    for (auto& link : e.outgoing_links) {
      const bool same = link.display_text.same_block(link.target);
      link.target = texts.intern(link.target);
      link.display_text = same ? link.target : texts.intern(link.display_text);
      if (link.anchor) link.anchor = texts.intern(*link.anchor);
    }
    index.files.insert_or_assign(texts.intern(keys[i]), std::move(e));
  }
  entries = {};
  recompute_graph_links(index, root);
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
  FileContribution c;
  contribute(resolver, index.files, source, entry->second.outgoing_links, true, true, c);
  for (auto& [target, backlink] : c.backlinks) {
    auto& list = index.backlinks[target];
    list.insert(std::find_if(list.begin(), list.end(), later_source), std::move(backlink));
  }
  auto at = std::find_if(index.broken_links.begin(), index.broken_links.end(), later_source);
  index.broken_links.insert(at, std::make_move_iterator(c.broken.begin()), std::make_move_iterator(c.broken.end()));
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
