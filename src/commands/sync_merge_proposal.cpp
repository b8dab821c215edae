// Making the review of a sync client's conflict copy.
#include "commands/sync_merge_proposal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "encoding/utf8.hpp"
#include "file_types/file_kind.hpp"
#include "platform/project_dir.hpp"
#include "proposals/proposal_queries.hpp"
#include "proposals/proposals_file.hpp"
#include "records/json/datetime.hpp"
#include "state/documents.hpp"
#include "support/ids.hpp"
#include "sync/conflict_history.hpp"
#include "sync/conflict_merge.hpp"
#include "sync/conflict_scan.hpp"
#include "versions/content_hash.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

// The result points into `p` and is good only while that proposal lives and its members stay
// unchanged. A member of the right name that is not an object counts as absent.
const json::Value* sync_member(const Proposal& p) {
  for (const auto& [key, value] : p.unknown_members) {
    if (key == kSyncConflictMember && value.is_object()) return &value;
  }
  return nullptr;
}

bool merges_copy(const Proposal& p, const std::string& copy) {
  const auto* m = sync_member(p);
  // The order of the tests matters: the member must exist and be a string before its text is
  // taken, since get throws on another type.
  return m && p.source.type == ProposalSourceType::Collaborator && p.source.identifier == kSyncSourceIdentifier &&
         m->contains("copy") && (*m)["copy"].is_string() && (*m)["copy"].get<std::string>() == copy;
}

// Whether the proposal was made of these two texts.
bool made_of(const Proposal& p, const std::string& note_text, const std::string& copy_text) {
  bool note_seen = false, copy_seen = false;
  for (const auto& c : p.changes) {
    if (c.operation == FileOperation::Edit) note_seen = c.old_content == note_text;
    if (c.operation == FileOperation::Delete) copy_seen = c.old_content == copy_text;
  }
  // A proposal gets an Edit only when the merge changed the note. One without it holds no note
  // text to compare, so the copy's text alone decides.
  const bool edit_expected = std::any_of(p.changes.begin(), p.changes.end(),
                                         [](const FileChange& c) { return c.operation == FileOperation::Edit; });
  return copy_seen && (note_seen || !edit_expected);
}

Result<std::string> read_conflict_text(const ProjectDir& dir, const std::string& path) {
  // The kind is judged by the path before anything is read; the bytes are then checked as UTF-8,
  // because a text extension does not prove text. Both refusals give the same message.
  const auto kind = file_kind_for_path(path);
  if (kind != FileKind::Markdown && kind != FileKind::Text) return fail(fmt::format(kConflictNotText, path));
  auto bytes = read_document(dir, path);
  if (!bytes) return bytes.failure();
  if (!is_valid_utf8(*bytes)) return fail(fmt::format(kConflictNotText, path));
  return std::move(*bytes);
}

// The client as a person knows it ("Syncthing"); numbered copies have no name.
std::string client_display_name(const std::string& client) {
  // A client id not in this table is shown as it stands.
  static const std::pair<const char*, const char*> kNames[] = {
      {"syncthing", "Syncthing"}, {"dropbox", "Dropbox"},   {"nextcloud", "Nextcloud"},
      {"owncloud", "ownCloud"},   {"onedrive", "OneDrive"}, {"numbered", "the sync client"}};
  for (const auto& [id, name] : kNames) {
    if (client == id) return name;
  }
  return client;
}

std::string conflict_file_name(const std::string& path) { return fs::path(path).filename().string(); }

