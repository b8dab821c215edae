// The link-graph commands that rewrite documents: wiki-link edits, the tags
// line, and the link rewriting after a rename.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "commands/graph_bodies.hpp"
#include "commands/project_paths.hpp"
#include "commands/rename_carry_over.hpp"
#include "commands/velna_writes.hpp"
#include "encoding/utf8.hpp"
#include "file_types/file_kind.hpp"
#include "graph/graph_saver.hpp"
#include "graph/graph_updates.hpp"
#include "graph/link_edits.hpp"
#include "platform/checked_exchange.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/flush_group.hpp"
#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "state/change_journal.hpp"
#include "state/document_lock.hpp"
#include "state/documents.hpp"
#include "support/log.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_hash.hpp"
#include "versions/version_index.hpp"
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
  ino_t inode = 0;      // of the file the text was read from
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
  struct stat st{};
  if (::fstat(opened->fd.fd, &st) != 0) return fail(texts.read_failed(rel, os_error_text(errno)));
  return Document{rel, std::move(opened->canonical), std::move(*bytes), st.st_ino};
}

// Whether the file at `name` in the folder is still the one read: the same
// inode holding the same bytes.
bool still_as_read(int folder, const char* name, const Document& doc) {
  UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != doc.inode) return false;
  auto bytes = read_all_from(fd.fd);
  return bytes && *bytes == doc.text;
}

// Replaces the document with the text only while it still holds the text
// read: another writer's change since (the editor's save, another program)
// is never overwritten. Written beneath the root as the editor's saves are,
// never by the path found at the read: a folder on the way may have become
// a link to somewhere outside since. A link inside the project stays a link;
// the file it leads to is replaced. The folder is flushed before this
// answers, or with `folders` given, left in that group for the caller to
// flush (many notes of one folder then flush it once).
enum class WriteBack { Written, ChangedMeanwhile };

Result<WriteBack> write_back(const fs::path& root, const Document& doc, std::string_view text,
                             const EditTexts& texts, FlushGroup* folders = nullptr) {
  const auto failed = [&](std::string_view why) { return fail(texts.write_failed(doc.rel, why)); };
  auto dir = open_project_dir(root);
  if (!dir) return failed(dir.error());
  auto target = open_document_target(*dir, doc.rel);
  if (!target) return target.error_code() == ENOENT ? Result<WriteBack>(WriteBack::ChangedMeanwhile)
                                                    : failed(target.error());
  const int folder = target->dir.fd;
  const char* name = target->name.c_str();
  // Velna's own saves hold the document's lock from their check to their
  // write: one that checked the text before this write must not rename its
  // file over it after. Outside programs are met by the exchange below.
  auto held = lock_document(folder, target->name, shown_path(*dir, doc.rel).native());
  if (!held) return failed(held.error());
  struct stat st{};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != doc.inode) {
    return WriteBack::ChangedMeanwhile;
  }
  auto temp = create_temp_beside(folder, target->name, st.st_mode, TempStyle::Document);
  if (!temp) return failed(temp.error());
  if (const int err = write_all(temp->fd.fd, text); err != 0) return failed(os_error_text(err));
  if (::fsync(temp->fd.fd) != 0) return failed(os_error_text(errno));
  // The new text and the document trade names in one step, and what now
  // stands aside is checked: a writer that came in between finds its text
  // put back.
  auto exchanged = exchange_if_expected(folder, temp->temp_name, folder, target->name,
                                        [&](int at, const char* entry) { return still_as_read(at, entry, doc); });
  if (!exchanged) return failed(exchanged.error());
  switch (*exchanged) {
    case Exchanged::ChangedMeanwhile: return WriteBack::ChangedMeanwhile;
    case Exchanged::Stranded: {
      const std::string kept = temp->temp_name;
      temp->temp_name.clear();  // the other writer's text: never removed
      return failed(fmt::format("it changed meanwhile and its new text is at {}", kept));
    }
    case Exchanged::Placed:
      (void)::unlinkat(folder, temp->temp_name.c_str(), 0);  // the text read, kept in its history first
      break;
  }
  temp->temp_name.clear();
  mark_written_by_velna(folder, target->name, text);
  // The folder handle may be a path-only one, which cannot be flushed.
  UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return failed(os_error_text(errno));
  if (folders) {
    folders->add(std::move(readable));
  } else if (::fsync(readable.fd) != 0) {
    return failed(os_error_text(errno));
  }
  return WriteBack::Written;
}

