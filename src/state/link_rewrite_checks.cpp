// The checks of a link rewrite record's replacement texts before it is finished.
#include "state/link_rewrite_checks.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "state/change_journal.hpp"
#include "state/documents.hpp"

namespace velna {
namespace {

// Decides whether a replacement's link text may go into a note, answering a reason for refusal or
// none. The tests run from characters to place: control characters, then markup, then the target
// without its anchor. A Markdown target is first resolved from the note's folder, while a wiki
// target is taken as a project path directly.
bool has_control_character(std::string_view text) {
  for (const char c : text) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and accented
    // text would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The Markdown target taken from the note's folder, ".." and "." applied;
// none when it climbs above the root.
std::optional<std::string> from_note_folder(std::string_view note, std::string_view target) {
  std::vector<std::string_view> parts;
  const size_t slash = note.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : note.substr(0, slash);
  const auto add = [&](std::string_view path) {
    for (size_t start = 0; start <= path.size();) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view part = path.substr(start, end - start);
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      start = end + 1;
    }
    return true;
  };
  // The folder goes in first so that ".." in the target can remove its parts. For note "a/b.md",
  // "../c.md" gives "c.md", while "../../c.md" finds nothing left to remove and gives none.
  if (!add(folder) || !add(target)) return std::nullopt;
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

std::optional<std::string> link_rewrite_refusal(const LinkReplacement& r) {
  const bool markdown = r.link_type != LinkType::WikiLink;  // images are written in the Markdown form
  if (has_control_character(r.old_link_text) || has_control_character(r.new_link_text)) {
    return fmt::format("a link text of {} holds a line break or a control character", r.file_path);
  }
  const std::string_view text = r.new_link_text;
  const std::string_view markup = markdown ? "[]|<>`()" : "[]|<>`";
  if (text.find_first_of(markup) != std::string_view::npos) {
    return fmt::format("a new link text of {} holds markup", r.file_path);
  }
  const std::string_view target = text.substr(0, text.find('#'));
  std::optional<std::string> place;
  if (!markdown) {
    place = std::string(target);
  } else if (target.starts_with("./") || target.starts_with("../")) {
    place = from_note_folder(r.file_path, target);
  }
  // `place` is also unset for a Markdown target without a leading "./" or "../", so "x.md" and a
  // bare "#part" are refused here.
  if (!place || !is_plain_project_path(*place)) {
    return fmt::format("a new link of {} leads to no place in the project", r.file_path);
  }
  return std::nullopt;
}

}  // namespace velna
