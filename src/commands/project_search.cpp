#include "commands/project_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "commands/project_file_bodies.hpp"
#include "commands/project_paths.hpp"
#include "commands/search_matcher.hpp"
#include "commands/search_pages.hpp"
#include "encoding/case_map.hpp"
#include "encoding/text_file.hpp"
#include "encoding/utf8.hpp"
#include "file_types/file_kind.hpp"
#include "platform/unique_fd.hpp"
#include "state/documents.hpp"
#include "text_cache/text_cache_store.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// ---------------------------------------------------------------- the walk

void collect_into(const fs::path& folder, const std::string& prefix, std::vector<SearchableFile>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return;
  struct Item {
    std::string raw;
    bool is_folder;
  };
  std::vector<Item> items;
  while (const dirent* d = ::readdir(dir.get())) {
    const SearchEntry kind = search_entry_kind(::dirfd(dir.get()), d->d_name, d->d_type);
    if (kind != SearchEntry::Skip) items.push_back(Item{d->d_name, kind == SearchEntry::Folder});
  }
  dir.reset();  // closed before going deeper, so deep trees do not run out of descriptors
  std::string buffer;
  for (auto& item : items) {
    const std::string name(name_as_text(item.raw, buffer));
    const fs::path full = folder / item.raw;
    if (item.is_folder) {
      collect_into(full, prefix + name + "/", out);
    } else {
      out.push_back(SearchableFile{prefix + name, name, full});
    }
  }
}

// ---------------------------------------------------------------- reading

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
// Files up to this size are read whole at once; a larger one is sniffed first.
constexpr size_t kReadWholeBytes = 4u << 20;

void reserve(ReadBuffer& buffer, size_t wanted) {
  if (wanted <= buffer.capacity) return;
  const size_t capacity = std::max(wanted, buffer.capacity * 2);
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (buffer.size > 0) std::memcpy(data.get(), buffer.data.get(), buffer.size);
  buffer.data = std::move(data);
  buffer.capacity = capacity;
}

// Appends up to `limit` bytes (all of the file for SIZE_MAX); false on a read
// error. `expected` is the size fstat gave, so that one read is enough.
bool read_into(int fd, ReadBuffer& out, size_t limit, size_t expected) {
  while (limit > 0) {
    if (out.capacity - out.size < 4096) reserve(out, out.size + std::max<size_t>(expected + 1, 65536));
    const size_t chunk = std::min(limit, out.capacity - out.size);
    const ssize_t n = ::read(fd, out.data.get() + out.size, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.size += static_cast<size_t>(n);
    if (limit != SIZE_MAX) limit -= static_cast<size_t>(n);
  }
  return true;
}

// Whether decode_text_bytes would give the bytes back unchanged: UTF-8
// without a byte-order mark of any kind.
bool decodes_unchanged(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) {
    return false;
  }
  return is_valid_utf8(bytes);
}

