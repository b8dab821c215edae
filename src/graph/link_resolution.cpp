#include "graph/link_resolution.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "encoding/case_map.hpp"
#include "encoding/utf8.hpp"
#include "state/walkers.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

bool is_text_kind(std::string_view file_type) { return file_type == "markdown" || file_type == "text"; }

std::optional<fs::path> real_path(const fs::path& p) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

bool regular_file_at(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string path_text(const fs::path& p) {
  const std::string& bytes = p.native();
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

const SharedText* smaller_key(const SharedText* a, const SharedText* b) {
  if (!a) return b;
  if (!b) return a;
  return *b < *a ? b : a;
}

}  // namespace

std::string_view key_file_name(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::string_view key_file_stem(std::string_view key) {
  const std::string_view name = key_file_name(key);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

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
    start = end + 1;
  }
  std::string out;
  for (const auto part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Each table is built on its first use only: a single file's links seldom
// need them all. Values point into the keys of the files map.
struct LinkResolver::Tables {
  std::once_flag keys_once, names_once, lower_keys_once;
  std::unordered_map<std::string_view, const SharedText*> keys;     // every key, for exact lookups
  std::unordered_map<std::string, const SharedText*> by_name;       // lower-cased file name
  std::unordered_map<std::string, const SharedText*> by_stem;       // lower-cased stem, markdown and text only
  std::unordered_map<std::string, const SharedText*> by_lower_key;  // lower-cased key
};

struct LinkResolver::DiskNames {
  std::once_flag root_once, names_once;
  std::optional<fs::path> canonical_root;
  std::unordered_map<std::string, SharedText> names;  // lower-cased file name to its first path
};

LinkResolver::LinkResolver(const fs::path& root, const GraphFilesMap& files)
    : root_(root), files_(files), tables_(std::make_unique<Tables>()), disk_(std::make_unique<DiskNames>()) {}
LinkResolver::~LinkResolver() = default;

const LinkResolver::Tables& LinkResolver::key_tables() const {
  std::call_once(tables_->keys_once, [&] {
    tables_->keys.reserve(files_.size());
    for (const auto& [key, entry] : files_) tables_->keys.emplace(key.view(), &key);
  });
  return *tables_;
}

const LinkResolver::Tables& LinkResolver::name_tables() const {
  std::call_once(tables_->names_once, [&] {
    Tables& t = *tables_;
    t.by_name.reserve(files_.size());
    std::string lowered;
    for (const auto& [key, entry] : files_) {
      lowered.clear();
      append_lowercase_full(key_file_name(key), lowered);
      t.by_name.try_emplace(lowered, &key);  // the map is walked in order: the first stays
      if (is_text_kind(entry.file_type)) {
        lowered.clear();
        append_lowercase_full(key_file_stem(key), lowered);
        t.by_stem.try_emplace(lowered, &key);
      }
    }
  });
  return *tables_;
}

const LinkResolver::Tables& LinkResolver::lower_key_tables() const {
  std::call_once(tables_->lower_keys_once, [&] {
    tables_->by_lower_key.reserve(files_.size());
    for (const auto& [key, entry] : files_) tables_->by_lower_key.try_emplace(lowercase_full(key), &key);
  });
  return *tables_;
}

const SharedText* LinkResolver::key_of(std::string_view key) const {
  const auto& keys = key_tables().keys;
  const auto it = keys.find(key);
  return it == keys.end() ? nullptr : it->second;
}

const std::optional<fs::path>& LinkResolver::canonical_root() const {
  std::call_once(disk_->root_once, [&] { disk_->canonical_root = real_path(root_); });
  return disk_->canonical_root;
}

std::optional<SharedText> LinkResolver::existing_file_inside(const fs::path& candidate) const {
  if (!regular_file_at(candidate)) return std::nullopt;
  const auto& root = canonical_root();
  const auto canonical = real_path(candidate);
  if (!root || !canonical || !below(*root, *canonical)) return std::nullopt;
  const fs::path normal = candidate.lexically_normal();
  const auto rel = below(root_.lexically_normal(), normal);
  if (rel) return path_text(*rel);
  return path_text(*below(*root, *canonical));
}

std::optional<SharedText> LinkResolver::resolve_link(std::string_view source_key, const OutgoingLink& link) const {
  if (link.link_type != LinkType::WikiLink) return resolve_relative_link(source_key, link.target);
  const std::string_view target = link.target;
  const size_t dot = target.rfind('.');
  const bool path_like = target.find('/') != std::string_view::npos || (dot != std::string_view::npos && dot > 0);
  if (path_like) {
    if (auto found = resolve_relative_link(source_key, target)) return found;
  }
  return resolve_wiki_link(target);
}

std::optional<SharedText> LinkResolver::resolve_wiki_link(std::string_view target) const {
  if (const SharedText* key = key_of(target)) return *key;
  std::string t(target);
  for (const std::string_view ending : {".md", ".txt"}) {
    t.append(ending);
    if (const SharedText* key = key_of(t)) return *key;
    t.resize(target.size());
  }

  const std::string lower = lowercase_full(target);
  const Tables& tb = name_tables();
  const auto name = tb.by_name.find(lower);
  const auto stem = tb.by_stem.find(lower);
  if (const SharedText* key = smaller_key(name == tb.by_name.end() ? nullptr : name->second,
                                          stem == tb.by_stem.end() ? nullptr : stem->second)) {
    return *key;
  }

  // An absolute target replaces the root; either way the file must lie inside.
  const fs::path candidate = root_ / fs::path(t);
  if (auto found = existing_file_inside(candidate)) return found;
  if (auto found = existing_file_inside(fs::path(candidate.native() + ".md"))) return found;
  return find_file_by_name(target);
}

std::optional<SharedText> LinkResolver::resolve_relative_link(std::string_view source_key,
                                                             std::string_view target) const {
  std::string combined;
  const size_t slash = source_key.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    combined.append(source_key.substr(0, slash)).append("/").append(target);
  } else {
    combined.assign(target);
  }
  const std::string normal = normalize_link_path(combined);
  if (normal.empty()) return std::nullopt;
  if (const SharedText* key = key_of(normal)) return *key;
  const fs::path candidate = root_ / normal;
  if (!regular_file_at(candidate)) return std::nullopt;
  const Tables& tb = lower_key_tables();
  if (const auto it = tb.by_lower_key.find(lowercase_full(normal)); it != tb.by_lower_key.end()) {
    return *it->second;
  }
  // On disk under no key of the index: the file's own spelling when it lies
  // inside the root.
  if (const auto canonical = real_path(candidate); canonical && canonical_root()) {
    if (const auto rel = below(*canonical_root(), *canonical)) return path_text(*rel);
  }
  return normal;
}

std::optional<SharedText> LinkResolver::find_file_by_name(std::string_view target) const {
  std::call_once(disk_->names_once, [&] {
    for (const std::string& rel : walk_all_files(root_, root_)) {
      keep_first(disk_->names, lowercase_full(key_file_name(rel)), rel);
    }
  });
  const auto it = disk_->names.find(lowercase_full(target));
  if (it == disk_->names.end()) return std::nullopt;
  return it->second;
}

std::optional<SharedText> resolve_link(const fs::path& root, std::string_view source_key, const OutgoingLink& link,
                                       const GraphFilesMap& files) {
  return LinkResolver(root, files).resolve_link(source_key, link);
}

std::optional<SharedText> resolve_wiki_link(const fs::path& root, std::string_view target,
                                            const GraphFilesMap& files) {
  return LinkResolver(root, files).resolve_wiki_link(target);
}

std::optional<SharedText> resolve_relative_link(const fs::path& root, std::string_view source_key,
                                                std::string_view target, const GraphFilesMap& files) {
  return LinkResolver(root, files).resolve_relative_link(source_key, target);
}

}  // namespace velna
