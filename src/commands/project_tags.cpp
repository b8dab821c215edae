// The tags of the project's notes, counted for the tags pane.
#include "commands/project_tags.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "commands/project_paths.hpp"
#include "commands/project_search.hpp"
#include "file_types/file_kind.hpp"
#include "platform/project_dir.hpp"
#include "records/json/codec.hpp"

namespace velna {
namespace {

// Notes larger than this are passed over (a tag pane never waits on one).
constexpr size_t kMaxNoteBytes = 16u << 20;

// Each byte of a multi-byte UTF-8 character is 0x80 or above, so letters outside ASCII pass
// without being decoded.
bool tag_byte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
         c == '/';
}

// A tag as written, or "" when it is none (digits alone, nothing left).
std::string clean_tag(std::string_view t) {
  while (!t.empty() && (t.front() == '#' || t.front() == '/')) t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  // One foreign byte refuses the whole tag instead of cutting it: the list item "a.b" gives none,
  // while "#a.b" in the body gives "a", as the scan there stops at the dot.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return tag_byte(static_cast<unsigned char>(c)); })) return {};
  // "2024" is dropped, "2024/q1" stays.
  if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  return std::string(t);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Takes off one matching pair only. A lone quote stays and makes clean_tag refuse the tag.
std::string_view unquote(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return s;
}

// A cursor over the text whose lines are views into it. A copy remembers a position, which
// front_matter_tags relies on.
struct Lines {
  std::string_view text;
  size_t pos = 0;
  bool next(std::string_view& line) {
    // After a last line without a line feed, pos is one past the size; a closing line feed starts
    // no further line. Empty text still gives one empty line.
    if (pos > text.size() || (pos == text.size() && pos != 0 && text.back() == '\n')) return false;
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    return true;
  }
};

// The front matter's tags; `lines` is left after the front matter (or at
// the start when there is none).
void front_matter_tags(Lines& lines, std::vector<std::string>& out) {
  // Read through a copy, so the caller's cursor moves only once the closing line is found.
  Lines probe = lines;
  std::string_view line;
  if (!probe.next(line) || trim(line) != "---") return;
  std::vector<std::string> found;
  bool in_list = false;
  // The closing line must come within 500 lines of the opening one; otherwise what was found is
  // dropped.
  for (int n = 0; n < 500 && probe.next(line); ++n) {
    const std::string_view t = trim(line);
    if (t == "---" || t == "...") {
      lines = probe;
      for (auto& tag : found) out.push_back(std::move(tag));
      return;
    }
    if (in_list && t.starts_with("- ")) {
      if (auto tag = clean_tag(unquote(t.substr(2))); !tag.empty()) found.push_back(std::move(tag));
      continue;
    }
    in_list = false;
    // Tests the untrimmed line: an indented "tags:" belongs to another key and is passed over.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(t.substr(0, colon));
    if (key != "tags" && key != "tag") continue;
    std::string_view value = trim(t.substr(colon + 1));
    if (value.empty()) {
      in_list = true;
      continue;
    }
    if (value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
    size_t start = 0;
    while (start <= value.size()) {
      // Comma and space both cut, so "a, b" yields "a", an empty piece that clean_tag drops, and
      // "b".
      size_t cut = value.find_first_of(", ", start);
      if (cut == std::string_view::npos) cut = value.size();
      if (auto tag = clean_tag(unquote(value.substr(start, cut - start))); !tag.empty()) found.push_back(std::move(tag));
      start = cut + 1;
    }
  }
  // No closing line: no front matter, the lines are the body's.
}

// Takes one line at a time: a backtick left open hides the rest of its line, not the next one.
void body_tags(std::string_view line, std::vector<std::string>& out) {
  bool in_code = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '`') in_code = !in_code;
    if (in_code || c != '#') continue;
    // "a#b" holds no tag. A heading's "# " passes here but leaves clean_tag nothing.
    if (i > 0 && line[i - 1] != ' ' && line[i - 1] != '\t' && line[i - 1] != '(') continue;
    size_t end = i + 1;
    while (end < line.size() && tag_byte(static_cast<unsigned char>(line[end]))) ++end;
    if (auto tag = clean_tag(line.substr(i + 1, end - i - 1)); !tag.empty()) out.push_back(std::move(tag));
    // The loop goes on at the byte that ended the tag, which may be a backtick that has to flip
    // in_code.
    i = end - 1;
  }
}

}  // namespace

std::vector<std::string> tags_of_note(std::string_view text) {
  std::vector<std::string> found;
  Lines lines{text};
  front_matter_tags(lines, found);
  std::string_view line;
  std::string_view fence;
  while (lines.next(line)) {
    const std::string_view t = trim(line);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      // Only a line starting with the same three characters closes the block, so "~~~" inside
      // "```" leaves it open. An unclosed block runs to the end of the note.
      if (fence.empty()) fence = t.substr(0, 3);
      else if (t.starts_with(fence)) fence = {};
      continue;
    }
    if (fence.empty()) body_tags(line, found);
  }
  // Each tag once, in the order first met; one hash lookup per tag, so a
  // note of many distinct tags costs in proportion to them.
  std::vector<char> first(found.size(), 0);
  {
    // The set holds views into the strings of `found`, so these are moved out only in a second
    // pass, after the set is gone.
    std::unordered_set<std::string_view> seen;
    seen.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) first[i] = seen.insert(found[i]).second ? 1 : 0;
  }
  std::vector<std::string> once;
  once.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    if (first[i]) once.push_back(std::move(found[i]));
  }
  return once;
}

Result<std::vector<TagCount>> list_project_tags(AppState& state) {
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));
  std::map<std::string, std::uint32_t> counts;
  for (const auto& file : collect_searchable_files(*root, *root)) {
    if (file_kind_for_path(file.name) != FileKind::Markdown) continue;
    // The size is checked before the read. A note that cannot be examined or read is left out and
    // does not fail the list.
    auto st = stat_entry(*dir, file.rel_path, Links::None, false);
    if (!st || !S_ISREG(st->st_mode) || static_cast<size_t>(st->st_size) > kMaxNoteBytes) continue;
    auto text = read_whole(*dir, file.rel_path, Links::None);
    if (!text) continue;
    // tags_of_note gives each tag once, so this counts notes: "#a" three times in one note adds 1.
    for (const auto& tag : tags_of_note(*text)) ++counts[tag];
  }
  std::vector<TagCount> out;
  out.reserve(counts.size());
  for (auto& [tag, n] : counts) out.push_back(TagCount{tag, n});
  return out;
}

namespace {

void cmd_list_project_tags(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&]() -> Result<JsonText> {
    auto tags = list_project_tags(h.state);
    if (!tags) return tags.failure();
    json::Value list = json::Value::array();
    for (const auto& t : *tags) list.push_back(json::Value{{"tag", t.tag}, {"notes", t.notes}});
    // Tags may carry bytes that are not valid UTF-8; they are replaced here, where a strict dump
    // would throw.
    return JsonText{list.dump(-1, ' ', false, json::Value::error_handler_t::replace)};
  });
}

}  // namespace

void register_project_tag_commands(CommandTable& t) { t.add("list_project_tags", cmd_list_project_tags); }

}  // namespace velna