// A document's text from the text cache while its entry is current (the
// file's whole-second modification time is the one the entry last matched);
// a document added or changed since (the cache is filled when a project
// opens) is extracted now and cached, so that search finds it without a
// reopen. Only what changed is extracted: a current entry costs one stat.
std::optional<std::string> current_document_text(SearchContext& ctx, int dir_fd, const char* open_name,
                                                  std::string_view rel_path) {
  struct stat st{};
  if (::fstatat(dir_fd, open_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto& entries = ctx.text_cache().entries;
  const auto it = entries.find(std::string(rel_path));
  const auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  if (it != entries.end() && it->second.last_checked_mtime != 0 && it->second.last_checked_mtime == mtime) {
    return get_cached_text_in(ctx.root, ctx.text_cache(), rel_path);
  }
  auto text = get_document_text(ctx.root, rel_path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The text to search in, by file kind, in the scratch buffer (or `owned`
// when it had to be decoded or came from the text cache); none when the file
// is not searched.
std::optional<std::string_view> searchable_text(SearchContext& ctx, int dir_fd, const char* open_name,
                                                std::string_view folder_path, std::string_view rel_path,
                                                std::string_view name, FileSearchScratch& scratch,
                                                std::optional<std::string>& owned) {
  const FileKind kind = file_kind_for_path(name);
  if (kind == FileKind::Other) return std::nullopt;
  if (kind == FileKind::Pdf || kind == FileKind::Docx) {
    owned = current_document_text(ctx, dir_fd, open_name, rel_path);
    if (!owned) return std::nullopt;
    return std::string_view(*owned);
  }
  UniqueFd fd(::openat(dir_fd, open_name, kOpenFlags));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  ReadBuffer& bytes = scratch.bytes;
  bytes.size = 0;
  // Most files hold no match: the quick test on the raw bytes spares them the
  // UTF-8 check, the decoding and the lower case.
  if (kind == FileKind::Markdown) {
    if (!read_into(fd.fd, bytes, SIZE_MAX, expected)) return std::nullopt;
    if (!may_match_raw(ctx.matcher, bytes.view(), true, scratch.match)) return std::nullopt;
    if (!is_valid_utf8(bytes.view())) return std::nullopt;
    return bytes.view();
  }
  // Text and images: the first block decides whether the file is text.
  const size_t first = expected <= kReadWholeBytes ? SIZE_MAX : kBinarySniffBytes;
  if (!read_into(fd.fd, bytes, first, expected)) return std::nullopt;
  const auto binary = [&] { return looks_binary(bytes.view().substr(0, kBinarySniffBytes)); };
  if (first != SIZE_MAX && (binary() || !read_into(fd.fd, bytes, SIZE_MAX, expected))) return std::nullopt;
  // UTF-16 text has nothing in common with its raw bytes.
  const bool utf16 = bytes.view().starts_with("\xFE\xFF") || bytes.view().starts_with("\xFF\xFE");
  if (!utf16 && !may_match_raw(ctx.matcher, bytes.view(), false, scratch.match)) return std::nullopt;
  if (first == SIZE_MAX && binary()) return std::nullopt;
  if (decodes_unchanged(bytes.view())) return bytes.view();
  std::string& full = scratch.full_path;
  full.assign(folder_path);
  if (!full.empty() && full.back() != '/') full += '/';
  full.append(name);
  auto decoded = decode_text_bytes(std::string(bytes.view()), full);
  if (!decoded) return std::nullopt;
  owned = std::move(*decoded);
  return std::string_view(*owned);
}

}  // namespace

SearchEntry search_entry_kind(int dir_fd, const char* name, unsigned char type) {
  if (name[0] == '\0' || name[0] == '.') return SearchEntry::Skip;
  if (type == DT_UNKNOWN) {
    struct stat st{};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
  }
  if (type == DT_LNK) return SearchEntry::Skip;
  return type == DT_DIR ? SearchEntry::Folder : SearchEntry::File;
}

void search_file_at(SearchContext& ctx, int dir_fd, const char* open_name, std::string_view folder_path,
                    std::string_view rel_prefix, std::string_view raw_name, FileSearchScratch& scratch,
                    std::vector<FoundFile>& out) {
  const std::string_view name = name_as_text(raw_name, scratch.name_text);
  FileOutcome outcome;
  outcome.line_hit_limit = ctx.line_hits_per_file;
  outcome.name_hit = matches_text(ctx.matcher, name, scratch.match);
  // The path is made only for a document (its text cache key) or a hit.
  std::string rel_path;
  const auto make_rel_path = [&] {
    if (rel_path.empty()) rel_path.append(rel_prefix).append(name);
  };
  const FileKind kind = file_kind_for_path(raw_name);
  if (kind == FileKind::Pdf || kind == FileKind::Docx) make_rel_path();
  std::optional<std::string> owned;
  if (const auto text = searchable_text(ctx, dir_fd, open_name, folder_path, rel_path, raw_name, scratch, owned)) {
    if (ctx.matcher.kind == MatchKind::Lowercase && !ctx.matcher.needs_line_split) {
      scratch.lowered.clear();
      scratch.lowered.reserve(text->size());
      append_lowercase_full(*text, scratch.lowered);
      scan_lines(ctx.matcher, *text, scratch.lowered, scratch, outcome);
    } else {
      scan_lines(ctx.matcher, *text, *text, scratch, outcome);
    }
  }
  if (!outcome.name_hit && outcome.matching_lines == 0) return;
  make_rel_path();
  out.push_back(FoundFile{SearchableFile{std::move(rel_path), std::string(name), {}}, std::move(outcome)});
}


void search_listed_files(SearchContext& ctx, const std::vector<SearchableFile>& files, SearchCollector& collector) {
  FileSearchScratch scratch(ctx.matcher);
  std::vector<FoundFile> found;
  for (const auto& file : files) {
    const std::string& full = file.full.native();
    const size_t slash = full.rfind('/');
    const std::string_view raw_name = slash == std::string::npos ? std::string_view(full) : std::string_view(full).substr(slash + 1);
    const std::string_view rel_prefix = std::string_view(file.rel_path).substr(0, file.rel_path.size() - file.name.size());
    found.clear();
    search_file_at(ctx, AT_FDCWD, full.c_str(), file.full.parent_path().native(), rel_prefix, raw_name, scratch, found);
    for (auto& f : found) {
      if (!collector.add(std::move(f.file), std::move(f.outcome)) || collector.full()) return;
    }
  }
}

const TextCacheIndex& SearchContext::text_cache() {
  std::call_once(cache_once, [this] { cache = load_text_cache_index(root); });
  return *cache;
}


namespace {

// The text cache entries of documents removed while the project was open
// (outside Velna, where no upkeep hook saw it) are dropped with their texts.
void drop_gone_documents(SearchContext& ctx) {
  auto dir = open_project_dir(ctx.root);
  if (!dir) return;
  std::vector<std::string> gone;
  for (const auto& [path, entry] : ctx.text_cache().entries) {
    // A path that cannot be asked counts as there: only what is surely gone goes.
    if (!document_exists(*dir, path)) gone.push_back(path);
  }
  for (const auto& path : gone) remove_text_cache_entry(ctx.root, path);
}

}  // namespace

std::vector<SearchableFile> collect_searchable_files(const fs::path& root, const fs::path& folder) {
  std::vector<SearchableFile> out;
  std::string prefix;
  if (folder != root) {
    if (const auto below = relative_below(root, folder); below && !below->empty()) {
      prefix = path_text(*below) + "/";
    }
  }
  collect_into(folder, prefix, out);
  return out;
}

Result<SearchResponse> search_project(AppState& state, const std::string& query, bool case_sensitive,
                                      bool whole_word, const std::string& search_id) {
  if (query.empty()) return SearchCollector{}.finish(search_id);
  auto root = project_root(state);
  if (!root) return root.failure();

  auto matcher = build_search_matcher(query, case_sensitive, whole_word);
  if (!matcher) return matcher.failure();
  SearchContext ctx{*root, std::move(*matcher)};
  SearchCollector collector;
  search_folder_in_parallel(ctx, *root, "", collector);
  drop_gone_documents(ctx);
  return collector.finish(search_id);
}

Result<SearchMoreResponse> search_project_more(AppState& state, const std::string& query, bool case_sensitive,
                                               bool whole_word, const std::optional<SearchCursor>& after,
                                               std::uint32_t limit, const std::string& search_id) {
  SearchMoreResponse response;
  response.search_id = search_id;
  if (query.empty()) return response;
  auto root = project_root(state);
  if (!root) return root.failure();
  auto matcher = build_search_matcher(query, case_sensitive, whole_word);
  if (!matcher) return matcher.failure();
  SearchContext ctx{*root, std::move(*matcher)};
  // A later page of the same search is cut from what its first page found.
  const KeptSearchKey key{root->native(), search_id, query, case_sensitive, whole_word};
  std::shared_ptr<const KeptSearch> kept = after ? find_kept_search(key) : nullptr;
  if (!kept) {
    auto found = std::make_shared<KeptSearch>();
    SearchCollector keeping;
    keeping.keep = found.get();
    search_folder_in_parallel(ctx, *root, "", keeping);
    if (found->bytes <= kKeptSearchBytes) {
      kept = found;
      keep_search(key, std::move(found));
    }
  }
  SearchContinuation continuation;
  if (kept) {
    continuation = page_of_kept_search(*kept, after, limit);
  } else {
    // Too large to keep: this page walks the project again.
    continuation.after = after;
    continuation.limit = std::min(limit, kMaxSearchResults);
    if (after) continuation.cursor = SearchContinuation::Cursor::Before;
    SearchCollector collector;
    collector.continuation = &continuation;
    SearchContext again{*root, std::move(ctx.matcher)};
    search_folder_in_parallel(again, *root, "", collector);
  }
  response.results = std::move(continuation.results);
  response.has_more = continuation.more;
  response.matching_lines = continuation.matching_lines;
  response.matching_files = continuation.matching_files;
  response.name_matches = continuation.name_matches;
  response.file_match_counts = std::move(continuation.file_match_counts);
  return response;
}

Result<SearchResponse> search_project_file(AppState& state, const std::string& query, bool case_sensitive,
                                           bool whole_word, const std::string& file_path,
                                           const std::string& search_id) {
  if (query.empty()) return SearchCollector{}.finish(search_id);
  // The path rules and refusals of a read, before anything else.
  if (auto checked = open_project_file(state, file_path); !checked) return checked.failure();
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));
  // A link inside the project is read through, as read_file reads it: the
  // file opened is the one it leads to, the name searched the one asked for.
  auto parent = open_parent_of_target(*dir, file_path, Links::Inside);
  if (!parent) return fail(fmt::format("Invalid path: {}", parent.error()));

  auto matcher = build_search_matcher(query, case_sensitive, whole_word);
  if (!matcher) return matcher.failure();
  SearchContext ctx{*root, std::move(*matcher), kMaxSingleFileLineHits};
  FileSearchScratch scratch(ctx.matcher);
  std::vector<FoundFile> found;
  const size_t slash = file_path.rfind('/');
  const std::string rel_prefix = slash == std::string::npos ? "" : file_path.substr(0, slash + 1);
  const std::string name = file_path.substr(rel_prefix.size());
  const std::string folder = join_project_path(*root, rel_prefix).native();
  search_file_at(ctx, parent->dir.fd, parent->name.c_str(), folder, rel_prefix, name, scratch, found);

  SearchResponse response;
  response.search_id = search_id;
  if (found.empty() || found.front().outcome.matching_lines == 0) return response;
  FoundFile& file = found.front();
  file.file.rel_path = file_path;
  for (const auto& hit : file.outcome.line_hits) {
    response.results.push_back(line_hit_result(file.file, file.outcome, hit));
  }
  const FileOutcome& outcome = file.outcome;
  response.total_matches = static_cast<std::uint32_t>(response.results.size());
  response.truncated = outcome.matching_lines > response.total_matches;
  response.file_match_counts[file_path] = outcome.matching_lines;
  return response;
}

bool SearchCollector::add(SearchableFile file, FileOutcome&& outcome) {
  if (keep != nullptr) {
    keep_found_file(*keep, std::move(file), std::move(outcome));
    return true;
  }
  if (continuation != nullptr) {
    continue_with(*continuation, file, std::move(outcome));
    return true;
  }
  if (count >= kMaxSearchResults) return false;
  if (outcome.name_hit) {
    name_hits.push_back(
        SearchResult{file.rel_path, file.name, "name", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    // The 500th result ends the search before this file's lines count.
    if (++count >= kMaxSearchResults) return false;
  }
  for (const auto& hit : outcome.line_hits) {
    if (count >= kMaxSearchResults) break;
    line_hits.push_back(line_hit_result(file, outcome, hit));
    ++count;
  }
  if (outcome.matching_lines > 0) file_match_counts[file.rel_path] = outcome.matching_lines;
  return true;
}

void continue_with(SearchContinuation& c, const SearchableFile& file, const FileOutcome& outcome) {
  if (outcome.name_hit) ++c.name_matches;
  if (outcome.matching_lines > 0) {
    ++c.matching_files;
    c.matching_lines += outcome.matching_lines;
  }
  // Files up to the cursor's are passed over; in the cursor's own file only
  // the lines after its line are new.
  std::uint32_t after_line = 0;
  bool skip_name = false;
  if (c.cursor == SearchContinuation::Cursor::Before) {
    if (file.rel_path != c.after->file_path) return;
    c.cursor = SearchContinuation::Cursor::Past;
    after_line = c.after->line;
    skip_name = true;
  }
  bool kept = false;
  // The result is made only when the page has room for it.
  const auto keep = [&](auto&& make) {
    if (c.results.size() >= c.limit) {
      c.more = true;
      return;
    }
    c.results.push_back(make());
    kept = true;
  };
  if (outcome.name_hit && !skip_name) {
    keep([&] {
      return SearchResult{file.rel_path, file.name, "name", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    });
  }
  for (const auto& hit : outcome.line_hits) {
    if (hit.line_number > after_line) keep([&] { return line_hit_result(file, outcome, hit); });
  }
  if (kept && outcome.matching_lines > 0) c.file_match_counts[file.rel_path] = outcome.matching_lines;
}

SearchResponse SearchCollector::finish(std::string search_id) {
  SearchResponse response;
  // Name hits by the lower case of the name, as bytes; equal names keep walk order.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(name_hits.size());
  for (size_t i = 0; i < name_hits.size(); ++i) keys.emplace_back(lowercase_full(name_hits[i].file_name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  response.results.reserve(name_hits.size() + line_hits.size());
  for (const auto& key : keys) response.results.push_back(std::move(name_hits[key.second]));
  for (auto& hit : line_hits) response.results.push_back(std::move(hit));
  response.total_matches = static_cast<std::uint32_t>(response.results.size());
  response.truncated = count >= kMaxSearchResults;
  response.search_id = std::move(search_id);
  response.file_match_counts = std::move(file_match_counts);
  return response;
}

}  // namespace velna
