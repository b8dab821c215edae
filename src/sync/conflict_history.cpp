// Reading a note's kept texts for the conflict scan and the merge base.
#include "sync/conflict_history.hpp"

#include <unordered_set>

#include "sync/git_library.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace {

std::vector<std::string_view> nonblank_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The part of `kept`'s non-blank lines that `text` has too.
double shared_part(std::string_view kept, std::string_view text) {
  const auto lines = nonblank_lines(kept);
  if (lines.empty()) return 0;
  const auto theirs = nonblank_lines(text);
  const std::unordered_set<std::string_view> there(theirs.begin(), theirs.end());
  size_t shared = 0;
  for (auto l : lines) shared += there.count(l);
  return static_cast<double>(shared) / static_cast<double>(lines.size());
}

}  // namespace

std::vector<std::string> recent_kept_texts(const std::filesystem::path& root, const std::string& note_path,
                                           size_t limit) {
  std::vector<std::string> texts;
  auto index = load_version_index(root, note_path);
  if (!index) return texts;
  std::unordered_set<std::string> seen;
  for (const auto& v : index->versions) {
    if (texts.size() >= limit) break;
    if (!seen.insert(v.content_hash).second) continue;
    auto text = read_content(root, v.content_hash);
    if (text) texts.push_back(std::move(*text));
  }
  return texts;
}

bool descend_from_one_version(const std::vector<std::string>& kept, std::string_view note_text,
                              std::string_view copy_text) {
  const std::string copy_hash = compute_content_hash(copy_text);
  for (const auto& text : kept) {
    if (compute_content_hash(text) == copy_hash) return true;
    if (shared_part(text, note_text) >= 0.5 && shared_part(text, copy_text) >= 0.5) return true;
  }
  return false;
}

size_t changed_line_count(std::string_view from, std::string_view to) {
  auto git = git_api();
  // Without the library every line counts as changed: no text is then
  // preferred as a base, and the merge itself reports the library missing.
  if (!git) return nonblank_lines(from).size() + nonblank_lines(to).size();
  git_patch* patch = nullptr;
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.context_lines = 0;
  if ((*git)->patch_from_buffers(&patch, from.data(), from.size(), nullptr, to.data(), to.size(), nullptr, &options) !=
      0) {
    return from.size() + to.size();
  }
  size_t added = 0, removed = 0;
  (void)(*git)->patch_line_stats(nullptr, &added, &removed, patch);
  (*git)->patch_free(patch);
  return added + removed;
}

std::optional<std::string> last_common_text(const std::vector<std::string>& kept, std::string_view ours,
                                            std::string_view theirs) {
  std::optional<size_t> best;
  size_t best_cost = 0;
  // A text equal to one side would make the other side's text the merge
  // whole, undoing this side's changes without a question: both sides
  // changed since their common text, or there would be no copy.
  const std::string ours_hash = compute_content_hash(ours), theirs_hash = compute_content_hash(theirs);
  // Newest first: a later equal cost is an older text, and wins.
  for (size_t i = 0; i < kept.size(); ++i) {
    const auto& text = kept[i];
    const std::string hash = compute_content_hash(text);
    if (hash == ours_hash || hash == theirs_hash) continue;
    if (shared_part(text, ours) < 0.5 || shared_part(text, theirs) < 0.5) continue;
    const size_t cost = changed_line_count(text, ours) + changed_line_count(text, theirs);
    if (!best || cost <= best_cost) {
      best = i;
      best_cost = cost;
    }
  }
  if (!best) return std::nullopt;
  return kept[*best];
}

}  // namespace velna
