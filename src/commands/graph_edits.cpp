// The link-graph commands that rewrite documents: wiki-link edits, the tags
// line, and the link rewriting after a rename.
#include <map>

#include <fmt/format.h>

#include "commands/graph_bodies.hpp"
#include "commands/project_paths.hpp"
#include "encoding/utf8.hpp"
#include "file_types/file_kind.hpp"
#include "graph/graph_saver.hpp"
#include "graph/graph_updates.hpp"
#include "graph/link_edits.hpp"
#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "state/documents.hpp"
#include "versions/activity_feed.hpp"
#include "versions/version_recording.hpp"
#include "versions/version_restore.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The error texts of one family of commands.
struct EditTexts {
  bool tag_style;  // "File not found: {}" and "... file: {}" instead of "... {}: {}"

  std::string missing(std::string_view rel) const {
    return tag_style ? fmt::format("File not found: {}", rel) : read_failed(rel, os_error_text(ENOENT));
  }
  std::string read_failed(std::string_view rel, std::string_view why) const {
    return tag_style ? fmt::format("Failed to read file: {}", why) : fmt::format("Failed to read {}: {}", rel, why);
  }
  std::string write_failed(std::string_view rel, std::string_view why) const {
    return tag_style ? fmt::format("Failed to write file: {}", why) : fmt::format("Failed to write {}: {}", rel, why);
  }
};

constexpr EditTexts kLinkTexts{false};
constexpr EditTexts kTagTexts{true};

struct Document {
  std::string rel;      // as the caller named it
  fs::path canonical;   // where it was found: two spellings of one file are one document
  std::string text;
};

// Reads a project document for editing after every check has passed.
Result<Document> read_document(AppState& state, const fs::path& root, const std::string& rel, const EditTexts& texts) {
  if (!check_structural_path(rel)) return fail(fmt::format("{}: {}", kPathEscapesRoot, rel));
  const FileKind kind = file_kind_for_path(rel);
  if (kind != FileKind::Markdown && kind != FileKind::Text) {
    return fail(fmt::format("Only Markdown and text documents can be edited: {}", rel));
  }
  if (!path_metadata_ok(join_project_path(root, rel))) return fail(texts.missing(rel));
  auto opened = open_project_file(state, rel);
  if (!opened) return opened.failure();
  auto bytes = read_all_from(opened->fd.fd);
  if (!bytes) return fail(texts.read_failed(rel, bytes.error()));
  if (!is_valid_utf8(*bytes)) return fail(texts.read_failed(rel, "stream did not contain valid UTF-8"));
  return Document{rel, std::move(opened->canonical), std::move(*bytes)};
}

// Written back beneath the root as the editor's saves are, never by the path
// found at the read: a folder on the way may have become a link to somewhere
// outside since. A link inside the project stays a link; the file it leads to
// is replaced. With `later`, the folder's flush is left to the caller's
// group (one flush per folder for a batch of rewrites).
Status write_back(const fs::path& root, const Document& doc, std::string_view text, const EditTexts& texts,
                  FlushGroup* later = nullptr) {
  auto dir = open_project_dir(root);
  if (!dir) return fail(texts.write_failed(doc.rel, dir.error()));
  if (auto st = write_document(*dir, doc.rel, text, later); !st) return fail(texts.write_failed(doc.rel, st.error()));
  return {};
}

// Brings the graph entries of rewritten documents up to date in one batch
// and has the saver write the index; waits for the graph lock.
void refresh_graph(AppState& state, const fs::path& root, const std::vector<std::string>& rels) {
  with_current_graph(state, [&](GraphIndex& g) {
    refresh_graph_paths(g, root, rels);
    graph_changed(state);
  });
}

// A document whose links Velna rewrites after a rename: the text it held is
// kept in its history first (unless it is the newest version already), and
// the rewritten text becomes a version of Velna's own, so the history never
// takes it for a change made outside Velna. Only the keeping can stop the
// rewrite; a new version that cannot be recorded leaves the rewrite done.
Status keep_before_link_rewrite(const fs::path& root, const ProjectDir& dir, const std::string& rel) {
  if (auto kept = keep_current_text(root, rel, dir, {}, kKeptBeforeLinkUpdate); !kept) {
    return fail(fmt::format("Failed to write {}: its text could not be kept in its history first ({})", rel,
                            kept.error()));
  }
  return {};
}

