#pragma once
// The link resolver's tables over the index's keys: by exact key, by
// lower-cased file name and stem, and by lower-cased whole key. Made whole
// from a files map, then kept in step with added and removed keys one at a
// time, so that a note created or deleted in a large project costs what the
// note's names touch, not a pass over every key. Either way the lookups
// answer alike.
//
// Nothing here locks: the caller owns the tables (the graph lock, for the
// tables the index keeps).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/graph_records.hpp"

namespace velna {

// The keys that bear one name: a run of NameTables::listed, or once changed
// one at a time, a list of its own (NameTables::apart[start]).
struct KeyList {
  std::uint32_t start = 0, count = 0;
  bool apart = false;
};
using KeyLists = std::unordered_map<std::string, KeyList>;

// Tables over the keys: every key for exact lookups (viewed in the text the
// table holds); every key by lower-cased file name and by stem (markdown and
// text only), each name's keys in map order; and the first key in map order
// per lower-cased whole key (the later ones beside it, for when it goes).
struct NameTables {
  bool keys_made = false, names_made = false, lower_keys_made = false;
  std::unordered_map<std::string_view, SharedText> by_key;
  KeyLists by_name, by_stem;
  std::vector<SharedText> listed;  // the keys of every list, list after list
  std::vector<std::vector<SharedText>> apart;
  std::unordered_map<std::string, SharedText> by_lower_key;
  std::unordered_map<std::string, std::vector<SharedText>> later_lower_keys;
};

// The keys the kept tables were made of, in map order, each with whether it
// is of a text kind (markdown or text: listed by its stem too).
using KeysSeen = std::vector<std::pair<SharedText, bool>>;

bool is_text_kind_name(std::string_view file_type);

void fill_key_table(NameTables& t, const GraphFilesMap& files);
void fill_name_tables(NameTables& t, const GraphFilesMap& files);
void fill_lower_key_table(NameTables& t, const GraphFilesMap& files);

// The keys one list holds (empty when no key bears the name).
std::span<const SharedText> keys_named(const NameTables& t, const KeyLists& lists, const std::string& name);

// Brings kept tables (and `seen`) to the keys of `files`: the keys added and
// removed since are put in and taken out of the tables already made; past a
// few dozen changes, or once the lists changed one at a time outgrow the
// packed ones, the tables are dropped to be made whole on next use.
void keep_name_tables_for(NameTables& t, KeysSeen& seen, const GraphFilesMap& files);

}  // namespace velna