// Brings the graph entries of rewritten documents up to date in one batch
// and has the saver write the index; waits for the graph lock.
void refresh_graph(AppState& state, const fs::path& root, const std::vector<std::string>& rels) {
  with_current_graph(state, [&](GraphIndex& g) {
    refresh_graph_paths(g, root, rels);
    graph_changed(state);
  });
}

// A document Velna rewrites itself (a rename's link updates, the links
// panel's edits, the tags line): the text it held is kept in its history
// first (unless it is the newest version already), and the rewritten text
// becomes a version of Velna's own, so the history never takes it for a
// change made outside Velna. Only the keeping can stop the rewrite; a new
// version that cannot be recorded leaves the rewrite done.
Status keep_before_rewrite(const fs::path& root, const std::string& rel, const EditTexts& texts,
                           std::string_view kept_as) {
  auto dir = open_project_dir(root);
  if (!dir) return fail(texts.write_failed(rel, dir.error()));
  if (auto kept = keep_current_text(root, rel, *dir, {}, kept_as); !kept) {
    return fail(texts.write_failed(rel, fmt::format("its text could not be kept in its history first ({})", kept.error())));
  }
  return {};
}

void record_rewrite(const fs::path& root, const std::string& rel, std::string_view text, std::string_view said) {
  const VersionSource velna = VersionSourceSystem{};
  const std::string description(said);
  auto version = create_version(root, rel, text, velna, VersionTrigger::DirectEdit, description, std::nullopt);
  if (version) (void)record_version_created(root, rel, version->version_id, velna, description);
}

// One document rewritten by Velna: kept, written unless it changed since it
// was read, and recorded as Velna's.
Result<WriteBack> rewrite_document(const fs::path& root, const Document& doc, std::string_view text,
                                   const EditTexts& texts, std::string_view kept_as, std::string_view said,
                                   FlushGroup* folders = nullptr) {
  if (auto st = keep_before_rewrite(root, doc.rel, texts, kept_as); !st) return st.failure();
  auto written = write_back(root, doc, text, texts, folders);
  if (written && *written == WriteBack::Written) record_rewrite(root, doc.rel, text, said);
  return written;
}

std::string changed_meanwhile(std::string_view rel, const EditTexts& texts) {
  return texts.write_failed(rel, "it was changed by another program meanwhile; nothing was written");
}

template <class Edit>
Status edit_wiki_link_line(AppState& state, const std::string& rel, std::string_view said, Edit&& edit) {
  auto root = project_root(state);
  if (!root) return root.failure();
  auto doc = read_document(state, *root, rel, kLinkTexts);
  if (!doc) return doc.failure();
  DocumentLines lines = split_document_lines(doc->text);
  if (auto st = edit(lines); !st) return st;
  auto written = rewrite_document(*root, *doc, join_document_lines(lines), kLinkTexts, kKeptBeforeLinkUpdate, said);
  if (!written) return written.failure();
  if (*written == WriteBack::ChangedMeanwhile) return fail(changed_meanwhile(rel, kLinkTexts));
  refresh_graph(state, *root, {rel});
  return {};
}

}  // namespace

Status update_wiki_link(AppState& state, const std::string& file_path, std::uint64_t line,
                        const std::string& old_target, const std::string& new_target) {
  return edit_wiki_link_line(state, file_path, kLinkUpdated, [&](DocumentLines& lines) {
    return update_wiki_link_in_lines(lines, line, old_target, new_target);
  });
}

Status remove_wiki_link(AppState& state, const std::string& file_path, std::uint64_t line,
                        const std::string& target) {
  return edit_wiki_link_line(state, file_path, kLinkRemoved,
                             [&](DocumentLines& lines) { return remove_wiki_link_in_lines(lines, line, target); });
}

Result<std::string> update_markdown_tags(AppState& state, const std::string& file_path,
                                         const std::vector<std::string>& tags) {
  auto root = project_root(state);
  if (!root) return root.failure();
  auto doc = read_document(state, *root, file_path, kTagTexts);
  if (!doc) return doc.failure();
  std::string text = set_tags_line(doc->text, tags);
  if (text == doc->text) {  // nothing to write, nothing to record
    refresh_graph(state, *root, {file_path});
    return text;
  }
  auto written = rewrite_document(*root, *doc, text, kTagTexts, kKeptBeforeTagsUpdate, kTagsUpdated);
  if (!written) return written.failure();
  if (*written == WriteBack::ChangedMeanwhile) return fail(changed_meanwhile(file_path, kTagTexts));
  refresh_graph(state, *root, {file_path});
  return text;
}

