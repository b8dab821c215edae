#pragma once
// The pages of a continued search (search_project_more): the first page of
// a search walks the whole project once and keeps what it found, every file
// with a hit in walk order; later pages of the same search (same root,
// search id, query and options) are cut from that kept result instead of
// searching the project again, so all the pages together cost one walk.
//
// A kept result is what the project held when the search began, as the
// first page is; it is dropped kKeptSearchIdle after its last page, and at
// most kKeptSearches are kept (the least recently used goes first). A
// result larger than kKeptSearchBytes is not kept: its pages walk again.
// Safe from any thread (one lock guards the kept results).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/project_search.hpp"

namespace velna {

inline constexpr std::chrono::minutes kKeptSearchIdle{10};
inline constexpr size_t kKeptSearches = 4;
inline constexpr size_t kKeptSearchBytes = size_t{64} << 20;

// What one search found in the whole project.
struct KeptSearch {
  std::vector<FoundFile> files;  // every file with a hit, in walk order
  std::uint32_t matching_lines = 0, matching_files = 0, name_matches = 0;
  size_t bytes = 0;              // about what the results hold
};

// Which search a kept result answers.
struct KeptSearchKey {
  std::string root, search_id, query;
  bool case_sensitive = false, whole_word = false;
  bool operator==(const KeptSearchKey&) const = default;
};

// Adds one file's outcome to a result being gathered (walk order).
void keep_found_file(KeptSearch& found, SearchableFile&& file, FileOutcome&& outcome);

// The kept result of that search, when there is one (its use makes it the
// most recent).
std::shared_ptr<const KeptSearch> find_kept_search(const KeptSearchKey& key);
// Keeps a result (replacing one of the same key); a result past the size
// bound is not kept.
void keep_search(const KeptSearchKey& key, std::shared_ptr<const KeptSearch> found);

// The page of a kept result after `after` (from the first file without
// one): the results as continue_with lists them, up to `limit`, and the
// project's counts.
SearchContinuation page_of_kept_search(const KeptSearch& found, const std::optional<SearchCursor>& after,
                                       std::uint32_t limit);

}  // namespace velna
