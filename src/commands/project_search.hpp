#pragma once
// The plain-text search of the open project: file names and the lines of
// every file whose text can be had, in one bounded list of hits.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "records/project_file_records.hpp"

namespace velna {

inline constexpr std::uint32_t kMaxSearchResults = 500;
inline constexpr std::uint32_t kMaxLineHitsPerFile = 10;

struct SearchableFile {
  std::string rel_path;  // relative to the root, "/" between components, as UTF-8
  std::string name;      // the last component, as UTF-8
  std::filesystem::path full;
};

// Every file below the folder, depth first in listing order. Hidden names
// (a leading ".") are left out, files and folders alike; links are never
// followed, so nothing is found twice or outside the project.
std::vector<SearchableFile> collect_searchable_files(const std::filesystem::path& root,
                                                     const std::filesystem::path& folder);

// What searching one file found: whether its name matched, how many of its
// lines matched, and the hits of its first matching lines.
struct FileOutcome {
  bool name_hit = false;
  std::uint32_t matching_lines = 0;
  std::vector<SearchResult> line_hits;  // at most kMaxLineHitsPerFile
};

// Gathers the outcomes file by file in walk order and applies the limits:
// 500 results in all (the walk ends once they are reached, at once when the
// 500th is a file's name), name hits first in the answer, sorted by the
// lower case of the name.
struct SearchCollector {
  std::vector<SearchResult> name_hits;
  std::vector<SearchResult> line_hits;
  std::map<std::string, std::uint32_t> file_match_counts;
  std::uint32_t count = 0;

  // False once the limit ends the search; later files are not added.
  bool add(const SearchableFile& file, FileOutcome&& outcome);
  SearchResponse finish(std::string search_id);
};

}  // namespace velna
