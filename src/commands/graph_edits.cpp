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
#include <optional>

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
#include "platform/open_file_limit.hpp"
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

// Whether the path names a document Velna may rewrite.
Status check_editable(const std::string& rel) {
  if (!check_structural_path(rel)) return fail(fmt::format("{}: {}", kPathEscapesRoot, rel));
  const FileKind kind = file_kind_for_path(rel);
  if (kind != FileKind::Markdown && kind != FileKind::Text) {
    return fail(fmt::format("Only Markdown and text documents can be edited: {}", rel));
  }
  return {};
}

// Reads a project document for editing after every check has passed.
Result<Document> read_document(AppState& state, const fs::path& root, const std::string& rel, const EditTexts& texts) {
  if (auto editable = check_editable(rel); !editable) return editable.failure();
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

enum class WriteBack { Written, ChangedMeanwhile };

// One document Velna rewrites itself (a rename's link updates, the links
// panel's edits, the tags line), from the read its new text is based on to
// its write: the document's lock (the one the editor's saves take) is held
// all along, so no save of Velna's comes in between; outside programs are
// met by the exchange at the write.
struct Rewrite {
  Document doc;
  std::string text;                  // the new text
  UniqueFd folder;                   // the folder that holds the file written (links inside followed)
  std::string name;                  // the file's name there
  std::optional<DocumentLock> lock;  // held from the read to the write
  std::optional<TempBeside> temp;    // the new text, staged beside the document
  std::string kept_id, new_id;       // its versions: the text read, the new text
  std::optional<WriteBack> outcome;
};

// Takes the document's lock, then reads it.
Result<Rewrite> locked_read(AppState& state, const ProjectDir& dir, const std::string& rel, const EditTexts& texts) {
  if (auto editable = check_editable(rel); !editable) return editable.failure();
  auto target = open_document_target(dir, rel);
  if (!target) {
    // The read's own refusal (a link out of the project, Velna's own file)
    // when it has one.
    if (auto doc = read_document(state, dir.root, rel, texts); !doc) return doc.failure();
    return fail(target.error_code() == ENOENT ? texts.missing(rel) : texts.read_failed(rel, target.error()));
  }
  Rewrite r;
  auto held = lock_document(target->dir.fd, target->name, shown_path(dir, rel).native());
  if (!held) return fail(texts.read_failed(rel, held.error()));
  r.lock.emplace(std::move(*held));
  auto doc = read_document(state, dir.root, rel, texts);
  if (!doc) return doc.failure();
  r.doc = std::move(*doc);
  r.folder = std::move(target->dir);
  r.name = std::move(target->name);
  return r;
}

// Writes the new text into a temp file beside the document, unflushed (the
// batch's group flushes it) unless `flush_now`; a document whose name leads to another file
// than the one read is left alone. Written beneath the root as the editor's
// saves are, never by the path found at the read: a folder on the way may
// have become a link to somewhere outside since. A link inside the project
// stays a link; the file it leads to is replaced.
Status stage(Rewrite& r, const EditTexts& texts, FlushGroup& staged, bool flush_now = false) {
  struct stat st{};
  if (::fstatat(r.folder.fd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != r.doc.inode) {
    r.outcome = WriteBack::ChangedMeanwhile;
    return {};
  }
  auto temp = create_temp_beside(r.folder.fd, r.name, st.st_mode, TempStyle::Document);
  if (!temp) return fail(texts.write_failed(r.doc.rel, temp.error()));
  if (const int err = write_all(temp->fd.fd, r.text); err != 0) {
    return fail(texts.write_failed(r.doc.rel, os_error_text(err)));
  }
  if (flush_now) {
    if (::fsync(temp->fd.fd) != 0) return fail(texts.write_failed(r.doc.rel, os_error_text(errno)));
  } else {
    staged.add_copy(temp->fd.fd);
  }
  r.temp.emplace(std::move(*temp));
  return {};
}

// Puts the staged text in place only while the document still holds the
// text read: another writer's change since (another program: Velna's own
// saves wait for the lock) is never overwritten. Its folder goes into
// `folders`.
Status place(Rewrite& r, const EditTexts& texts, FlushGroup& folders) {
  const auto failed = [&](std::string_view why) { return fail(texts.write_failed(r.doc.rel, why)); };
  const int folder = r.folder.fd;
  const char* name = r.name.c_str();
  const char* staged = r.temp->temp_name.c_str();
  // The new text and the document trade names in one step, and what now
  // stands aside is checked: a writer that came in between finds its text
  // put back.
  auto exchanged = exchange_if_expected(folder, staged, folder, name,
                                        [&](int at, const char* entry) { return still_as_read(at, entry, r.doc); });
  if (!exchanged) return failed(exchanged.error());
  switch (*exchanged) {
    case Exchanged::ChangedMeanwhile: r.outcome = WriteBack::ChangedMeanwhile; return {};
    case Exchanged::Stranded: {
      const std::string kept = r.temp->temp_name;
      r.temp->temp_name.clear();  // the other writer's text: never removed
      return failed(fmt::format("it changed meanwhile and its new text is at {}", kept));
    }
    case Exchanged::Placed:
      (void)::unlinkat(folder, staged, 0);  // the text read, kept in its history first
      break;
  }
  r.temp->temp_name.clear();
  r.outcome = WriteBack::Written;
  mark_written_by_velna(folder, r.name, r.text);
  folders.add_folder(folder);
  return {};
}

// Rewrites documents, each locked and read by the caller, as one batch: each
// new text staged (unless the caller staged it, into `staged`); the text read (by the user, `kept_as`, unless it is the
// newest version already) and the new text (by Velna, `said`) recorded in
// the document's history, flushed in one parallel group with the staged
// texts, and the histories' folders flushed; only then each document put in
// place while it still holds the text read, and an activity event recorded
// for each one written. The documents' folders (and the activity's) are left
// in `folders`. A text that cannot be kept stops the batch before any
// document is written: "Failed to write {}: its text could not be kept in
// its history first ({})".
Status rewrite_batch(const fs::path& root, std::vector<Rewrite>& batch, const EditTexts& texts,
                     std::string_view kept_as, std::string_view said, FlushGroup& staged, FlushGroup& folders) {
  std::vector<Rewrite*> to_write;
  for (auto& r : batch) {
    if (!r.temp && !r.outcome) {
      if (auto st = stage(r, texts, staged); !st) return st;
    }
    if (!r.outcome) to_write.push_back(&r);
  }
  if (to_write.empty()) return {};
  std::vector<std::string> paths;
  for (const Rewrite* r : to_write) paths.insert(paths.end(), 2, r->doc.rel);
  const std::vector<std::string> ids = choose_version_ids(root, paths);
  const VersionSource velna = VersionSourceSystem{};
  std::vector<NewVersion> history;
  std::vector<std::pair<std::string, std::string>> new_versions;
  for (size_t i = 0; i < to_write.size(); ++i) {
    Rewrite& r = *to_write[i];
    r.kept_id = ids[2 * i];
    r.new_id = ids[2 * i + 1];
    history.push_back(NewVersion{r.doc.rel, r.kept_id, std::nullopt, r.doc.text, VersionTrigger::DirectEdit,
                                 std::string(kept_as), std::nullopt, local_user_source(), true});
    history.push_back(NewVersion{r.doc.rel, r.new_id, std::nullopt, r.text, VersionTrigger::DirectEdit,
                                 std::string(said), std::nullopt, velna, false});
    new_versions.emplace_back(r.doc.rel, r.new_id);
  }
  // The text read is durable in the history before the document is
  // replaced, and so is the new one's record: a power cut between the two
  // leaves a note whose newest version is ahead of it, which the journal's
  // recovery finishes.
  FlushGroup history_folders;
  Status recorded = record_versions(root, history, velna, &history_folders, {}, &staged);
  if (recorded) recorded = flush_all(history_folders);
  if (!recorded) {
    (void)remove_versions(root, new_versions);
    return fail(texts.write_failed(
        to_write.front()->doc.rel,
        fmt::format("its text could not be kept in its history first ({})", recorded.error())));
  }
  std::vector<std::pair<std::string, std::string>> not_written;
  std::vector<ActivityEvent> events;
  Status placed;
  for (Rewrite* r : to_write) {
    if (placed) placed = place(*r, texts, folders);
    if (r->outcome == WriteBack::Written) {
      events.push_back(new_activity_event(ActivityType::VersionCreated, r->doc.rel, r->new_id, std::nullopt, velna,
                                          std::string(said)));
    } else {
      not_written.emplace_back(r->doc.rel, r->new_id);
    }
  }
  // The history claims no text of Velna's that the document does not hold.
  (void)remove_versions(root, not_written);
  if (!events.empty()) (void)record_activities(root, events, &folders);
  return placed;
}

// Brings the graph entries of rewritten documents up to date in one batch
// and has the saver write the index; waits for the graph lock.
void refresh_graph(AppState& state, const fs::path& root, const std::vector<std::string>& rels) {
  with_current_graph(state, [&](GraphIndex& g) {
    refresh_graph_paths(g, root, rels);
    graph_changed(state);
  });
}

// The history's record of a text Velna wrote already (a rewrite a kill cut
// short between the write and its version).
void record_rewrite(const fs::path& root, const std::string& rel, std::string_view text, std::string_view said) {
  const VersionSource velna = VersionSourceSystem{};
  const std::string description(said);
  auto version = create_version(root, rel, text, velna, VersionTrigger::DirectEdit, description, std::nullopt);
  if (version) (void)record_version_created(root, rel, version->version_id, velna, description);
}

// One document rewritten by Velna, its folder flushed before this answers.
Result<WriteBack> rewrite_one(const fs::path& root, Rewrite r, const EditTexts& texts, std::string_view kept_as,
                              std::string_view said) {
  std::vector<Rewrite> batch;
  batch.push_back(std::move(r));
  FlushGroup staged, folders;
  if (auto st = rewrite_batch(root, batch, texts, kept_as, said, staged, folders); !st) {
    (void)flush_all(folders);
    return st.failure();
  }
  if (auto flushed = flush_all(folders); !flushed) return fail(texts.write_failed(batch[0].doc.rel, flushed.error()));
  return *batch[0].outcome;
}

std::string changed_meanwhile(std::string_view rel, const EditTexts& texts) {
  return texts.write_failed(rel, "it was changed by another program meanwhile; nothing was written");
}

template <class Edit>
Status edit_wiki_link_line(AppState& state, const std::string& rel, std::string_view said, Edit&& edit) {
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_dir(*root);
  if (!dir) return fail(kLinkTexts.read_failed(rel, dir.error()));
  auto r = locked_read(state, *dir, rel, kLinkTexts);
  if (!r) return r.failure();
  DocumentLines lines = split_document_lines(r->doc.text);
  if (auto st = edit(lines); !st) return st;
  r->text = join_document_lines(lines);
  auto written = rewrite_one(*root, std::move(*r), kLinkTexts, kKeptBeforeLinkUpdate, said);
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
  auto dir = open_project_dir(*root);
  if (!dir) return fail(kTagTexts.read_failed(file_path, dir.error()));
  auto r = locked_read(state, *dir, file_path, kTagTexts);
  if (!r) return r.failure();
  std::string text = set_tags_line(r->doc.text, tags);
  if (text == r->doc.text) {  // nothing to write, nothing to record
    r->lock.reset();
    refresh_graph(state, *root, {file_path});
    return text;
  }
  r->text = text;
  auto written = rewrite_one(*root, std::move(*r), kTagTexts, kKeptBeforeTagsUpdate, kTagsUpdated);
  if (!written) return written.failure();
  if (*written == WriteBack::ChangedMeanwhile) return fail(changed_meanwhile(file_path, kTagTexts));
  refresh_graph(state, *root, {file_path});
  return text;
}

namespace {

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

// A note's link updates.
struct NoteLinks {
  std::string rel;
  std::vector<LinkReplacement> replacements;
};

// What became of a rename's link updates, in the notes' order.
struct LinkRewriteResult {
  std::vector<std::string> written;
  std::vector<std::string> not_updated;  // each the note and why
  std::optional<std::string> failure;    // the write that stopped the rewrite
};

// Notes rewritten in one batch: each holds a lock, its folder, a temp file
// and the group's copy, so a batch keeps within the limit of open files.
size_t notes_per_batch() { return std::clamp<size_t>(open_file_soft_limit() / 16, 8, 128); }

// Rewrites the notes' links in batches, the notes taken in the order of
// their paths (so two rewrites never wait on each other's locks). Each note
// is locked and read as it is now, its links found in that text and its new
// text staged and flushed at once (so an edit made while an earlier note was
// staged is in the text read), and written while it still holds that text,
// once the batch's histories are durable; its folder
// is left in `folders`. Finishing a rewrite a kill cut short, a note
// already rewritten gets its version when the kill came before it.
LinkRewriteResult rewrite_links_in(AppState& state, const ProjectDir& dir, const std::vector<NoteLinks>& notes,
                                   bool finishing, FlushGroup& folders) {
  const fs::path& root = dir.root;
  std::vector<size_t> order(notes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return notes[a].rel < notes[b].rel; });
  std::vector<bool> written(notes.size(), false);
  std::vector<std::optional<std::string>> why_not(notes.size());
  std::vector<size_t> not_found(notes.size(), 0);
  LinkRewriteResult result;
  const size_t per_batch = notes_per_batch();
  for (size_t first = 0; first < order.size() && !result.failure; first += per_batch) {
    std::vector<Rewrite> batch;
    std::vector<size_t> of_batch;  // each rewrite's note
    FlushGroup staged;
    for (size_t k = first; k < std::min(order.size(), first + per_batch) && !result.failure; ++k) {
      const size_t i = order[k];
      const NoteLinks& note = notes[i];
      auto r = locked_read(state, dir, note.rel, kLinkTexts);
      if (!r) {
        why_not[i] = fmt::format("{} (it could not be read again: {})", note.rel, r.error());
        continue;
      }
      DocumentLines lines = split_document_lines(r->doc.text);
      const LinkRewriteOutcome found = apply_link_replacements_to_lines(lines, note.replacements);
      r->text = join_document_lines(lines);
      not_found[i] = found.not_found;
      if (found.rewritten == 0 || r->text == r->doc.text) {
        if (finishing && holds_a_rewritten_link(r->doc.text, note.replacements)) {
          auto index = load_version_index(root, note.rel);
          if (index && (index->versions.empty() ||
                        index->versions.front().content_hash != compute_content_hash(r->doc.text))) {
            record_rewrite(root, note.rel, r->doc.text, kLinksUpdatedAfterRename);
          }
          not_found[i] = 0;
        }
        continue;
      }
      // Flushed before the next note is read, as late as it can be: an edit
      // another program makes while this note is written is in the text
      // that note's rewrite starts from.
      if (auto st = stage(*r, kLinkTexts, staged, true); !st) result.failure = st.error();
      batch.push_back(std::move(*r));
      of_batch.push_back(i);
    }
    if (!result.failure) {
      if (auto st = rewrite_batch(root, batch, kLinkTexts, kKeptBeforeLinkUpdate, kLinksUpdatedAfterRename, staged,
                                  folders);
          !st) {
        result.failure = st.error();
      }
    }
    for (size_t b = 0; b < batch.size(); ++b) {
      const size_t i = of_batch[b];
      if (batch[b].outcome == WriteBack::Written) {
        written[i] = true;
      } else if (batch[b].outcome == WriteBack::ChangedMeanwhile) {
        why_not[i] = fmt::format("{} (it was changed by another program while its links were updated)", notes[i].rel);
      }
    }
  }
  for (size_t i = 0; i < notes.size(); ++i) {
    if (!why_not[i] && not_found[i] == 1) {
      why_not[i] = fmt::format("{} (a link to the old name was no longer there)", notes[i].rel);
    } else if (!why_not[i] && not_found[i] > 1) {
      why_not[i] = fmt::format("{} ({} links to the old name were no longer there)", notes[i].rel, not_found[i]);
    }
    if (written[i]) result.written.push_back(notes[i].rel);
    if (why_not[i]) result.not_updated.push_back(std::move(*why_not[i]));
  }
  return result;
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
  std::vector<NoteLinks> notes;
  std::map<std::string, size_t> group_of_path;
  std::map<fs::path, size_t> group_of_file;
  for (const auto& r : replacements) {
    auto known = group_of_path.find(r.file_path);
    if (known == group_of_path.end()) {
      auto doc = read_document(state, *root, r.file_path, kLinkTexts);
      if (!doc) return doc.failure();
      const auto [file, added] = group_of_file.try_emplace(doc->canonical, notes.size());
      if (added) notes.push_back(NoteLinks{doc->rel, {}});
      known = group_of_path.emplace(r.file_path, file->second).first;
    }
    notes[known->second].replacements.push_back(r);
  }
  auto dir = open_project_dir(*root);
  if (!dir) return dir.failure();

  // Each document is read again under its lock right before it is written,
  // its links found in the text it holds then, and written only while it
  // still holds that text: an edit made since the scan, or during the
  // rewrite, is never lost. The notes' folders are flushed once each, before
  // the answer and before the record goes: a crash before then finishes the
  // rewrite from it.
  const RewriteJournal journal = notes.empty() ? RewriteJournal{} : note_link_rewrite(*root, replacements);
  FlushGroup folders;
  LinkRewriteResult done = rewrite_links_in(state, *dir, notes, false, folders);
  const Status flushed = flush_all(folders);
  refresh_graph(state, *root, done.written);
  if (done.failure) {
    if (done.written.empty()) return fail(*done.failure);
    return fail(fmt::format("{} (already rewritten: {})", *done.failure, fmt::join(done.written, ", ")));
  }
  if (!flushed) {
    return fail(fmt::format("Failed to write the folders of {}: {}", fmt::join(done.written, ", "), flushed.error()));
  }
  if (!done.not_updated.empty()) {
    return fail(fmt::format("{} {}{}", kLinksNotUpdated, fmt::join(done.not_updated, ", "),
                            done.written.empty() ? "" : fmt::format(" (updated: {})", fmt::join(done.written, ", "))));
  }
  return done.written;
}

std::optional<std::string> finish_interrupted_link_rewrite(AppState& state, const ProjectDir& dir,
                                                           AbandonedChange& change) {
  const IntentRecord& r = *change.record;
  release_held_locks(dir, change.locks);
  // The versions store's lock of the killed process, noted too late, is
  // waited out: the record stays for the next opening.
  if (carry_over_locked(dir)) return std::string("Warning: the link updates of a rename wait for a lock to finish");
  std::vector<NoteLinks> notes;
  std::map<std::string, size_t> of_note;
  for (const auto& rewrite : r.link_rewrites.value_or(std::vector<LinkReplacement>{})) {
    auto [at, added] = of_note.try_emplace(rewrite.file_path, notes.size());
    if (added) notes.push_back(NoteLinks{rewrite.file_path, {}});
    notes[at->second].replacements.push_back(rewrite);
  }
  FlushGroup folders;
  LinkRewriteResult done = rewrite_links_in(state, dir, notes, true, folders);
  if (done.failure) done.not_updated.push_back(*done.failure);
  // A record whose notes' folders cannot be flushed stays for the next opening.
  if (!flush_all(folders)) return std::string("Warning: a rename's link updates could not be made durable yet");
  if (!done.written.empty()) {
    change_graph_then_save(state, dir.root, [written = done.written](GraphIndex& graph, const fs::path& at) {
      return refresh_graph_paths(graph, at, written);
    });
  }
  close_journal_entry(change.entry);
  if (done.written.empty() && done.not_updated.empty()) return std::nullopt;
  std::string said = fmt::format("Warning: a rename's link updates, cut short, were finished in {}",
                                 done.written.size() == 1 ? done.written.front()
                                                          : fmt::format("{} notes", done.written.size()));
  if (!done.not_updated.empty()) said += fmt::format("; not in {}", fmt::join(done.not_updated, ", "));
  return said;
}

}  // namespace velna
