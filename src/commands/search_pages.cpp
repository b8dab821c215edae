// Kept results of continued searches, and the pages cut from them.
#include "commands/search_pages.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

namespace velna {
namespace {

using Clock = std::chrono::steady_clock;

// One kept result. The shared pointer lets a caller go on cutting its page after the lock is
// released, even if this entry is dropped meanwhile.
struct Kept {
  KeptSearchKey key;
  std::shared_ptr<const KeptSearch> found;
  Clock::time_point used;
};

struct KeptSearches {
  std::mutex mutex;
  std::list<Kept> kept;  // the most recently used first
};

KeptSearches& kept_searches() {
  static KeptSearches* k = new KeptSearches();  // outlives detached threads at exit
  return *k;
}

// Expects the lock held.
void drop_idle(std::list<Kept>& kept) {
  const auto now = Clock::now();
  // Strictly longer: an entry last used exactly kKeptSearchIdle ago still stays.
  kept.remove_if([&](const Kept& k) { return now - k.used > kKeptSearchIdle; });
}

}  // namespace

void keep_found_file(KeptSearch& found, SearchableFile&& file, FileOutcome&& outcome) {
  if (outcome.name_hit) ++found.name_matches;
  if (outcome.matching_lines > 0) {
    ++found.matching_files;
    found.matching_lines += outcome.matching_lines;
  }
  // The sizes must be read before the moves below empty the strings. The sum goes on growing past
  // the bound, so a result that was once too large stays too large and keep_search turns it down.
  found.bytes += sizeof(FoundFile) + file.rel_path.size() + file.name.size() + outcome.hit_text.size() +
                 outcome.line_hits.size() * sizeof(LineHit);
  // Past the bound only the counts go on; the result is then not kept.
  if (found.bytes > kKeptSearchBytes) return;
  found.files.push_back(FoundFile{SearchableFile{std::move(file.rel_path), std::move(file.name), {}}, std::move(outcome)});
}

std::shared_ptr<const KeptSearch> find_kept_search(const KeptSearchKey& key) {
  KeptSearches& all = kept_searches();
  std::lock_guard lock(all.mutex);
  drop_idle(all.kept);
  for (auto it = all.kept.begin(); it != all.kept.end(); ++it) {
    if (it->key != key) continue;
    it->used = Clock::now();
    // Splice relinks the node without copying it, so the list stays in order of use and the hit is
    // now at the front.
    all.kept.splice(all.kept.begin(), all.kept, it);
    return all.kept.front().found;
  }
  return nullptr;
}

void keep_search(const KeptSearchKey& key, std::shared_ptr<const KeptSearch> found) {
  if (!found || found->bytes > kKeptSearchBytes) return;
  KeptSearches& all = kept_searches();
  std::lock_guard lock(all.mutex);
  // Removing the old entry first leaves at most one per key.
  all.kept.remove_if([&](const Kept& k) { return k.key == key; });
  all.kept.push_front(Kept{key, std::move(found), Clock::now()});
  drop_idle(all.kept);
  while (all.kept.size() > kKeptSearches) all.kept.pop_back();
}

SearchContinuation page_of_kept_search(const KeptSearch& found, const std::optional<SearchCursor>& after,
                                       std::uint32_t limit) {
  SearchContinuation c;
  c.after = after;
  c.limit = std::min(limit, kMaxSearchResults);
  size_t start = 0;
  if (after) {
    c.cursor = SearchContinuation::Cursor::Before;
    // Starts at the cursor's own file, not the one after it; continue_with gets the cursor through
    // `c`. If the path is not found, start equals files.size() and the loop does not run, but the
    // counts are still filled in.
    const auto at = std::find_if(found.files.begin(), found.files.end(),
                                 [&](const FoundFile& f) { return f.file.rel_path == after->file_path; });
    start = static_cast<size_t>(at - found.files.begin());  // none: nothing is listed
  }
  for (size_t i = start; i < found.files.size() && !c.more; ++i) {
    continue_with(c, found.files[i].file, found.files[i].outcome);
  }
  // The counts are those of the whole search, not of this page.
  c.matching_lines = found.matching_lines;
  c.matching_files = found.matching_files;
  c.name_matches = found.name_matches;
  return c;
}

}  // namespace velna