namespace {

// What became of one note's link updates.
struct NoteRewrite {
  bool written = false;
  std::optional<std::string> not_updated;  // the note and why
};

// Whether the text holds a link in the form one of the rewrites gives it.
bool holds_a_rewritten_link(std::string_view text, const std::vector<LinkReplacement>& rs) {
  return std::any_of(rs.begin(), rs.end(), [&](const LinkReplacement& r) {
    const std::vector<std::string> forms =
        r.link_type == LinkType::WikiLink
            ? std::vector<std::string>{"[[" + r.new_link_text + "]]", "[[" + r.new_link_text + "|"}
            : std::vector<std::string>{"](" + r.new_link_text + ")", "](" + r.new_link_text + " "};
    return std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return text.find(f) != std::string_view::npos; });
  });
}

// Reads the note as it is now, finds its links in that text and writes it
// while it still holds that text; its folder is left in `folders`. Finishing
// a rewrite a kill cut short, a note already rewritten gets its version when
// the kill came before it.
Result<NoteRewrite> rewrite_links_of(AppState& state, const fs::path& root, const std::string& rel,
                                     const std::vector<LinkReplacement>& rs, bool finishing, FlushGroup& folders) {
  auto doc = read_document(state, root, rel, kLinkTexts);
  if (!doc) return NoteRewrite{false, fmt::format("{} (it could not be read again: {})", rel, doc.error())};
  DocumentLines lines = split_document_lines(doc->text);
  const LinkRewriteOutcome found = apply_link_replacements_to_lines(lines, rs);
  const std::string text = join_document_lines(lines);
  NoteRewrite outcome;
  if (found.rewritten == 0 || text == doc->text) {
    if (finishing && holds_a_rewritten_link(doc->text, rs)) {
      auto index = load_version_index(root, rel);
      if (index && (index->versions.empty() ||
                    index->versions.front().content_hash != compute_content_hash(doc->text))) {
        record_rewrite(root, rel, doc->text, kLinksUpdatedAfterRename);
      }
      return NoteRewrite{};
    }
  } else {
    auto done =
        rewrite_document(root, *doc, text, kLinkTexts, kKeptBeforeLinkUpdate, kLinksUpdatedAfterRename, &folders);
    if (!done) return done.failure();
    if (*done == WriteBack::ChangedMeanwhile) {
      return NoteRewrite{false, fmt::format("{} (it was changed by another program while its links were updated)", rel)};
    }
    outcome.written = true;
  }
  if (found.not_found == 1) {
    outcome.not_updated = fmt::format("{} (a link to the old name was no longer there)", rel);
  } else if (found.not_found > 1) {
    outcome.not_updated = fmt::format("{} ({} links to the old name were no longer there)", rel, found.not_found);
  }
  return outcome;
}

// The rewrite's intent record, on disk before the first note is written, so
// that a kill during the rewrite (or between a note's write and its
// version) is finished when the project is next opened. Removed when the
// holder goes away. A record that cannot be written costs only that
// guarantee: a warning, and the rewrite goes on.
struct RewriteJournal {
  std::optional<JournalEntry> entry;
  std::unique_ptr<JournalLockWatch> watch;  // the versions locks the rewrite takes
  RewriteJournal() = default;
  RewriteJournal(RewriteJournal&&) = default;
  ~RewriteJournal() {
    watch.reset();
    if (entry) close_journal_entry(*entry);
  }
};

RewriteJournal note_link_rewrite(const fs::path& root, const std::vector<LinkReplacement>& replacements) {
  IntentRecord record;
  record.kind = ChangeKind::LinkRewrite;
  record.owner_pid = ::getpid();
  record.started_at = utc_now();
  record.applying = true;
  record.link_rewrites = replacements;
  RewriteJournal journal;
  auto dir = open_project_dir(root);
  if (!dir) return journal;
  auto opened = open_journal_entry(*dir);
  Status st = opened ? write_journal_entry(*opened, record, true) : opened.failure();
  if (!st) {
    print_line(fmt::format("Warning: the link updates are not journaled: {}", st.error()));
    if (opened) close_journal_entry(*opened);
    return journal;
  }
  journal.entry = std::move(*opened);
  journal.watch = std::make_unique<JournalLockWatch>(*dir, *journal.entry);
  return journal;
}

}  // namespace

