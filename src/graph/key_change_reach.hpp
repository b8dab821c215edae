#pragma once
// Which files' links may lead elsewhere once one key comes into the index
// or leaves it, so that only those files' links are resolved again.
//
// A link's answer changes when a key is added only to that key, and every
// step that could give it (the exact key, the key with ".md" or ".txt",
// the file name or stem ignoring case, a path suffix, the disk by path or
// by name) looks at the link target's last part: a link whose last part is
// neither the key's file name nor its stem, letter case ignored, answers as
// before. A key that goes changes only the links that led to it, which its
// backlink list holds.
//
// Nothing here locks: the caller holds the graph lock.
#include <string_view>
#include <vector>

#include "records/graph_records.hpp"

namespace velna {

// The files (in key order) with a link that may lead to `key` once it is
// in the index; `key` itself is left out.
std::vector<SharedText> files_reaching_added_key(const GraphFilesMap& files, std::string_view key);

// The files (in key order) whose links led to `key` (its backlinks).
std::vector<SharedText> files_reaching_removed_key(const GraphIndex& index, std::string_view key);

}  // namespace velna