// The copy's text in the note's history (and the note's own text above it,
// so the newest kept text is still the one on disk), unless it is there.
void keep_copy_in_history(const fs::path& root, const SyncConflict& c, const std::string& note_text,
                          const std::string& copy_text, const std::vector<std::string>& kept) {
  const std::string copy_hash = compute_content_hash(copy_text);
  // Texts are compared by content hash. A match ends the function before either version is
  // recorded, the note's included.
  for (const auto& text : kept) {
    if (compute_content_hash(text) == copy_hash) return;
  }
  const std::string from = c.device ? fmt::format(" from {}", *c.device) : std::string();
  NewVersion copy_version;
  copy_version.file_path = c.note;
  copy_version.text = copy_text;
  copy_version.trigger = VersionTrigger::ExternalChange;
  copy_version.description = fmt::format("Text of the conflict copy {}{}", conflict_file_name(c.copy), from);
  // Takes over the path and the trigger; text, description and id are then set for the note.
  NewVersion note_version = copy_version;
  note_version.text = note_text;
  note_version.description = "Text beside the conflict copy";
  // The note's path is given twice because both versions belong to it: the first id goes to the
  // copy's text, the second to the note's, in the order they are recorded below.
  const auto ids = choose_version_ids(root, {c.note, c.note});
  copy_version.version_id = ids[0];
  note_version.version_id = ids[1];
  // A failure is only printed, and the review is still made.
  if (auto st = record_versions(root, {copy_version, note_version}, local_user_source()); !st) {
    fmt::print(stderr, "Could not keep the conflict copy's text in the history of {}: {}\n", c.note, st.error());
  }
}

// Builds the member that marks a proposal as a merge of this copy. merges_copy reads "copy" back
// from it, so changing that key would stop stored proposals from being recognised. Device and time
// are left out when unknown, and "base" says whether the merge had a common earlier text.
json::Value describe_conflict(const SyncConflict& c, bool three_way, const std::vector<MergeClash>& clashes) {
  json::Value m = json::Value::object();
  m["note"] = c.note;
  m["copy"] = c.copy;
  m["client"] = c.client;
  if (c.device) m["device"] = *c.device;
  if (c.time) m["time"] = *c.time;
  m["base"] = three_way ? "history" : "none";
  json::Value list = json::Value::array();
  for (const auto& clash : clashes) list.push_back(json::Value{{"note", clash.ours}, {"copy", clash.theirs}});
  m["clashes"] = std::move(list);
  return m;
}

}  // namespace

// The source alone is not enough: the proposal must also carry the conflict member as an object.
bool is_sync_merge_proposal(const Proposal& p) {
  return p.source.type == ProposalSourceType::Collaborator && p.source.identifier == kSyncSourceIdentifier &&
         sync_member(p) != nullptr;
}

// Leaves out conflicts whose merge the user has rejected, but only while the copy still holds the
// text that merge was made of. For example, a copy rejected with text "A" stays hidden while it
// reads "A" and is listed again once it reads "B". The order of `found` is kept.
Result<std::vector<SyncConflict>> undecided_sync_conflicts(AppState& state, std::vector<SyncConflict> found) {
  if (found.empty()) return found;
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");
  auto all = get_all_proposals(state);
  if (!all) return all.failure();
  std::map<std::string, std::vector<std::string>> rejected;  // copy to the texts its rejected merges were made of
  for (const auto& p : *all) {
    if (!(p.status == ProposalStatus::Rejected) || !is_sync_merge_proposal(p)) continue;
    for (const auto& c : p.changes) {
      // The Delete change carries the copy's path and its text at the time, which is just what the
      // comparison below needs.
      if (c.operation == FileOperation::Delete && c.old_content) rejected[c.file_path].push_back(*c.old_content);
    }
  }
  if (rejected.empty()) return found;
  auto dir = open_project_dir(*root);
  // If the folder cannot be opened, all conflicts are listed, so none is hidden for want of a
  // check.
  if (!dir) return found;
  std::vector<SyncConflict> open;
  for (auto& c : found) {
    const auto it = rejected.find(c.copy);
    bool decided = false;
    if (it != rejected.end()) {
      const auto text = read_document(*dir, c.copy);
      // A copy that cannot be read counts as undecided and stays in the list.
      decided = text && std::find(it->second.begin(), it->second.end(), *text) != it->second.end();
    }
    if (!decided) open.push_back(std::move(c));
  }
  return open;
}

