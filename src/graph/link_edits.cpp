#include "graph/link_edits.hpp"

#include <algorithm>
#include <memory>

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

// Rewrites one link's text on a line: every plain form, or when there is
// none every aliased (titled) form; false when the line holds neither.
bool rewrite_link_on_line(std::string& text, const LinkReplacement& r) {
  if (r.link_type == LinkType::WikiLink) {
    return replace_all_outside_code(text, "[[" + r.old_link_text + "]]", "[[" + r.new_link_text + "]]") ||
           replace_all_outside_code(text, "[[" + r.old_link_text + "|", "[[" + r.new_link_text + "|");
  }
  return replace_all_outside_code(text, "](" + r.old_link_text + ")", "](" + r.new_link_text + ")") ||
         replace_all_outside_code(text, "](" + r.old_link_text + " ", "](" + r.new_link_text + " ");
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

bool is_text_kind(FileKind kind) { return kind == FileKind::Markdown || kind == FileKind::Text; }

std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// One rename: a file, or a folder with every key below it.
struct Rename {
  std::string old_path, new_path;
  bool folder = false;

  // Where a key stands once the rename is done.
  std::string key_after(std::string_view key) const {
    if (folder ? key.starts_with(old_path + "/") : key == old_path) {
      return new_path + std::string(key.substr(old_path.size()));
    }
    return std::string(key);
  }
};

// Whether a wiki link to old_key names it with its extension (a file that
// is no note always has it).
bool written_with_extension(std::string_view target, std::string_view old_key) {
  return !is_text_kind(file_kind_for_path(old_key)) ||
         name_form(key_file_name(target)) == name_form(key_file_name(old_key));
}

// The path from the root that a wiki link names a file by when nothing
// shorter will do: without ".md" or ".txt" (which resolution puts back)
// when the link was written without its extension, else the whole key.
std::string path_from_root(std::string_view key, bool with_extension) {
  if (!with_extension) {
    for (const std::string_view ending : {".md", ".txt"}) {
      if (key.ends_with(ending)) return std::string(key.substr(0, key.size() - ending.size()));
    }
  }
  return std::string(key);
}

// A wiki link's target once the file it leads to has moved from old_key to
// new_key, in the form it was written in: a name stays a name, a path from
// the root stays one, a path with "." or ".." stays relative to the linking
// note (new_source, where that note will be), and a name with some of its
// folders keeps as many, the new ones; each with the extension when it was
// written with one.
std::string target_in_same_form(std::string_view target, std::string_view old_key, std::string_view new_key,
                                std::string_view new_source) {
  const std::vector<std::string_view> written = split_slash(target);
  const bool with_extension = written_with_extension(target, old_key) || !is_text_kind(file_kind_for_path(new_key));
  const std::string_view new_name = with_extension ? key_file_name(new_key) : key_file_stem(new_key);
  if (written.size() == 1) return std::string(new_name);
  std::string path = std::string(new_key.substr(0, new_key.size() - key_file_name(new_key).size())).append(new_name);
  const bool relative =
      std::any_of(written.begin(), written.end(), [](auto part) { return part == "." || part == ".."; });
  if (relative) {
    std::string out = relative_link_path(new_source, new_key);
    return out.substr(0, out.size() - key_file_name(new_key).size()).append(new_name);
  }
  const auto names_key = [&](std::string_view ending) { return std::string(target).append(ending) == old_key; };
  if (names_key("") || names_key(".md") || names_key(".txt")) return path;  // the path from the root
  // The same number of parts from the end of the new path.
  size_t start = path.size();
  for (size_t parts = 0; parts < written.size() && start != std::string::npos; ++parts) {
    start = start == 0 ? std::string::npos : path.rfind('/', start - 1);
  }
  return start == std::string::npos ? path : path.substr(start + 1);
}

// The index's keys once the rename is done, to try new link texts on before
// the rename reaches the index (only keys and kinds decide a link's answer).
struct KeysAfterRename {
  GraphFilesMap files;
  std::unique_ptr<LinkResolver> resolver;

  KeysAfterRename(const std::filesystem::path& root, const GraphFilesMap& now, const Rename& rename) {
    for (const auto& [key, entry] : now) {
      FileGraphEntry kind_only;
      kind_only.file_type = entry.file_type;
      std::string moved = rename.key_after(key);
      files.insert_or_assign(moved == key ? key : SharedText(moved), std::move(kind_only));
    }
    resolver = std::make_unique<LinkResolver>(root, files);
  }

  bool leads_to(std::string_view source, std::string_view target, std::string_view key) const {
    const OutgoingLink link{target, target, std::nullopt, 0, "", LinkType::WikiLink};
    const auto found = resolver->resolve_link_among_keys(source, link);
    return found && *found == key;
  }
};

// The rewrites of the links that lead to old_key, which becomes new_key.
// `after` is made on the first wiki link found.
void scan_file(const GraphIndex& index, const std::filesystem::path& root, LinkResolver& resolver,
               const Rename& rename, std::unique_ptr<KeysAfterRename>& after, const std::string& old_key,
               const std::string& new_key, std::vector<LinkReplacement>& out) {
  const auto backlinks = index.backlinks.find(old_key);
  if (backlinks == index.backlinks.end() || backlinks->second.empty()) return;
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
      if (link.link_type == LinkType::WikiLink) {
        // The form written is kept when it still leads here from the linking
        // note once the rename is done; otherwise the path from the root.
        if (!after) after = std::make_unique<KeysAfterRename>(root, index.files, rename);
        const std::string new_source = rename.key_after(source);
        r.new_link_text = target_in_same_form(link.target, old_key, new_key, new_source);
        if (!after->leads_to(new_source, r.new_link_text, new_key)) {
          r.new_link_text = path_from_root(new_key, written_with_extension(link.target, old_key));
        }
      } else {
        r.new_link_text = relative_link_path(source, new_key);
      }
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

LinkRewriteOutcome apply_link_replacements_to_lines(DocumentLines& doc,
                                                    const std::vector<LinkReplacement>& replacements) {
  // Rewrites of one link text on one line go together: the first finds the
  // line, the others take the forms the first left (an aliased form once no
  // plain one is left, two links on the line).
  std::vector<std::vector<const LinkReplacement*>> groups;
  for (const auto& r : replacements) {
    const auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      const LinkReplacement& o = *g.front();
      return o.line == r.line && o.old_link_text == r.old_link_text && o.new_link_text == r.new_link_text &&
             o.link_type == r.link_type;
    });
    if (same == groups.end()) {
      groups.push_back({&r});
    } else {
      same->push_back(&r);
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.front()->line > b.front()->line; });
  LinkRewriteOutcome outcome;
  const size_t count = doc.lines.size();
  for (const auto& group : groups) {
    const LinkReplacement& r = *group.front();
    // The line it was found on, else the nearest line holding its text:
    // lines added or removed above it since the scan move it.
    std::optional<size_t> at;
    const auto try_line = [&](size_t i) {
      if (at || i >= count || doc.in_code_block[i] || !rewrite_link_on_line(doc.lines[i], r)) return;
      at = i;
    };
    const size_t start = std::min<std::uint64_t>(r.line, count == 0 ? 0 : count - 1);
    try_line(start);
    for (size_t d = 1; !at && (d <= start || start + d < count); ++d) {
      if (d <= start) try_line(start - d);
      try_line(start + d);
    }
    if (!at) {
      outcome.not_found += group.size();
      continue;
    }
    for (size_t more = 1; more < group.size(); ++more) (void)rewrite_link_on_line(doc.lines[*at], r);
    outcome.rewritten += group.size();
  }
  return outcome;
}

std::vector<LinkReplacement> scan_rename_link_updates(const GraphIndex& index, const std::filesystem::path& root,
                                                      const std::string& old_path, const std::string& new_path) {
  std::vector<LinkReplacement> out;
  LinkResolver resolver(root, index.files);
  const std::string prefix = old_path + "/";
  const auto below = index.files.lower_bound(prefix);
  const Rename rename{old_path, new_path, below != index.files.end() && below->first.starts_with(prefix)};
  std::unique_ptr<KeysAfterRename> after;
  if (!rename.folder) {
    scan_file(index, root, resolver, rename, after, old_path, new_path, out);
    return out;
  }
  for (auto it = below; it != index.files.end() && it->first.starts_with(prefix); ++it) {
    const std::string key = it->first.str();
    scan_file(index, root, resolver, rename, after, key, rename.key_after(key), out);
  }
  return out;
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
