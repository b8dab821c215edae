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

#include "commands/project_file_bodies.hpp"
#include "commands/project_paths.hpp"
#include "commands/search_matcher.hpp"
#include "encoding/case_map.hpp"
#include "encoding/text_file.hpp"
#include "encoding/utf8.hpp"
#include "file_types/file_kind.hpp"
#include "platform/unique_fd.hpp"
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
    const std::string_view name = d->d_name;
    if (name.empty() || name.front() == '.') continue;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
    }
    if (type == DT_LNK) continue;
    items.push_back(Item{std::string(name), type == DT_DIR});
  }
  dir.reset();  // closed before going deeper, so deep trees do not run out of descriptors
  for (auto& item : items) {
    const std::string name = path_text(fs::path(item.raw));
    const fs::path full = folder / item.raw;
    if (item.is_folder) {
      collect_into(full, prefix + name + "/", out);
    } else {
      out.push_back(SearchableFile{prefix + name, name, full});
    }
  }
}

// ---------------------------------------------------------------- reading

// Opens without following a link and without waiting on a FIFO or device;
// only regular files are read.
UniqueFd open_regular(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  struct stat st{};
  if (fd.valid() && (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

// Appends up to `limit` bytes (all of the file for SIZE_MAX); false on a read error.
bool read_into(int fd, std::string& out, size_t limit) {
  struct stat st{};
  size_t want = 65536;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) want = static_cast<size_t>(st.st_size) + 1;
  while (limit > 0) {
    const size_t chunk = std::min(limit, std::max<size_t>(want, 4096));
    const size_t start = out.size();
    out.resize(start + chunk);
    const ssize_t n = ::read(fd, out.data() + start, chunk);
    if (n < 0) {
      out.resize(start);
      if (errno == EINTR) continue;
      return false;
    }
    out.resize(start + static_cast<size_t>(n));
    if (n == 0) break;
    if (limit != SIZE_MAX) limit -= static_cast<size_t>(n);
  }
  return true;
}

struct SearchContext {
  fs::path root;
  SearchMatcher matcher;
  std::optional<TextCacheIndex> text_cache;  // loaded once when documents are present
};

// The text to search in, by file kind; none when the file is not searched.
std::optional<std::string> searchable_text(const SearchContext& ctx, const SearchableFile& file) {
  const FileKind kind = file_kind_for_path(file.full.native());
  if (kind == FileKind::Other) return std::nullopt;
  if (kind == FileKind::Pdf || kind == FileKind::Docx) {
    if (!ctx.text_cache) return std::nullopt;
    return get_cached_text_in(ctx.root, *ctx.text_cache, file.rel_path);
  }
  UniqueFd fd = open_regular(file.full);
  if (!fd.valid()) return std::nullopt;
  std::string bytes;
  if (kind == FileKind::Markdown) {
    if (!read_into(fd.fd, bytes, SIZE_MAX) || !is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  }
  // Text and images: the first block decides whether the file is text.
  if (!read_into(fd.fd, bytes, kBinarySniffBytes) || looks_binary(bytes)) return std::nullopt;
  if (!read_into(fd.fd, bytes, SIZE_MAX)) return std::nullopt;
  auto decoded = decode_text_bytes(std::move(bytes), file.full.native());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// ---------------------------------------------------------------- lines

// A line of text: it ends at a line feed, and a carriage return right before
// that line feed is not part of it.
std::string_view line_at(std::string_view text, size_t start) {
  const size_t lf = text.find('\n', start);
  if (lf == std::string_view::npos) return text.substr(start);
  size_t end = lf;
  if (end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

// Walks forward through the lines of the original text, so that the context
// of each hit is found without going over the text more than once.
struct LineCursor {
  std::string_view text;
  size_t index = 0;
  size_t start = 0;
  size_t previous_start = std::string_view::npos;

  void advance_to(size_t line) {
    while (index < line) {
      const size_t lf = text.find('\n', start);
      if (lf == std::string_view::npos) return;
      previous_start = start;
      start = lf + 1;
      ++index;
    }
  }
  std::optional<std::string> before() const {
    if (index == 0 || previous_start == std::string_view::npos) return std::nullopt;
    return std::string(line_at(text, previous_start));
  }
  std::optional<std::string> after() const {
    const size_t lf = text.find('\n', start);
    // A final line feed does not start an empty last line.
    if (lf == std::string_view::npos || lf + 1 >= text.size()) return std::nullopt;
    return std::string(line_at(text, lf + 1));
  }
};

void add_line_hit(const SearchableFile& file, LineCursor& cursor, size_t line, FileOutcome& out) {
  ++out.matching_lines;
  if (out.line_hits.size() >= kMaxLineHitsPerFile) return;
  cursor.advance_to(line);
  out.line_hits.push_back(SearchResult{file.rel_path, file.name, "content", static_cast<std::uint32_t>(line + 1),
                                       cursor.before(), std::string(line_at(cursor.text, cursor.start)),
                                       cursor.after()});
}

size_t count_line_feeds(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Tests the lines of `text`. `searched` is the text the matcher runs over:
// the text itself, or its lower case, which has the same line feeds.
void scan_lines(const SearchContext& ctx, const SearchableFile& file, std::string_view text, std::string_view searched,
                MatchScratch& scratch, FileOutcome& out) {
  LineCursor cursor{text};
  if (ctx.matcher.needs_line_split) {
    // A query holding a line break or carriage return: line by line, exactly.
    size_t start = 0, line = 0;
    while (start < text.size()) {
      if (matches_text(ctx.matcher, line_at(text, start), scratch)) add_line_hit(file, cursor, line, out);
      const size_t lf = text.find('\n', start);
      if (lf == std::string_view::npos) break;
      start = lf + 1;
      ++line;
    }
    return;
  }
  // Otherwise a match never spans a line end: search the whole text and
  // count the lines between matches.
  size_t pos = 0, line = 0, counted = 0;
  while (pos < searched.size()) {
    const size_t hit = find_match(ctx.matcher, searched, pos, scratch);
    if (hit == std::string_view::npos) break;
    line += count_line_feeds(searched.substr(counted, hit - counted));
    add_line_hit(file, cursor, line, out);
    const size_t lf = searched.find('\n', hit);
    if (lf == std::string_view::npos) break;
    pos = counted = lf + 1;
    ++line;
  }
}

FileOutcome search_file(const SearchContext& ctx, const SearchableFile& file, MatchScratch& scratch) {
  FileOutcome out;
  out.name_hit = matches_text(ctx.matcher, file.name, scratch);
  const auto text = searchable_text(ctx, file);
  if (!text) return out;
  if (ctx.matcher.kind == MatchKind::Lowercase && !ctx.matcher.needs_line_split) {
    std::string lowered;
    lowered.reserve(text->size());
    append_lowercase_full(*text, lowered);
    scan_lines(ctx, file, *text, lowered, scratch, out);
  } else {
    scan_lines(ctx, file, *text, *text, scratch, out);
  }
  return out;
}

// Searches the files on several threads and hands the outcomes to the collector
// strictly in walk order; once the collector stops, the threads stop too.
void search_files(const SearchContext& ctx, const std::vector<SearchableFile>& files, SearchCollector& collector) {
  const size_t n = files.size();
  std::vector<std::optional<FileOutcome>> slots(n);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable ready;

  auto work = [&] {
    MatchScratch scratch(ctx.matcher);
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= n || stop.load(std::memory_order_relaxed)) return;
      FileOutcome outcome = search_file(ctx, files[i], scratch);
      {
        std::lock_guard lock(mutex);
        slots[i] = std::move(outcome);
      }
      ready.notify_all();
    }
  };

  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const size_t wanted = std::min<size_t>({hardware, 8, n / 8 + 1});
  std::vector<std::thread> threads;
  for (size_t t = 1; t < wanted; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception&) {
      break;  // fewer threads: the search only runs slower
    }
  }
  if (threads.empty()) {
    // One thread: search and merge file by file.
    MatchScratch scratch(ctx.matcher);
    for (size_t i = 0; i < n; ++i) {
      if (!collector.add(files[i], search_file(ctx, files[i], scratch))) break;
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    FileOutcome outcome;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return slots[i].has_value(); });
      outcome = std::move(*slots[i]);
      slots[i].reset();
    }
    if (!collector.add(files[i], std::move(outcome))) break;
  }
  stop.store(true);
  for (auto& t : threads) t.join();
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
  const auto files = collect_searchable_files(*root, *root);
  SearchContext ctx{*root, std::move(*matcher), std::nullopt};
  const bool has_documents = std::any_of(files.begin(), files.end(), [](const SearchableFile& f) {
    const FileKind kind = file_kind_for_path(f.full.native());
    return kind == FileKind::Pdf || kind == FileKind::Docx;
  });
  if (has_documents) ctx.text_cache = load_text_cache_index(*root);

  SearchCollector collector;
  search_files(ctx, files, collector);
  return collector.finish(search_id);
}

bool SearchCollector::add(const SearchableFile& file, FileOutcome&& outcome) {
  if (count >= kMaxSearchResults) return false;
  if (outcome.name_hit) {
    name_hits.push_back(
        SearchResult{file.rel_path, file.name, "name", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    // The 500th result ends the search before this file's lines count.
    if (++count >= kMaxSearchResults) return false;
  }
  for (auto& hit : outcome.line_hits) {
    if (count >= kMaxSearchResults) break;
    line_hits.push_back(std::move(hit));
    ++count;
  }
  if (outcome.matching_lines > 0) file_match_counts[file.rel_path] = outcome.matching_lines;
  return true;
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
