// The reverse of an accepted proposal, from the texts its accept kept.
#include "commands/proposal_revert.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "commands/proposal_accept.hpp"
#include "proposals/change_resolutions.hpp"
#include "proposals/proposal_queries.hpp"
#include "proposals/proposals_file.hpp"
#include "records/json/datetime.hpp"
#include "support/ids.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"
#include "versions/version_restore.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The versions one accept recorded for one path, oldest first.
using KeptVersions = std::vector<FileVersion>;

class ReverseBuilder {
 public:
  ReverseBuilder(const fs::path& root, const Proposal& accepted) : root_(root), accepted_(accepted) {}

  Result<std::vector<FileChange>> build() {
    std::vector<FileChange> out;
    std::set<std::string> edited;
    for (auto it = accepted_.changes.rbegin(); it != accepted_.changes.rend(); ++it) {
      const FileChange& c = *it;
      // A change decided on its own counts only when it was accepted (by
      // any of the accepts that applied the proposal in steps).
      if (is_resolved(c) && !is_accepted(c)) continue;
      switch (c.operation) {
        case FileOperation::Edit: {
          if (!edited.insert(c.file_path).second) break;  // written back once, to its first text
          auto kept = versions_of(c.file_path);
          if (!kept) return kept.failure();
          const FileVersion* first = first_with_before(*kept);
          if (!first) {
            // No text replaced: the edit made the file.
            out.push_back(change(FileOperation::Delete, c.file_path, std::nullopt, std::nullopt));
            break;
          }
          auto before = read_version_before_content(root_, c.file_path, first->version_id);
          if (!before) return before.failure();
          if (!*before) return fail(kRevertNothingKept);
          out.push_back(change(FileOperation::Edit, c.file_path, std::move(**before), c.new_content));
          break;
        }
        case FileOperation::Create: {
          auto replaced = replaced_text(c.file_path);
          if (!replaced) return replaced.failure();
          if (*replaced) {
            out.push_back(change(FileOperation::Edit, c.file_path, std::move(**replaced), c.new_content));
          } else {
            out.push_back(change(FileOperation::Delete, c.file_path, std::nullopt, c.new_content));
          }
          break;
        }
        case FileOperation::Delete: {
          auto kept = versions_of(c.file_path);
          if (!kept) return kept.failure();
          const FileVersion* gone = first_with_before(*kept);
          if (!gone) return fail(kRevertNothingKept);
          auto before = read_version_before_content(root_, c.file_path, gone->version_id);
          if (!before) return before.failure();
          if (!*before) return fail(kRevertNothingKept);
          out.push_back(change(FileOperation::Create, c.file_path, std::move(**before), std::nullopt));
          break;
        }
        case FileOperation::Move: {
          if (!c.new_path) break;
          FileChange back = change(FileOperation::Move, *c.new_path, std::nullopt, std::nullopt);
          back.new_path = c.file_path;
          out.push_back(std::move(back));
          auto replaced = replaced_text(*c.new_path);
          if (!replaced) return replaced.failure();
          if (*replaced) out.push_back(change(FileOperation::Create, *c.new_path, std::move(**replaced), std::nullopt));
          break;
        }
      }
    }
    return out;
  }

 private:
  Result<KeptVersions> versions_of(const std::string& path) {
    auto index = load_version_index(root_, path);
    if (!index) return index.failure();
    KeptVersions kept;
    for (auto& v : index->versions) {
      if (v.proposal_id == accepted_.id) kept.push_back(std::move(v));
    }
    std::reverse(kept.begin(), kept.end());  // the index is newest first
    return kept;
  }

  static const FileVersion* first_with_before(const KeptVersions& kept) {
    for (const auto& v : kept) {
      if (v.before_content_hash) return &v;
    }
    return nullptr;
  }

  // The text a create or a move's target replaced, which the accept keeps
  // as a version of its own (one without a before-text) whatever the
  // settings; none when nothing was there.
  Result<std::optional<std::string>> replaced_text(const std::string& path) {
    auto kept = versions_of(path);
    if (!kept) return kept.failure();
    for (const auto& v : *kept) {
      if (v.before_content_hash || v.trigger != VersionTrigger::ExternalChange) continue;
      auto text = read_version_content(root_, path, v.version_id);
      if (!text) return text.failure();
      return std::optional<std::string>(std::move(*text));
    }
    return std::optional<std::string>();
  }

  FileChange change(FileOperation op, const std::string& path, std::optional<std::string> new_content,
                    std::optional<std::string> old_content) {
    FileChange c;
    c.file_path = path;
    c.operation = op;
    c.description = fmt::format("Revert {}", path);
    c.new_content = std::move(new_content);
    c.old_content = std::move(old_content);
    return c;
  }

  const fs::path& root_;
  const Proposal& accepted_;
};

bool reverts(const Proposal& p, const std::string& id) {
  for (const auto& [key, value] : p.unknown_members) {
    if (key == kRevertsMember && value.is_string() && value.get<std::string>() == id) return true;
  }
  return false;
}

}  // namespace

Result<Proposal> revert_proposal(AppState& state, const std::string& id) {
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");
  auto all = get_all_proposals(state);
  if (!all) return all.failure();
  const auto at = std::find_if(all->begin(), all->end(), [&](const Proposal& p) { return p.id == id; });
  if (at == all->end()) return fail("Proposal not found");
  if (!(at->status == ProposalStatus::Accepted)) return fail(kRevertNotAccepted);

  auto changes = ReverseBuilder(fs::path(*root), *at).build();
  if (!changes) return changes.failure();

  Proposal revert;
  revert.id = short_uuid_id(8);
  revert.description = fmt::format("Revert: {}", at->description);
  revert.timestamp = utc_now();
  revert.status = ProposalStatus::Pending;
  revert.source = ProposalSource{ProposalSourceType::User, kRevertSourceIdentifier, {}};
  revert.changes = std::move(*changes);
  json::keep_unknown_member(revert.unknown_members, kRevertsMember, json::Value(id));
  if (revert.changes.empty()) return fail("Nothing to revert: the proposal changed no file");

  // Checked under the proposals lock with the save, so that two reverts of
  // one proposal never both go in.
  auto saved = update_proposals(state, [&](ProposalsState& set) -> Result<ProposalsChange> {
    for (const auto& [key, p] : set.proposals) {
      if (!reverts(p, id)) continue;
      if (p.status == ProposalStatus::Accepted) return fail(kRevertAlready);
      if (p.status == ProposalStatus::Pending) return fail(kRevertWaiting);
    }
    set.proposals.insert_or_assign(revert.id, clone_proposal(revert));
    return ProposalsChange::Save;
  });
  if (!saved) return saved.failure();
  if (auto accepted = accept_proposal(state, revert.id); !accepted) {
    return fail(fmt::format("The revert could not be applied: {}", accepted.error()));
  }
  revert.status = ProposalStatus::Accepted;
  return revert;
}

}  // namespace velna
