#include "graph/link_edits.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "encoding/case_map.hpp"
#include "file_types/file_kind.hpp"
#include "graph/link_parser.hpp"
#include "graph/link_patterns.hpp"
#include "graph/link_resolution.hpp"

namespace velna {
namespace {

// Where `needle` stands in the line outside inline code, left to right,
// without overlaps.
std::vector<size_t> occurrences_outside_code(std::string_view line, std::string_view needle) {
  std::vector<size_t> at;
  if (needle.empty()) return at;
  const std::string blanked = line.find('`') == std::string_view::npos ? std::string(line) : blank_inline_code(line);
  for (size_t pos = blanked.find(needle); pos != std::string::npos;) {
    if (line.compare(pos, needle.size(), needle) == 0) {
      at.push_back(pos);
      pos = blanked.find(needle, pos + needle.size());
    } else {
      pos = blanked.find(needle, pos + 1);  // a match made of blanked code
    }
  }
  return at;
}

std::string replace_at(std::string_view line, const std::vector<size_t>& at, size_t length,
                       std::string_view replacement) {
  std::string out;
  size_t done = 0;
  for (const size_t pos : at) {
    out.append(line.substr(done, pos - done)).append(replacement);
    done = pos + length;
  }
  out.append(line.substr(done));
  return out;
}

// Replaces every occurrence outside code; false when there was none.
bool replace_all_outside_code(std::string& line, std::string_view needle, std::string_view replacement) {
  const auto at = occurrences_outside_code(line, needle);
  if (at.empty()) return false;
  line = replace_at(line, at, needle.size(), replacement);
  return true;
}

Status check_line(const DocumentLines& doc, std::uint64_t line) {
  if (line >= doc.lines.size()) {
    return fail(fmt::format("Line {} is out of range (file has {} lines)", line, doc.lines.size()));
  }
  return {};
}

std::string not_found(std::string_view target, std::uint64_t line) {
  return fmt::format("Could not find [[{}]] on line {}", target, line);
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The byte offset right after a leading front-matter block ("---" on the
// first line, closed by "---" or "..."), or none.
std::optional<size_t> end_of_front_matter(std::string_view text) {
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos || without_cr(text.substr(0, lf)) != "---") return std::nullopt;
  for (size_t start = lf + 1; start < text.size();) {
    lf = text.find('\n', start);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    const std::string_view line = without_cr(text.substr(start, end - start));
    if (line == "---" || line == "...") return lf == std::string_view::npos ? text.size() : lf + 1;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

// Per LF-piece of the text: whether it is fenced code.
std::vector<bool> code_lines_of(std::string_view text) {
  std::vector<bool> code;
  FenceTracker fences;
  for (size_t start = 0;;) {
    const size_t lf = text.find('\n', start);
    code.push_back(fences.is_code(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start)));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return code;
}

// The wiki name of a key: the stem for markdown and text kinds, else the
// whole last component; the whole key when it has no last component.
std::string wiki_name_of(std::string_view key, bool text_kind) {
  const std::string_view name = key_file_name(key);
  if (name.empty()) return std::string(key);
  return std::string(text_kind ? key_file_stem(key) : name);
}

bool is_text_kind(FileKind kind) { return kind == FileKind::Markdown || kind == FileKind::Text; }

std::string new_wiki_target(const GraphFilesMap& files, std::string_view new_key) {
  const bool text_kind = is_text_kind(file_kind_for_path(new_key));
  const std::string name = wiki_name_of(new_key, text_kind);
  if (count_files_with_wiki_name(files, name) < 2) return name;
  if (!text_kind) return std::string(new_key);
  for (const std::string_view ending : {".md", ".markdown", ".txt"}) {
    if (new_key.ends_with(ending)) return std::string(new_key.substr(0, new_key.size() - ending.size()));
  }
  return std::string(new_key);
}

std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

void scan_file(const GraphIndex& index, LinkResolver& resolver, const std::string& old_key, const std::string& new_key,
               std::vector<LinkReplacement>& out) {
  const auto backlinks = index.backlinks.find(old_key);
  if (backlinks == index.backlinks.end() || backlinks->second.empty()) return;
  const std::string wiki_target = new_wiki_target(index.files, new_key);
  std::vector<std::string_view> sources;
  for (const auto& entry : backlinks->second) {
    if (std::find(sources.begin(), sources.end(), entry.source) == sources.end()) sources.push_back(entry.source);
  }
  for (const std::string_view source : sources) {
    const auto file = index.files.find(std::string(source));
    if (file == index.files.end()) continue;
    for (const OutgoingLink& link : file->second.outgoing_links) {
      const auto resolved = resolver.resolve_link(source, link);
      if (!resolved || *resolved != old_key) continue;
      LinkReplacement r{std::string(source), link.line, link.target.str(), "", link.link_type};
      r.new_link_text = link.link_type == LinkType::WikiLink ? wiki_target : relative_link_path(source, new_key);
      if (link.anchor) {
        r.old_link_text += "#" + *link.anchor;
        r.new_link_text += "#" + *link.anchor;
      }
      out.push_back(std::move(r));
    }
  }
}

}  // namespace

DocumentLines split_document_lines(std::string_view text) {
  DocumentLines doc;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      doc.lines.emplace_back(text.substr(start));
      break;
    }
    size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    doc.lines.emplace_back(text.substr(start, end - start));
    start = lf + 1;
  }
  doc.ends_with_newline = !text.empty() && text.back() == '\n';
  FenceTracker fences;
  doc.in_code_block.reserve(doc.lines.size());
  for (const auto& line : doc.lines) doc.in_code_block.push_back(fences.is_code(line));
  return doc;
}

std::string join_document_lines(const DocumentLines& doc) {
  std::string out;
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += doc.lines[i];
  }
  if (doc.ends_with_newline) out += '\n';
  return out;
}

Status update_wiki_link_in_lines(DocumentLines& doc, std::uint64_t line, std::string_view old_target,
                                 std::string_view new_target) {
  if (auto st = check_line(doc, line); !st) return st;
  if (doc.in_code_block[line]) return fail(not_found(old_target, line));
  std::string& text = doc.lines[line];
  if (replace_all_outside_code(text, fmt::format("[[{}]]", old_target), fmt::format("[[{}]]", new_target))) return {};
  if (replace_all_outside_code(text, fmt::format("[[{}|", old_target), fmt::format("[[{}|", new_target))) return {};
  return fail(not_found(old_target, line));
}

Status remove_wiki_link_in_lines(DocumentLines& doc, std::uint64_t line, std::string_view target) {
  if (auto st = check_line(doc, line); !st) return st;
  if (doc.in_code_block[line]) return fail(not_found(target, line));
  std::string& text = doc.lines[line];
  const std::string opening = fmt::format("[[{}|", target);
  if (const auto at = occurrences_outside_code(text, opening); !at.empty()) {
    const size_t alias_start = at.front() + opening.size();
    const auto closings = occurrences_outside_code(std::string_view(text).substr(alias_start), "]]");
    if (closings.empty()) return fail(fmt::format("Malformed wiki-link on line {}", line));
    const size_t close = alias_start + closings.front();
    text = text.substr(0, at.front()) + text.substr(alias_start, close - alias_start) + text.substr(close + 2);
    return {};
  }
  if (replace_all_outside_code(text, fmt::format("[[{}]]", target), target)) return {};
  return fail(not_found(target, line));
}

std::string set_tags_line(std::string_view text, const std::vector<std::string>& tags) {
  std::string line;
  if (!tags.empty()) line = fmt::format("tags: [{}]", fmt::join(tags, ", "));

  // The first tags line that is not fenced code.
  std::optional<PatternMatch> found;
  if (text.find("tag") != std::string_view::npos) {
    const std::vector<bool> code = code_lines_of(text);
    PatternMatch m;
    size_t line_index = 0, counted_to = 0;
    for (size_t from = 0; find_pattern(LinkPattern::Tags, text, from, m); from = m.end()) {
      line_index += std::count(text.begin() + counted_to, text.begin() + m.start(), '\n');
      counted_to = m.start();
      if (!code[line_index]) {
        found = m;
        break;
      }
    }
  }

  if (found) {
    size_t end = found->end();
    if (tags.empty() && end < text.size() && text[end] == '\n') ++end;
    return std::string(text.substr(0, found->start())) + line + std::string(text.substr(end));
  }
  if (tags.empty()) return std::string(text);
  // Front matter must stay the first thing in the file.
  if (const auto after = end_of_front_matter(text)) {
    std::string out(text.substr(0, *after));
    const bool crlf = out.ends_with("\r\n");
    if (!out.ends_with('\n')) out += '\n';
    return out + line + (crlf ? "\r\n" : "\n") + std::string(text.substr(*after));
  }
  return line + "\n" + std::string(text);
}

bool apply_link_replacements_to_lines(DocumentLines& doc, const std::vector<LinkReplacement>& replacements) {
  std::vector<const LinkReplacement*> order;
  for (const auto& r : replacements) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->line > b->line; });
  bool changed = false;
  for (const LinkReplacement* r : order) {
    if (r->line >= doc.lines.size() || doc.in_code_block[r->line]) continue;
    std::string& text = doc.lines[r->line];
    if (r->link_type == LinkType::WikiLink) {
      changed |= replace_all_outside_code(text, "[[" + r->old_link_text + "]]", "[[" + r->new_link_text + "]]") ||
                 replace_all_outside_code(text, "[[" + r->old_link_text + "|", "[[" + r->new_link_text + "|");
    } else {
      changed |= replace_all_outside_code(text, "](" + r->old_link_text + ")", "](" + r->new_link_text + ")") ||
                 replace_all_outside_code(text, "](" + r->old_link_text + " ", "](" + r->new_link_text + " ");
    }
  }
  return changed;
}

