// Merging a note with its conflict copy through libgit2.
#include "sync/conflict_merge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sync/git_library.hpp"

namespace velna {
namespace {

// Long enough that no line of a note starts with a marker by chance.
constexpr unsigned short kMarkerSize = 41;

std::string last_git_error(const GitApi& git) {
  const git_error* e = git.error_last();
  return e && e->message ? e->message : "unknown error";
}

// The input points into `text` without copying it, so the text must outlive the merge call.
git_merge_file_input input_of(std::string_view text) {
  git_merge_file_input in = GIT_MERGE_FILE_INPUT_INIT;
  in.ptr = text.data();
  in.size = text.size();
  return in;
}

// Runs one file merge; `favor` decides whether clashing blocks come out between markers or as both
// sides' lines joined.
Result<std::string> merge_with(const GitApi& git, std::string_view base, std::string_view ours, std::string_view theirs,
                               git_merge_file_favor_t favor) {
  git_merge_file_input b = input_of(base), o = input_of(ours), t = input_of(theirs);
  git_merge_file_options options = GIT_MERGE_FILE_OPTIONS_INIT;
  options.favor = favor;
  options.marker_size = kMarkerSize;
  options.ancestor_label = "base";
  options.our_label = "note";
  options.their_label = "copy";
  git_merge_file_result result{};
  if (git.merge_file(&result, &b, &o, &t, &options) != 0) {
    return fail(fmt::format("The texts could not be merged: {}", last_git_error(git)));
  }
  // The bytes are copied out before libgit2's buffer is freed; a null pointer is read as an empty
  // text.
  std::string text(result.ptr ? result.ptr : "", result.len);
  git.merge_file_result_free(&result);
  return text;
}

// Wants exactly kMarkerSize repeats of `c`, followed by a space, a line end or nothing. A run of
// 42 is therefore not a marker.
bool starts_marker(std::string_view line, char c) {
  return line.size() >= kMarkerSize && std::all_of(line.begin(), line.begin() + kMarkerSize, [c](char x) { return x == c; }) &&
         (line.size() == kMarkerSize || line[kMarkerSize] == ' ' || line[kMarkerSize] == '\n' || line[kMarkerSize] == '\r');
}

// The clash blocks of a merge written with conflict markers.
std::vector<MergeClash> clashes_of(std::string_view marked) {
  std::vector<MergeClash> out;
  // A marker counts only in its expected order, so a run of '=' outside a block is passed over as
  // ordinary text. A block with "a" between the first two markers and "b" between the last two
  // gives ours "a\n" and theirs "b\n".
  enum { Outside, Ours, Theirs } where = Outside;
  size_t start = 0;
  while (start < marked.size()) {
    size_t end = marked.find('\n', start);
    end = end == std::string_view::npos ? marked.size() : end + 1;
    const std::string_view line = marked.substr(start, end - start);
    start = end;
    if (where == Outside && starts_marker(line, '<')) {
      out.emplace_back();
      where = Ours;
    } else if (where == Ours && starts_marker(line, '=')) {
      where = Theirs;
    } else if (where == Theirs && starts_marker(line, '>')) {
      where = Outside;
    } else if (where == Ours) {
      out.back().ours += line;
    } else if (where == Theirs) {
      out.back().theirs += line;
    }
  }
  return out;
}

// One more than the newlines, so that a last line without a newline is counted too.
size_t text_line_count(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

// Called by the diff for each line. It keeps the lines present on both sides, skips added and
// removed ones, and returns 0 because any other value would stop the diff.
int collect_shared(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  if (line->origin == GIT_DIFF_LINE_CONTEXT) {
    static_cast<std::string*>(payload)->append(line->content, line->content_len);
  }
  return 0;
}

}  // namespace

std::string shared_lines(std::string_view ours, std::string_view theirs) {
  // Equal texts produce no hunks, so the callback would never run and the result would wrongly be
  // empty.
  if (ours == theirs) return std::string(ours);
  auto git = git_api();
  // Failure gives an empty text here, which a caller cannot tell from two texts that share no
  // line.
  if (!git) return {};
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // Context as long as the texts: every shared line comes out as context.
  options.context_lines = static_cast<uint32_t>(std::max(text_line_count(ours), text_line_count(theirs)) + 1);
  // Without this flag, a text holding a NUL byte could be taken for binary and yield no lines.
  options.flags |= GIT_DIFF_FORCE_TEXT;
  std::string shared;
  if ((*git)->diff_buffers(ours.data(), ours.size(), nullptr, theirs.data(), theirs.size(), nullptr, &options, nullptr,
                       nullptr, nullptr, collect_shared, &shared) != 0) {
    return {};
  }
  return shared;
}

Result<MergedTexts> merge_conflict_texts(const std::optional<std::string>& base, std::string_view ours,
                                         std::string_view theirs) {
  auto git = git_api();
  if (!git) return fail(fmt::format("The texts could not be merged: {}", git.error()));
  MergedTexts merged;
  merged.three_way = base.has_value();
  const std::string common = base ? *base : shared_lines(ours, theirs);
  // The first pass is there to find the clashes. If there are none, its output holds no markers
  // and is already the final text.
  auto marked = merge_with(**git, common, ours, theirs, GIT_MERGE_FILE_FAVOR_NORMAL);
  if (!marked) return marked.failure();
  merged.clashes = clashes_of(*marked);
  if (merged.clashes.empty()) {
    merged.text = std::move(*marked);
    return merged;
  }
  // Merging the same inputs again in union mode writes both sides of each clash without markers,
  // while the blocks found above stay in `clashes`.
  auto both = merge_with(**git, common, ours, theirs, GIT_MERGE_FILE_FAVOR_UNION);
  if (!both) return both.failure();
  merged.text = std::move(*both);
  return merged;
}

}  // namespace velna