// Opening the same conflict twice gives the same pending proposal as long as both texts are
// unchanged; otherwise a new merge is made and stored. Neither the note nor the copy is written
// here: the edit and the delete are only proposed.
Result<Proposal> open_sync_conflict(AppState& state, const std::string& copy) {
  const auto root_text = root_path_copy(state);
  if (!root_text) return fail("No root path set");
  const fs::path root(*root_text);
  // The path comes from the caller and ends up in a Delete change, so it must first be recognised
  // as a conflict copy.
  const auto conflict = find_sync_conflict(root, copy);
  if (!conflict) return fail(fmt::format(kNotAConflictCopy, copy));
  auto dir = open_project_dir(root);
  if (!dir) return dir.failure();
  auto note_text = read_conflict_text(*dir, conflict->note);
  if (!note_text) return note_text.failure();
  auto copy_text = read_conflict_text(*dir, conflict->copy);
  if (!copy_text) return copy_text.failure();

  auto all = get_all_proposals(state);
  if (!all) return all.failure();
  for (const auto& p : *all) {
    if (p.status == ProposalStatus::Pending && merges_copy(p, copy) && made_of(p, *note_text, *copy_text)) return p;
  }

  // Gathered before keep_copy_in_history adds to the note's history. Otherwise the two texts being
  // merged would themselves be among the candidates for their common base.
  auto kept = recent_kept_texts(root, conflict->note);
  const auto copy_kept = recent_kept_texts(root, conflict->copy);
  kept.insert(kept.end(), copy_kept.begin(), copy_kept.end());
  const auto base = last_common_text(kept, *note_text, *copy_text);
  auto merged = merge_conflict_texts(base, *note_text, *copy_text);
  if (!merged) return merged.failure();
  // Comes after the merge, so a merge that fails adds nothing to the history.
  keep_copy_in_history(root, *conflict, *note_text, *copy_text, kept);

  Proposal p;
  p.id = short_uuid_id(8);
  const std::string from = conflict->device ? fmt::format(" from {}", *conflict->device) : std::string();
  p.description = fmt::format("Merge the text {} kept{} into {}", client_display_name(conflict->client), from,
                              conflict->note);
  p.timestamp = utc_now();
  p.status = ProposalStatus::Pending;
  p.source = ProposalSource{ProposalSourceType::Collaborator, kSyncSourceIdentifier, {}};
  // When the merge comes out equal to the note there is nothing to edit, and the proposal only
  // removes the copy.
  if (merged->text != *note_text) {
    FileChange edit;
    edit.file_path = conflict->note;
    edit.operation = FileOperation::Edit;
    edit.description = merged->clashes.empty()
                           ? std::string("Both machines' changes, merged")
                           : fmt::format("Both machines' changes; {} block(s) changed on both keep both texts",
                                         merged->clashes.size());
    edit.new_content = merged->text;
    edit.old_content = *note_text;
    p.changes.push_back(std::move(edit));
  }
  FileChange remove;
  remove.file_path = conflict->copy;
  remove.operation = FileOperation::Delete;
  remove.description = "Move the conflict copy to the Trash (its text stays in the note's history)";
  // Later calls rely on this text: made_of uses it to find a pending merge again, and
  // undecided_sync_conflicts to tell whether a rejected one still applies.
  remove.old_content = *copy_text;
  p.changes.push_back(std::move(remove));
  json::keep_unknown_member(p.unknown_members, kSyncConflictMember,
                            describe_conflict(*conflict, merged->three_way, merged->clashes));

  // Withdrawing the old merges and adding the new one happen in a single update, and in that
  // order: the loop would otherwise withdraw the new proposal too, as it is pending and names the
  // same copy.
  auto saved = update_proposals(state, [&](ProposalsState& set) -> Result<ProposalsChange> {
    // An older merge of this copy was made of texts that changed since.
    for (auto& [key, other] : set.proposals) {
      // Only pending ones change. Rejected merges must keep their status, since
      // undecided_sync_conflicts looks for it.
      if (other.status == ProposalStatus::Pending && merges_copy(other, copy)) other.status = ProposalStatus::Withdrawn;
    }
    // Stores a clone because `p` itself is returned to the caller below.
    set.proposals.insert_or_assign(p.id, clone_proposal(p));
    return ProposalsChange::Save;
  });
  if (!saved) return saved.failure();
  return p;
}

}  // namespace velna