std::vector<LinkReplacement> scan_rename_link_updates(const GraphIndex& index, const std::filesystem::path& root,
                                                      const std::string& old_path, const std::string& new_path) {
  std::vector<LinkReplacement> out;
  LinkResolver resolver(root, index.files);
  const std::string prefix = old_path + "/";
  bool folder = false;
  for (auto it = index.files.lower_bound(prefix); it != index.files.end() && it->first.starts_with(prefix); ++it) {
    folder = true;
    scan_file(index, resolver, it->first.str(), new_path + std::string(it->first.view().substr(old_path.size())), out);
  }
  if (!folder) scan_file(index, resolver, old_path, new_path, out);
  return out;
}

size_t count_files_with_wiki_name(const GraphFilesMap& files, std::string_view name) {
  const std::string lowered = lowercase_full(name);
  size_t count = 0;
  for (const auto& [key, entry] : files) {
    const bool text_kind = entry.file_type == "markdown" || entry.file_type == "text";
    const std::string_view file_name = key_file_name(key);
    const std::string_view candidate = text_kind ? key_file_stem(key) : file_name;
    if (lowercase_full(candidate) == lowered) ++count;
  }
  return count;
}

std::string relative_link_path(std::string_view linking_key, std::string_view new_key) {
  const size_t slash = linking_key.rfind('/');
  std::vector<std::string_view> folder;
  if (slash != std::string_view::npos) folder = split_slash(linking_key.substr(0, slash));
  const std::vector<std::string_view> target = split_slash(new_key);
  size_t matched = 0;
  while (matched < folder.size() && matched + 1 < target.size() && folder[matched] == target[matched]) ++matched;
  std::string out;
  if (matched == folder.size()) {
    out = "./";
  } else {
    for (size_t i = matched; i < folder.size(); ++i) out += "../";
  }
  for (size_t i = matched; i < target.size(); ++i) {
    if (i > matched) out += '/';
    out += target[i];
  }
  return out;
}

}  // namespace velna
