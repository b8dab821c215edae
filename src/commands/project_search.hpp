#pragma once
// The plain-text search of the open project: file names and the lines of
// every file whose text can be had, in one bounded list of hits.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/search_matcher.hpp"
#include "records/project_file_records.hpp"
#include "text_cache/text_cache_store.hpp"

namespace velna {

inline constexpr std::uint32_t kMaxSearchResults = 500;
inline constexpr std::uint32_t kMaxLineHitsPerFile = 10;
// The most lines the search of a single file reports (it counts them all).
inline constexpr std::uint32_t kMaxSingleFileLineHits = 5000;

struct SearchableFile {
  std::string rel_path;  // relative to the root, "/" between components, as UTF-8
  std::string name;      // the last component, as UTF-8
  std::filesystem::path full;
};

// What a search does with one entry of a folder listing: hidden names (a
// leading ".") and links are left out, files and folders alike. `type` is the
// listing's d_type; when the listing does not tell, the file system is asked.
enum class SearchEntry { Skip, Folder, File };
SearchEntry search_entry_kind(int dir_fd, const char* name, unsigned char type);

// Every file below the folder, depth first in listing order. Hidden names
// (a leading ".") are left out, files and folders alike; links are never
// followed, so nothing is found twice or outside the project. A folder that
// cannot be listed holds nothing. This is the order of every search answer.
std::vector<SearchableFile> collect_searchable_files(const std::filesystem::path& root,
                                                     const std::filesystem::path& folder);

// Where a line a hit shows lies in its file's `hit_text`; `size` is kNoLine
// when there is no such line (before the first, after the last).
struct HitSpan {
  static constexpr size_t kNoLine = SIZE_MAX;
  size_t at = 0;
  size_t size = kNoLine;
};

// One matching line: its number from 1, and the spans of the line and of
// the lines around it.
struct LineHit {
  std::uint32_t line_number = 0;
  HitSpan before, line, after;
};

// What searching one file found: whether its name matched, how many of its
// lines matched, and the hits of its first matching lines. The lines the
// hits show are copied once into `hit_text`, so a file costs one string
// however many hits it has; the results are made from them only when an
// answer lists them.
struct FileOutcome {
  bool name_hit = false;
  std::uint32_t matching_lines = 0;
  std::vector<LineHit> line_hits;  // at most line_hit_limit
  std::uint32_t line_hit_limit = kMaxLineHitsPerFile;
  std::string hit_text;
};

// The result an answer lists for one of the file's line hits.
SearchResult line_hit_result(const SearchableFile& file, const FileOutcome& outcome, const LineHit& hit);

// What a continued search gathers: the whole project is walked and counted;
// only results past the cursor are kept, in walk order (each file's name,
// then its first matching lines), up to the limit.
struct SearchContinuation {
  std::optional<SearchCursor> after;
  std::uint32_t limit = kMaxSearchResults;
  enum class Cursor { Before, Past } cursor = Cursor::Past;
  std::vector<SearchResult> results;
  std::map<std::string, std::uint32_t> file_match_counts;  // of the files in `results`
  bool more = false;                                        // a result past the limit was met
  std::uint32_t matching_lines = 0, matching_files = 0, name_matches = 0;
};

// Gathers the outcomes file by file in walk order and applies the limits:
// 500 results in all (the walk ends once they are reached, at once when the
// 500th is a file's name), name hits first in the answer, sorted by the
// lower case of the name. With `continuation` set it gathers that instead,
// and the walk never ends early.
// With `keep` set, every file with a hit goes there whole instead (the walk
// never ends early either).
struct KeptSearch;
struct SearchCollector {
  std::vector<SearchResult> name_hits;
  std::vector<SearchResult> line_hits;
  std::map<std::string, std::uint32_t> file_match_counts;
  std::uint32_t count = 0;
  SearchContinuation* continuation = nullptr;
  KeptSearch* keep = nullptr;

  // False once the limit ends the search; later files are not added.
  bool add(SearchableFile file, FileOutcome&& outcome);
  // True once no later file can add anything.
  bool full() const { return continuation == nullptr && keep == nullptr && count >= kMaxSearchResults; }
  SearchResponse finish(std::string search_id);
};

// Adds one file's outcome to a continued search (walk order).
void continue_with(SearchContinuation& c, const SearchableFile& file, const FileOutcome& outcome);

// What every file of one search is matched with. The text cache of PDF and
// DOCX files is loaded once, when the first such file is met (safe from
// several threads).
struct SearchContext {
  std::filesystem::path root;
  SearchMatcher matcher;
  std::uint32_t line_hits_per_file = kMaxLineHitsPerFile;

  const TextCacheIndex& text_cache();

  // Filled by text_cache() only.
  std::once_flag cache_once = {};
  std::optional<TextCacheIndex> cache = {};
};

// A growing byte buffer that is never zero-filled; kept from file to file.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// What one thread reuses from file to file, so that files without hits
// allocate nothing.
struct FileSearchScratch {
  explicit FileSearchScratch(const SearchMatcher& matcher) : match(matcher) {}
  MatchScratch match;
  ReadBuffer bytes;
  std::string lowered;
  std::string name_text;
  std::string full_path;
  std::vector<LineHit> hits;
  std::string hit_lines;
};

// Tests the lines of `text` and adds to `out` what matched. `searched` is
// the text the matcher runs over: the text itself, or its lower case, which
// has the same line feeds. The hits are gathered in the thread's scratch and
// `out` gets an exact copy.
void scan_lines(const SearchMatcher& matcher, std::string_view text, std::string_view searched,
                FileSearchScratch& scratch, FileOutcome& out);

// One file with something to report, and where it lies.
struct FoundFile {
  SearchableFile file;
  FileOutcome outcome;
};

// Searches the file `raw_name` of a folder: it is opened relative to
// `dir_fd` by `open_name` (never through a link, never waiting on a FIFO),
// with one fstat. `folder_path` is the folder's full path (for log lines),
// `rel_prefix` its path below the root ("" or "a/b/"). Appends to `out` only
// when the name or a line matched.
void search_file_at(SearchContext& ctx, int dir_fd, const char* open_name, std::string_view folder_path,
                    std::string_view rel_prefix, std::string_view raw_name, FileSearchScratch& scratch,
                    std::vector<FoundFile>& out);

// The files in the given order, one after another on this thread, into the
// collector until it is full.
void search_listed_files(SearchContext& ctx, const std::vector<SearchableFile>& files, SearchCollector& collector);

// Walks the folder and searches its files at once on several threads, and
// hands the finds to the collector strictly in the order of
// collect_searchable_files; the walk stops once the collector is full.
// Falls back to search_listed_files when no thread can be started.
void search_folder_in_parallel(SearchContext& ctx, const std::filesystem::path& folder, std::string rel_prefix,
                               SearchCollector& collector);

}  // namespace velna