Result<std::vector<std::string>> apply_rename_link_updates(AppState& state,
                                                           const std::vector<LinkReplacement>& replacements) {
  auto root = project_root(state);
  if (!root) return root.failure();

  // One group per document, in the order documents first appear; two
  // spellings of one file are one document, so no rewrite is lost. Every
  // document is read once here, so that one that cannot be read stops the
  // rewrite before anything is written.
  struct Group {
    std::string rel;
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
      if (added) groups.push_back(Group{doc->rel, {}});
      known = group_of_path.emplace(r.file_path, file->second).first;
    }
    groups[known->second].replacements.push_back(r);
  }

  // Each document is read again right before it is written, its links found
  // in the text it holds then, and written only while it still holds that
  // text: an edit made since the scan, or during the rewrite, is never lost.
  std::vector<std::string> written;
  std::vector<std::string> not_updated;
  const RewriteJournal journal = groups.empty() ? RewriteJournal{} : note_link_rewrite(*root, replacements);
  // The notes' folders are flushed once each, before the answer and before
  // the record goes: a crash before then finishes the rewrite from it.
  FlushGroup folders;
  for (const Group& g : groups) {
    auto done = rewrite_links_of(state, *root, g.rel, g.replacements, false, folders);
    if (!done) {
      (void)flush_all(folders);
      refresh_graph(state, *root, written);
      if (written.empty()) return done.failure();
      return fail(fmt::format("{} (already rewritten: {})", done.error(), fmt::join(written, ", ")));
    }
    if (done->written) written.push_back(g.rel);
    if (done->not_updated) not_updated.push_back(std::move(*done->not_updated));
  }
  if (auto flushed = flush_all(folders); !flushed) {
    refresh_graph(state, *root, written);
    return fail(fmt::format("Failed to write the folders of {}: {}", fmt::join(written, ", "), flushed.error()));
  }
  refresh_graph(state, *root, written);
  if (!not_updated.empty()) {
    return fail(fmt::format("{} {}{}", kLinksNotUpdated, fmt::join(not_updated, ", "),
                            written.empty() ? "" : fmt::format(" (updated: {})", fmt::join(written, ", "))));
  }
  return written;
}

std::optional<std::string> finish_interrupted_link_rewrite(AppState& state, const ProjectDir& dir,
                                                           AbandonedChange& change) {
  const IntentRecord& r = *change.record;
  release_held_locks(dir, change.locks);
  // The versions store's lock of the killed process, noted too late, is
  // waited out: the record stays for the next opening.
  if (carry_over_locked(dir)) return std::string("Warning: the link updates of a rename wait for a lock to finish");
  std::vector<std::string> order;
  std::map<std::string, std::vector<LinkReplacement>> of_note;
  for (const auto& rewrite : r.link_rewrites.value_or(std::vector<LinkReplacement>{})) {
    auto [at, added] = of_note.try_emplace(rewrite.file_path);
    if (added) order.push_back(rewrite.file_path);
    at->second.push_back(rewrite);
  }
  std::vector<std::string> written, not_updated;
  FlushGroup folders;
  for (const auto& rel : order) {
    auto done = rewrite_links_of(state, dir.root, rel, of_note[rel], true, folders);
    if (!done) {
      not_updated.push_back(fmt::format("{} ({})", rel, done.error()));
      continue;
    }
    if (done->written) written.push_back(rel);
    if (done->not_updated) not_updated.push_back(std::move(*done->not_updated));
  }
  // A record whose notes' folders cannot be flushed stays for the next opening.
  if (!flush_all(folders)) return std::string("Warning: a rename's link updates could not be made durable yet");
  if (!written.empty()) {
    change_graph_then_save(state, dir.root, [written](GraphIndex& graph, const fs::path& at) {
      return refresh_graph_paths(graph, at, written);
    });
  }
  close_journal_entry(change.entry);
  if (written.empty() && not_updated.empty()) return std::nullopt;
  std::string said = fmt::format("Warning: a rename's link updates, cut short, were finished in {}",
                                 written.size() == 1 ? written.front() : fmt::format("{} notes", written.size()));
  if (!not_updated.empty()) said += fmt::format("; not in {}", fmt::join(not_updated, ", "));
  return said;
}

}  // namespace velna
