// The reverse of an accepted proposal, from what Velna recorded of its
// accepts.
#include "commands/proposal_revert.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/proposal_accept.hpp"
#include "encoding/utf8.hpp"
#include "platform/project_dir.hpp"
#include "proposals/change_resolutions.hpp"
#include "proposals/decision_records.hpp"
#include "proposals/proposal_queries.hpp"
#include "proposals/proposals_file.hpp"
#include "records/json/datetime.hpp"
#include "state/data_dirs.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "versions/content_store.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// What a path held at one moment of an accept: its kind, the hash of a
// file's bytes, and whether a step of that accept put it there.
struct HeldAtStep {
  OriginalKind kind = OriginalKind::Other;
  std::optional<std::string> hash;
  bool by_accept = false;
};

// One step of an accept with what its paths held just before it.
struct AcceptStep {
  const JournaledOperation* op;
  HeldAtStep before;       // the target, or a move's source
  HeldAtStep before_dest;  // a move's destination
};

class ReverseBuilder {
 public:
  ReverseBuilder(const ProjectDir& dir, RevertPlan& plan) : dir_(dir), plan_(plan) {}

  // The reverse of one accept, appended to the plan.
  void reverse(const IntentRecord& accept) {
    const std::vector<AcceptStep>& steps = steps_of(accept);
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) reverse_step(*it);
  }

 private:
  // The accept's steps, replayed from the originals it kept.
  const std::vector<AcceptStep>& steps_of(const IntentRecord& accept) {
    std::map<std::string, HeldAtStep> held;
    for (const auto& o : accept.originals) held[o.path] = HeldAtStep{o.kind, o.hash, false};
    auto at = [&](const std::string& path) -> HeldAtStep& { return held.try_emplace(path).first->second; };
    steps_of_.clear();
    for (const auto& op : accept.operations) {
      AcceptStep step{&op, at(op.path), {}};
      switch (op.operation) {
        case JournalOperation::Write: at(op.path) = HeldAtStep{OriginalKind::File, op.new_hash, true}; break;
        case JournalOperation::Delete: at(op.path) = HeldAtStep{OriginalKind::Absent, std::nullopt, true}; break;
        case JournalOperation::Move:
          if (!op.destination) continue;
          step.before_dest = at(*op.destination);
          at(*op.destination) = at(op.path);
          at(op.path) = HeldAtStep{OriginalKind::Absent, std::nullopt, true};
          break;
      }
      steps_of_.push_back(std::move(step));
    }
    return steps_of_;
  }

  void reverse_step(const AcceptStep& s) {
    const std::string& path = s.op->path;
    switch (s.op->operation) {
      case JournalOperation::Write:
        // A text an earlier step of the accept put there is undone by that step.
        if (s.before.by_accept) return;
        if (s.before.kind == OriginalKind::Absent) {
          add(FileOperation::Delete, path, std::nullopt);
          return;
        }
        write_back(path, s.before, FileOperation::Edit);
        return;
      case JournalOperation::Delete:
        if (s.before.by_accept || s.before.kind == OriginalKind::Absent) return;
        write_back(path, s.before, FileOperation::Create);
        return;
      case JournalOperation::Move: {
        FileChange back = change(FileOperation::Move, *s.op->destination, std::nullopt);
        back.new_path = path;
        plan_.changes.push_back(std::move(back));
        if (!s.before_dest.by_accept && s.before_dest.kind != OriginalKind::Absent) {
          write_back(*s.op->destination, s.before_dest, FileOperation::Create);
        }
        return;
      }
    }
  }

  // The bytes a path held, from the content store (checked against their
  // hash), written back by `op`; left out when they cannot be.
  void write_back(const std::string& path, const HeldAtStep& held, FileOperation op) {
    if (held.kind != OriginalKind::File || !held.hash) {
      plan_.left_out.push_back({path, "it was not a file Velna could keep"});
      return;
    }
    auto bytes = read_original(dir_.root, *held.hash);
    if (!bytes) {
      plan_.left_out.push_back({path, "the text it held before is no longer kept"});
      return;
    }
    if (!is_valid_utf8(*bytes)) {
      plan_.left_out.push_back({path, "the content it held before is not text"});
      return;
    }
    add(op, path, std::move(*bytes));
  }

  void add(FileOperation op, const std::string& path, std::optional<std::string> content) {
    plan_.changes.push_back(change(op, path, std::move(content)));
  }

  FileChange change(FileOperation op, const std::string& path, std::optional<std::string> new_content) {
    FileChange c;
    c.file_path = path;
    c.operation = op;
    c.description = fmt::format("Revert {}", path);
    c.new_content = std::move(new_content);
    if (op == FileOperation::Edit) {
      // What the revert replaces: the text there now.
      if (auto now = read_whole(dir_, path, Links::Inside); now && is_valid_utf8(*now)) c.old_content = std::move(*now);
    }
    return c;
  }

  const ProjectDir& dir_;
  RevertPlan& plan_;
  std::vector<AcceptStep> steps_of_;
};