void record_link_rewrite(const fs::path& root, const std::string& rel, std::string_view text) {
  const VersionSource velna = VersionSourceSystem{};
  const std::string description(kLinksUpdatedAfterRename);
  auto version = create_version(root, rel, text, velna, VersionTrigger::DirectEdit, description, std::nullopt);
  if (version) (void)record_version_created(root, rel, version->version_id, velna, description);
}

template <class Edit>
Status edit_wiki_link_line(AppState& state, const std::string& rel, Edit&& edit) {
  auto root = project_root(state);
  if (!root) return root.failure();
  auto doc = read_document(state, *root, rel, kLinkTexts);
  if (!doc) return doc.failure();
  DocumentLines lines = split_document_lines(doc->text);
  if (auto st = edit(lines); !st) return st;
  if (auto st = write_back(*root, *doc, join_document_lines(lines), kLinkTexts); !st) return st;
  refresh_graph(state, *root, {rel});
  return {};
}

}  // namespace

Status update_wiki_link(AppState& state, const std::string& file_path, std::uint64_t line,
                        const std::string& old_target, const std::string& new_target) {
  return edit_wiki_link_line(state, file_path, [&](DocumentLines& lines) {
    return update_wiki_link_in_lines(lines, line, old_target, new_target);
  });
}

Status remove_wiki_link(AppState& state, const std::string& file_path, std::uint64_t line,
                        const std::string& target) {
  return edit_wiki_link_line(state, file_path,
                             [&](DocumentLines& lines) { return remove_wiki_link_in_lines(lines, line, target); });
}

Result<std::string> update_markdown_tags(AppState& state, const std::string& file_path,
                                         const std::vector<std::string>& tags) {
  auto root = project_root(state);
  if (!root) return root.failure();
  auto doc = read_document(state, *root, file_path, kTagTexts);
  if (!doc) return doc.failure();
  std::string text = set_tags_line(doc->text, tags);
  if (auto st = write_back(*root, *doc, text, kTagTexts); !st) return st.failure();
  refresh_graph(state, *root, {file_path});
  return text;
}

Result<std::vector<std::string>> apply_rename_link_updates(AppState& state,
                                                           const std::vector<LinkReplacement>& replacements) {
  auto root = project_root(state);
  if (!root) return root.failure();

  // One group per document, in the order documents first appear; two
  // spellings of one file are one document, so no rewrite is lost.
  struct Group {
    Document doc;
    std::vector<LinkReplacement> replacements;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> group_of_path;
  std::map<fs::path, size_t> group_of_file;
  for (const auto& r : replacements) {
    auto known = group_of_path.find(r.file_path);
    if (known == group_of_path.end()) {
      auto doc = read_document(state, *root, r.file_path, kLinkTexts);
      if (!doc) return doc.failure();
      const auto [file, added] = group_of_file.try_emplace(doc->canonical, groups.size());
      if (added) groups.push_back(Group{std::move(*doc), {}});
      known = group_of_path.emplace(r.file_path, file->second).first;
    }
    groups[known->second].replacements.push_back(r);
  }

  std::vector<std::pair<const Group*, std::string>> rewrites;
  for (const Group& g : groups) {
    DocumentLines lines = split_document_lines(g.doc.text);
    if (apply_link_replacements_to_lines(lines, g.replacements)) rewrites.emplace_back(&g, join_document_lines(lines));
  }

  std::vector<std::string> written;
  auto dir = open_project_dir(*root);
  // The folders of the rewritten documents, flushed once each before the
  // answer (and before a failure's answer, for those already rewritten).
  FlushGroup placed;
  for (const auto& [group, text] : rewrites) {
    Status st = dir ? keep_before_link_rewrite(*root, *dir, group->doc.rel)
                    : Status(fail(kLinkTexts.write_failed(group->doc.rel, dir.error())));
    if (st) st = write_back(*root, group->doc, text, kLinkTexts, &placed);
    if (!st) {
      (void)flush_all(placed);
      refresh_graph(state, *root, written);
      if (written.empty()) return st.failure();
      return fail(fmt::format("{} (already rewritten: {})", st.error(), fmt::join(written, ", ")));
    }
    record_link_rewrite(*root, group->doc.rel, text);
    written.push_back(group->doc.rel);
  }
  const Status flushed = flush_all(placed);
  refresh_graph(state, *root, written);
  if (!flushed) return fail(fmt::format("{} (already rewritten: {})", flushed.error(), fmt::join(written, ", ")));
  return written;
}

}  // namespace velna
