// Change detection between the project and the in-memory semantic index.
#include "semantic/change_detection.hpp"

#include <unordered_set>

#include "encoding/text_file.hpp"
#include "platform/file_read.hpp"
#include "records/json/datetime.hpp"
#include "semantic/index_work.hpp"
#include "state/documents.hpp"
#include "state/walkers.hpp"
#include "support/text.hpp"
#include "text_cache/text_cache_store.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Both instants in units of 100 ns.
std::int64_t ticks_of(const DateTime& t) { return t.seconds * 10'000'000 + t.nanos / 100; }
std::int64_t ticks_of_mtime(std::int64_t mtime_ns) {
  return mtime_ns >= 0 ? mtime_ns / 100 : -((-mtime_ns + 99) / 100);
}

// Whether the text file reads as text, looked at beneath the root as
// indexing reads it.
bool text_document_is_text(const ProjectDir& dir, std::string_view key) {
  auto opened = open_document(dir, key);
  if (!opened) return false;
  const auto binary = is_binary_fd(opened->fd.fd);
  return binary && !*binary;
}

}  // namespace

std::vector<std::string> detect_semantic_changes(const fs::path& root, AppState& state) {
  const auto index = copy_locked(*state.semantic_index);
  if (!index) return {};
  struct Candidate {
    std::string key;
    bool markdown = false;
  };
  // Every file is looked at and read beneath the root, as indexing reads it.
  auto dir = open_project_dir(root);
  if (!dir) return {};
  std::vector<Candidate> candidates;
  for (auto& path : walk_project_files(root, root)) {
    const auto kind = semantic_kind_for_path(path);
    if (kind == SemanticFileKind::Markdown) {
      candidates.push_back({std::move(path), true});
    } else if (kind == SemanticFileKind::Text) {
      if (text_document_is_text(*dir, path)) candidates.push_back({std::move(path), false});
    }
  }
  const TextCacheIndex cache = load_text_cache_index(root);
  for (auto& [key, kind] : walk_document_files(root)) {
    const auto text = get_cached_text_in(root, cache, key);
    if (text && !trim_unicode_whitespace(*text).empty()) candidates.push_back({std::move(key), false});
  }
  std::unordered_set<std::string> candidate_set;
  for (const auto& c : candidates) candidate_set.insert(c.key);
  std::vector<std::string> changed;
  std::unordered_set<std::string> listed;
  for (const auto& [key, markdown] : candidates) {
    const auto status = stat_entry(*dir, key, Links::Inside, true);
    if (!status) continue;
    const FileIdentity identity = file_identity_of(*status);
    const auto entry = index->files.find(key);
    bool list = entry == index->files.end();
    if (!list) {
      const auto indexed = parse_rfc3339(entry->second.indexed_at);
      list = !indexed || ticks_of_mtime(identity.mtime_ns) > ticks_of(*indexed);
    }
    // Indexing skips Markdown that is not UTF-8, so such a file is no
    // candidate: listing it as new would ask for the same work after every
    // run. Only files about to be listed are read, so an unchanged project
    // costs no reads.
    if (list && markdown && !read_indexable_document(*dir, key, FileKind::Markdown)) {
      candidate_set.erase(key);
      continue;
    }
    if (list && listed.insert(key).second) changed.push_back(key);
  }
  for (const auto& [key, entry] : index->files) {
    if (!candidate_set.contains(key) && listed.insert(key).second) changed.push_back(key);
  }
  return changed;
}

}  // namespace velna