bool reverts(const Proposal& p, const std::string& id) {
  for (const auto& [key, value] : p.unknown_members) {
    if (key == kRevertsMember && value.is_string() && value.get<std::string>() == id) return true;
  }
  return false;
}

// The changes of the proposal that read accepted but that no accept of
// Velna's own recorded: an earlier version accepted them (their decision was
// taken over at the upgrade) and kept nothing to undo them by, so they are
// left out rather than undone from what the proposals file says.
std::vector<LeftOutChange> accepted_before_records(const ProjectDir& dir, const Proposal& p) {
  std::set<std::size_t> recorded;
  if (auto record = load_decision_record(dir, p.id)) {
    for (const auto& d : record->decisions) {
      if (!d.accept) continue;
      for (const auto& c : d.changes) recorded.insert(c.index);
    }
  }
  std::vector<LeftOutChange> out;
  for (std::size_t i = 0; i < p.changes.size(); ++i) {
    const FileChange& c = p.changes[i];
    const bool accepted = is_accepted(c) || (!resolution_of(c) && p.status == ProposalStatus::Accepted);
    if (accepted && !recorded.contains(i)) out.push_back({c.file_path, kEarlierAcceptReason});
  }
  return out;
}

std::string earlier_accept_error(const std::vector<LeftOutChange>& left) {
  constexpr std::size_t kNamed = 10;
  std::string paths;
  for (std::size_t i = 0; i < left.size() && i < kNamed; ++i) paths += (i ? ", " : "") + left[i].path;
  if (left.size() > kNamed) paths += fmt::format(" and {} more", left.size() - kNamed);
  return fmt::format("{} (left out: {})", kRevertEarlierAccept, paths);
}

struct PlannedRevert {
  Proposal reverted;
  RevertPlan plan;
};

Result<PlannedRevert> planned_revert(AppState& state, const std::string& id) {
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");
  auto dir = open_project_dir(fs::path(*root));
  if (!dir) return dir.failure();
  // The proposals as Velna decided them: a status the file alone claims is
  // not believed.
  auto found = get_proposal(state, id);
  if (!found) return found.failure();
  if (!*found) return fail("Proposal not found");
  if (!((*found)->status == ProposalStatus::Accepted)) return fail(kRevertNotAccepted);
  PlannedRevert out{std::move(**found), {}};
  auto accepts = committed_accepts(*dir, id);
  ReverseBuilder builder(*dir, out.plan);
  for (auto it = accepts.rbegin(); it != accepts.rend(); ++it) builder.reverse(*it);
  const auto earlier = accepted_before_records(*dir, out.reverted);
  out.plan.left_out.insert(out.plan.left_out.end(), earlier.begin(), earlier.end());
  if (out.plan.changes.empty()) {
    if (!earlier.empty() && earlier.size() == out.plan.left_out.size()) return fail(earlier_accept_error(earlier));
    return fail(out.plan.left_out.empty() ? kRevertNothing : kRevertNothingKept);
  }
  return out;
}

}  // namespace

