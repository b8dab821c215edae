#include "graph/name_tables.hpp"

#include <algorithm>
#include <iterator>

#include "graph/link_resolution.hpp"
#include "sync/conflict_names.hpp"

namespace velna {
namespace {

// Past this many keys added or removed at once, making the tables whole
// costs less than changing them key by key.
constexpr size_t kMostKeysChangedInPlace = 64;
// Lists changed one at a time are made whole again once they are this many
// (and more than one in eight of the packed ones).
constexpr size_t kMostListsApart = 4096;

// A sync client's conflict copy is reached by its whole path only, so that
// no link by name leads to it by chance while the person decides.
bool listed_by_name(std::string_view key) { return !is_strong_conflict_name(key_file_name(key)); }

std::vector<SharedText>& list_apart(NameTables& t, KeyList& list) {
  if (!list.apart) {
    const auto from = t.listed.begin() + list.start;
    t.apart.emplace_back(from, from + list.count);
    list.start = static_cast<std::uint32_t>(t.apart.size() - 1);
    list.apart = true;
  }
  return t.apart[list.start];
}

void list_key(NameTables& t, KeyLists& lists, const std::string& name, const SharedText& key) {
  std::vector<SharedText>& keys = list_apart(t, lists[name]);
  keys.insert(std::upper_bound(keys.begin(), keys.end(), key), key);
  lists[name].count = static_cast<std::uint32_t>(keys.size());
}

void unlist_key(NameTables& t, KeyLists& lists, const std::string& name, const SharedText& key) {
  const auto it = lists.find(name);
  if (it == lists.end()) return;
  std::vector<SharedText>& keys = list_apart(t, it->second);
  std::erase(keys, key);
  it->second.count = static_cast<std::uint32_t>(keys.size());
  if (keys.empty()) {
    keys.shrink_to_fit();
    lists.erase(it);
  }
}

void add_key(NameTables& t, const SharedText& key, bool text_kind) {
  if (t.keys_made) t.by_key.emplace(key.view(), key);  // the copy shares the viewed text
  if (t.names_made && listed_by_name(key)) {
    list_key(t, t.by_name, name_form(key_file_name(key)), key);
    if (text_kind) list_key(t, t.by_stem, name_form(key_file_stem(key)), key);
  }
  if (!t.lower_keys_made) return;
  const std::string lower = name_form(key);
  const auto [first, made] = t.by_lower_key.try_emplace(lower, key);
  if (made) return;
  SharedText later_one = key;
  if (key < first->second) later_one = std::exchange(first->second, key);
  std::vector<SharedText>& later = t.later_lower_keys[lower];
  later.insert(std::upper_bound(later.begin(), later.end(), later_one), later_one);
}

void remove_key(NameTables& t, const SharedText& key, bool text_kind) {
  if (t.keys_made) t.by_key.erase(key.view());
  if (t.names_made && listed_by_name(key)) {
    unlist_key(t, t.by_name, name_form(key_file_name(key)), key);
    if (text_kind) unlist_key(t, t.by_stem, name_form(key_file_stem(key)), key);
  }
  if (!t.lower_keys_made) return;
  const std::string lower = name_form(key);
  const auto first = t.by_lower_key.find(lower);
  if (first == t.by_lower_key.end()) return;
  const auto later = t.later_lower_keys.find(lower);
  if (first->second == key) {
    if (later == t.later_lower_keys.end()) {
      t.by_lower_key.erase(first);
      return;
    }
    first->second = later->second.front();
    later->second.erase(later->second.begin());
  } else if (later != t.later_lower_keys.end()) {
    std::erase(later->second, key);
  }
  if (later != t.later_lower_keys.end() && later->second.empty()) t.later_lower_keys.erase(later);
}

// The keys removed from `seen` and added in `files` (a key whose kind
// changed is both), found by one pass over both in key order; none when
// they are too many to change in place.
bool keys_changed_since(const KeysSeen& seen, const GraphFilesMap& files, KeysSeen& gone, KeysSeen& come) {
  auto was = seen.begin();
  const auto too_many = [&] { return gone.size() + come.size() > kMostKeysChangedInPlace; };
  for (const auto& [key, entry] : files) {
    const bool text = is_text_kind_name(entry.file_type);
    while (was != seen.end() && was->first < key) gone.push_back(*was++);
    if (was != seen.end() && was->first == key) {
      if (was->second != text) {
        gone.push_back(*was);
        come.emplace_back(key, text);
      }
      ++was;
    } else {
      come.emplace_back(key, text);
    }
    if (too_many()) return false;
  }
  gone.insert(gone.end(), was, seen.end());
  return !too_many();
}

}  // namespace

bool is_text_kind_name(std::string_view file_type) { return file_type == "markdown" || file_type == "text"; }

void fill_key_table(NameTables& t, const GraphFilesMap& files) {
  t.by_key.reserve(files.size());
  for (const auto& [key, entry] : files) t.by_key.emplace(key.view(), key);  // the copy shares the viewed text
  t.keys_made = true;
}

void fill_name_tables(NameTables& t, const GraphFilesMap& files) {
  // Each key's lists are counted first, then given their runs of `listed`,
  // then filled as the map is walked again, so each run is in key order.
  std::vector<KeyList*> name_of(files.size(), nullptr), stem_of(files.size(), nullptr);
  t.by_name.reserve(files.size());
  std::string lowered;
  size_t i = 0;
  for (const auto& [key, entry] : files) {
    if (!listed_by_name(key)) {
      ++i;
      continue;
    }
    lowered.clear();
    append_name_form(key_file_name(key), lowered);
    name_of[i] = &t.by_name[lowered];
    ++name_of[i]->count;
    if (is_text_kind_name(entry.file_type)) {
      lowered.clear();
      append_name_form(key_file_stem(key), lowered);
      stem_of[i] = &t.by_stem[lowered];
      ++stem_of[i]->count;
    }
    ++i;
  }
  std::uint32_t next = 0;
  for (KeyLists* lists : {&t.by_name, &t.by_stem}) {
    for (auto& [text, list] : *lists) {
      list.start = next;
      next += std::exchange(list.count, 0);
    }
  }
  t.listed.resize(next);
  i = 0;
  for (const auto& [key, entry] : files) {
    for (KeyList* list : {name_of[i], stem_of[i]}) {
      if (list) t.listed[list->start + list->count++] = key;
    }
    ++i;
  }
  t.names_made = true;
}

void fill_lower_key_table(NameTables& t, const GraphFilesMap& files) {
  t.by_lower_key.reserve(files.size());
  for (const auto& [key, entry] : files) {
    std::string lower = name_form(key);
    const auto [first, made] = t.by_lower_key.try_emplace(lower, key);
    if (!made) t.later_lower_keys[std::move(lower)].push_back(key);  // the map's order: the later keys
  }
  t.lower_keys_made = true;
}

std::span<const SharedText> keys_named(const NameTables& t, const KeyLists& lists, const std::string& name) {
  const auto it = lists.find(name);
  if (it == lists.end()) return {};
  if (it->second.apart) return t.apart[it->second.start];
  return std::span<const SharedText>(t.listed).subspan(it->second.start, it->second.count);
}

void keep_name_tables_for(NameTables& t, KeysSeen& seen, const GraphFilesMap& files) {
  KeysSeen gone, come;
  const bool in_place = keys_changed_since(seen, files, gone, come) &&
                        t.apart.size() + gone.size() + come.size() <= std::max(kMostListsApart, t.listed.size() / 8);
  if (in_place && gone.empty() && come.empty()) return;
  if (in_place) {
    for (const auto& [key, text_kind] : gone) remove_key(t, key, text_kind);
    for (const auto& [key, text_kind] : come) add_key(t, key, text_kind);
  } else {
    t = NameTables{};
  }
  seen.clear();
  seen.reserve(files.size());
  for (const auto& [key, entry] : files) seen.emplace_back(key, is_text_kind_name(entry.file_type));
}

}  // namespace velna