Result<RevertPlan> plan_revert(AppState& state, const std::string& id) {
  auto planned = planned_revert(state, id);
  if (!planned) return planned.failure();
  return std::move(planned->plan);
}

Result<std::string> preview_revert_text(AppState& state, const std::string& id) {
  auto plan = plan_revert(state, id);
  if (!plan) return plan.failure();
  using PreviewJson = nlohmann::ordered_json;
  PreviewJson write = PreviewJson::array(), move = PreviewJson::array(), remove = PreviewJson::array(), left = PreviewJson::array();
  for (const auto& c : plan->changes) {
    switch (c.operation) {
      case FileOperation::Edit:
      case FileOperation::Create: write.push_back(c.file_path); break;
      case FileOperation::Delete: remove.push_back(c.file_path); break;
      case FileOperation::Move: move.push_back(PreviewJson{{"from", c.file_path}, {"to", c.new_path.value_or("")}}); break;
    }
  }
  for (const auto& l : plan->left_out) left.push_back(PreviewJson{{"path", l.path}, {"reason", l.reason}});
  const PreviewJson out{{"write", std::move(write)}, {"move", std::move(move)}, {"delete", std::move(remove)},
                 {"left_out", std::move(left)}};
  return out.dump(-1, ' ', false, PreviewJson::error_handler_t::replace);
}

Result<Proposal> revert_proposal(AppState& state, const std::string& id) {
  auto planned = planned_revert(state, id);
  if (!planned) return planned.failure();
  auto dir = open_current_project(state);
  if (!dir) return fail("No root path set");

  Proposal revert;
  revert.id = short_uuid_id(8);
  revert.description = fmt::format("Revert: {}", planned->reverted.description);
  revert.timestamp = utc_now();
  revert.status = ProposalStatus::Pending;
  revert.source = ProposalSource{ProposalSourceType::User, kRevertSourceIdentifier, {}};
  revert.changes = std::move(planned->plan.changes);
  json::keep_unknown_member(revert.unknown_members, kRevertsMember, json::Value(id));

  // Velna's note that it made this proposal, durable before its accept
  // begins: the recovery then knows it enters the file only with the accept.
  if (auto made = record_made_proposal(*dir, revert.id, id, true); !made) return made.failure();
  // Checked under the proposals lock with the accept, so that two reverts of
  // one proposal never both go in.
  EnteringProposal entering{revert, [&id](const ProposalsState& set) -> Status {
                              const auto it = set.proposals.find(id);
                              if (it == set.proposals.end() || !(it->second.status == ProposalStatus::Accepted)) {
                                return fail(kRevertNotAccepted);
                              }
                              for (const auto& [key, p] : set.proposals) {
                                if (!reverts(p, id)) continue;
                                if (p.status == ProposalStatus::Accepted) return fail(kRevertAlready);
                                if (p.status == ProposalStatus::Pending) return fail(kRevertWaiting);
                              }
                              return {};
                            }};
  if (auto accepted = accept_entering_proposal(state, entering); !accepted) {
    remove_decision_record(*dir, revert.id);  // never entered the file
    const std::string& why = accepted.error();
    if (why == kRevertAlready || why == kRevertWaiting || why == kRevertNotAccepted) return fail(why);
    return fail(fmt::format("The revert could not be applied: {}", why));
  }
  revert.status = ProposalStatus::Accepted;
  nlohmann::json left = nlohmann::json::array();
  for (const auto& l : planned->plan.left_out) left.push_back(nlohmann::json{{"path", l.path}, {"reason", l.reason}});
  if (!left.empty()) {
    for (const auto& l : planned->plan.left_out) {
      print_line(fmt::format("Revert of proposal {}: {} is left out: {}", id, l.path, l.reason));
    }
  }
  json::keep_unknown_member(revert.unknown_members, kLeftOutMember, std::move(left));
  return revert;
}

}  // namespace velna
