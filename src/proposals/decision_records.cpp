// Velna's own record of its decisions on proposals, and the proposals file
// read in its light.
#include "proposals/decision_records.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/error_text.hpp"
#include "proposals/change_resolutions.hpp"
#include "proposals/decision_adoption.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "support/log.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"

namespace velna {
namespace {

using DecisionJson = nlohmann::json;

// A proposal's record is small (a few decisions); an accept of many
// changes names each path, bounded as the journal's records are.
constexpr std::uint64_t kMaxDecisionBytes = kMaxRecordBytes;
// The same limit holds for reading and for adding: record_decision refuses once 10,000 are held,
// so a record grown through it to exactly 10,000 still passes the check in decision_record_from,
// which refuses 10,001.
constexpr size_t kMaxDecisions = 10'000;
constexpr const char* kRecordFailed = "Failed to record the decision: {}";

// The id is hashed because it comes from the shared proposals file and may hold slashes or any
// length; the hex digest makes a flat file name. The id cannot be got back from that name, so the
// record also carries it in "proposal".
std::string decision_record_path(const std::string& id) {
  return fmt::format("{}/{}.json", kDecisionsDirPath, sha256_hex(id));
}

// Optional parts are written only when present, and the reader takes a missing member as none. The
// intent record keeps its own serializer: its text is parsed again so that it nests here as an
// object, and decision_from_json dumps that object back to text to read it.
DecisionJson decision_record_json(const DecisionRecord& r) {
  DecisionJson out = DecisionJson::object();
  out["proposal"] = r.proposal;
  // Tested for presence, not for text: "" still writes "made", which keeps a proposal Velna made
  // that reverts nothing apart from one that came in through the file.
  if (r.made) out["made"] = DecisionJson{{"reverts", *r.made}, {"enters_with_accept", r.enters_with_accept}};
  DecisionJson list = DecisionJson::array();
  for (const auto& d : r.decisions) {
    DecisionJson changes = DecisionJson::array();
    for (const auto& c : d.changes) changes.push_back(DecisionJson{{"index", c.index}, {"fingerprint", c.fingerprint}});
    DecisionJson one{{"resolution", d.resolution}, {"whole", d.whole}, {"changes", std::move(changes)}};
    if (d.accept) one["accept"] = DecisionJson::parse(serialize_intent_record(*d.accept));
    list.push_back(std::move(one));
  }
  out["decisions"] = std::move(list);
  return out;
}

// One malformed part refuses the decision, and decision_record_from then refuses the entire
// record, so a partly read decision never confirms anything. Only "whole" is lenient: missing or
// not a boolean, it reads false, and the decision then speaks for single changes and not for the
// status as a whole.
std::optional<Decision> decision_from_json(const DecisionJson& v, const std::string& id) {
  if (!v.is_object()) return std::nullopt;
  Decision d;
  const auto res = v.find("resolution");
  if (res == v.end() || !res->is_string()) return std::nullopt;
  d.resolution = res->get<std::string>();
  if (d.resolution != kResolutionAccepted && d.resolution != kResolutionRejected) return std::nullopt;
  const auto whole = v.find("whole");
  d.whole = whole != v.end() && whole->is_boolean() && whole->get<bool>();
  const auto changes = v.find("changes");
  if (changes == v.end() || !changes->is_array() || changes->size() > kMaxRecordEntries) return std::nullopt;
  for (const auto& c : *changes) {
    if (!c.is_object()) return std::nullopt;
    const auto index = c.find("index");
    const auto print = c.find("fingerprint");
    // A negative or fractional index is refused here, before the conversion to size_t could wrap
    // it into some other position.
    if (index == c.end() || !index->is_number_unsigned() || print == c.end() || !print->is_string()) {
      return std::nullopt;
    }
    d.changes.push_back(DecidedChange{index->get<std::size_t>(), print->get<std::string>()});
  }
  if (const auto accept = v.find("accept"); accept != v.end()) {
    auto record = deserialize_intent_record(accept->dump());
    // The nested intent record must be an accept of this same proposal, since committed_accepts
    // later hands it out as one that a revert can be built from.
    if (!record || record->kind != ChangeKind::Accept || record->proposal_id != id) return std::nullopt;
    d.accept = std::move(*record);
  }
  // An accept without what it committed is refused, so an accepted decision that was read back can
  // be relied on to have its intent record. A reject needs none.
  if (d.resolution == kResolutionAccepted && !d.accept) return std::nullopt;
  return d;
}

std::optional<DecisionRecord> decision_record_from(std::string_view text, const std::string& id) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // object, so the next test covers broken text and wrong shapes alike.
  const DecisionJson parsed = DecisionJson::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto proposal = parsed.find("proposal");
  if (proposal == parsed.end() || !proposal->is_string() || proposal->get<std::string>() != id) return std::nullopt;
  DecisionRecord r;
  r.proposal = id;
  if (const auto made = parsed.find("made"); made != parsed.end()) {
    if (!made->is_object()) return std::nullopt;
    const auto reverts = made->find("reverts");
    if (reverts == made->end() || !reverts->is_string()) return std::nullopt;
    r.made = reverts->get<std::string>();
    const auto enters = made->find("enters_with_accept");
    r.enters_with_accept = enters != made->end() && enters->is_boolean() && enters->get<bool>();
  }
  const auto list = parsed.find("decisions");
  if (list == parsed.end() || !list->is_array() || list->size() > kMaxDecisions) return std::nullopt;
  for (const auto& v : *list) {
    auto d = decision_from_json(v, id);
    if (!d) return std::nullopt;
    r.decisions.push_back(std::move(*d));
  }
  return r;
}

Status save_decision_record(const ProjectDir& dir, const DecisionRecord& r) {
  if (auto made = ensure_project_data_dir(dir); !made) return fail(fmt::format(kRecordFailed, made.error()));
  if (auto folder = make_folders(dir, kDecisionsDirPath, Links::None); !folder) {
    return fail(fmt::format(kRecordFailed, folder.error()));
  }
  if (auto st = write_atomic(dir, decision_record_path(r.proposal), decision_record_json(r).dump()); !st) {
    return fail(fmt::format(kRecordFailed, st.error()));
  }
  return {};
}

// None covers a missing record and one that does not read, so in both cases the caller starts from
// an empty record and its save replaces whatever file was there.
DecisionRecord decision_record_or_new(const ProjectDir& dir, const std::string& id) {
  auto r = load_decision_record(dir, id);
  if (r) return std::move(*r);
  DecisionRecord fresh;
  fresh.proposal = id;
  return fresh;
}

// Each warning once per process: the file is read again by every query.
void warn_decision_once(std::vector<std::string>& out, std::string text) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mutex);
    // The size is tested first, so the set stops growing at 10,000 texts and later new warnings
    // are no longer printed. They are still added to the caller's list below, as repeated ones
    // are.
    if (said.size() < 10'000 && said.insert(text).second) print_line(text);
  }
  out.push_back(std::move(text));
}

// A null member counts as no claim. A value that is not a string is answered as its JSON text, so
// a resolution of 3 becomes "3": it matches no recorded decision, and confirm_one drops it and can
// name it in the warning.
std::optional<std::string> resolution_member(const FileChange& c) {
  for (const auto& [key, value] : c.unknown_members) {
    if (key == kResolutionMember && !value.is_null()) return value.is_string() ? value.get<std::string>() : value.dump();
  }
  return std::nullopt;
}

// Removes all entries of that name, not just the first, so a member given twice cannot leave a
// second claim behind.
void drop_unknown_member(json::UnknownMembers& members, const char* key) {
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
}

// Position and content must both match. If change 2 was decided and the file now holds other text
// there, its fingerprint differs; if a change was inserted before it, it sits at 3. Neither is
// confirmed.
bool confirms_change(const Decision& d, const Proposal& p, std::size_t i) {
  return std::any_of(d.changes.begin(), d.changes.end(), [&](const DecidedChange& c) {
    return c.index == i && i < p.changes.size() && c.fingerprint == change_fingerprint(p.changes[i]);
  });
}

// A decision of every change at once, each still as it was decided.
bool confirms_whole(const Decision& d, const Proposal& p) {
  // Equal counts matter as much as equal prints: a decision of three changes does not confirm a
  // proposal that has since gained a fourth, though the first three still match.
  if (!d.whole || d.changes.size() != p.changes.size()) return false;
  for (std::size_t i = 0; i < p.changes.size(); ++i) {
    if (!confirms_change(d, p, i)) return false;
  }
  return true;
}

// A filter that spares proposals without any claim the reading of their record and the hashing of
// their changes. It has to cover each kind of claim confirm_one checks: a new check there needs
// its test here as well, or it is not reached for proposals that carry only that claim.
bool claims_decision(const Proposal& p) {
  if (p.status == ProposalStatus::Accepted || p.status == ProposalStatus::Rejected) return true;
  if (p.source.type == ProposalSourceType::User) return true;
  if (std::any_of(p.unknown_members.begin(), p.unknown_members.end(),
                  [](const auto& m) { return m.first == "reverts"; })) {
    return true;
  }
  return std::any_of(p.changes.begin(), p.changes.end(),
                     [](const FileChange& c) { return resolution_member(c).has_value(); });
}

// The decision an earlier version made, as the adoption record names it.
bool adopted_change(const AdoptedProposal* adopted, const Proposal& p, std::size_t i, const std::string& claimed) {
  if (!adopted) return false;
  return std::any_of(adopted->changes.begin(), adopted->changes.end(), [&](const AdoptedChange& c) {
    // The hash comes last, so a change's full text is hashed only when position and resolution
    // already agree.
    return c.index == i && c.resolution == claimed && c.fingerprint == change_fingerprint(p.changes[i]);
  });
}

bool adopted_status(const AdoptedProposal* adopted, const Proposal& p, std::string_view status) {
  if (!adopted || adopted->status != status || adopted->fingerprints.size() != p.changes.size()) return false;
  for (std::size_t i = 0; i < p.changes.size(); ++i) {
    if (adopted->fingerprints[i] != change_fingerprint(p.changes[i])) return false;
  }
  return true;
}

// The order matters: unconfirmed resolutions are dropped from the changes first, because the
// status check that follows counts those still standing. Run the other way round, a status could
// rest on resolutions about to be removed.
void confirm_one(const std::optional<DecisionRecord>& record, const AdoptedProposal* adopted, Proposal& p,
                 std::vector<std::string>& warnings) {
  static const std::vector<Decision> none;
  const auto& decisions = record ? record->decisions : none;
  for (std::size_t i = 0; i < p.changes.size(); ++i) {
    FileChange& c = p.changes[i];
    const auto claimed = resolution_member(c);
    if (!claimed) continue;
    const bool known = std::any_of(decisions.begin(), decisions.end(), [&](const Decision& d) {
      // A whole decision does not confirm a change's own resolution member; it speaks for the
      // proposal's status, which is checked further down.
      return !d.whole && d.resolution == *claimed && confirms_change(d, p, i);
    });
    if (known || adopted_change(adopted, p, i, *claimed)) continue;
    drop_unknown_member(c.unknown_members, kResolutionMember);
    warn_decision_once(warnings, fmt::format("Warning: change {} ({}) of proposal {} says {} but Velna never decided it; "
                                    "it is shown undecided",
                                    i, c.file_path, p.id, *claimed));
  }
  if (p.status == ProposalStatus::Accepted || p.status == ProposalStatus::Rejected) {
    const std::string_view status = p.status == ProposalStatus::Accepted ? kResolutionAccepted : kResolutionRejected;
    const bool whole = std::any_of(decisions.begin(), decisions.end(), [&](const Decision& d) {
      return d.resolution == status && confirms_whole(d, p);
    });
    const auto undecided = unresolved_changes(p);
    const bool any_accepted = std::any_of(p.changes.begin(), p.changes.end(),
                                          [](const FileChange& c) { return is_accepted(c); });
    // A status also stands when it follows from the changes: none is left undecided, and
    // "accepted" needs at least one accepted change, "rejected" needs none. With one accepted and
    // two rejected, "accepted" holds and "rejected" goes back to pending. The test for empty is
    // needed because a proposal without changes has no accepted one and would otherwise pass as
    // rejected with no decision behind it.
    const bool by_change = !p.changes.empty() && undecided.empty() && any_accepted == (status == kResolutionAccepted);
    if (!whole && !by_change && !adopted_status(adopted, p, status)) {
      p.status = ProposalStatus::Pending;
      warn_decision_once(warnings, fmt::format("Warning: proposal {} says {} but Velna never decided it; it is shown pending",
                                      p.id, status));
    }
  }
  const bool made = record && record->made;
  const auto reverts = std::find_if(p.unknown_members.begin(), p.unknown_members.end(),
                                    [](const auto& m) { return m.first == "reverts"; });
  // The claim stands only when it is a string equal to the id Velna recorded. An empty recorded id
  // means the proposal reverts nothing, so any "reverts" member on it is dropped, even an empty
  // one.
  if (reverts != p.unknown_members.end() &&
      !(made && !record->made->empty() && reverts->second.is_string() &&
        reverts->second.get<std::string>() == *record->made)) {
    drop_unknown_member(p.unknown_members, "reverts");
    warn_decision_once(warnings, fmt::format("Warning: proposal {} says it reverts another, but Velna did not make it", p.id));
  }
  if (p.source.type == ProposalSourceType::User && !made) {
    p.source.type = ProposalSourceType::Ai;
    warn_decision_once(warnings,
              fmt::format("Warning: proposal {} says the user made it, but Velna did not; it is shown as the assistant's",
                          p.id));
  }
}

}  // namespace

std::string change_fingerprint(const FileChange& change) {
  // A JSON array keeps the parts apart by its quoting, and null keeps "no new text" distinct from
  // empty text. The operation goes in as its enum number, so renumbering that enum, or reordering
  // these parts, changes the prints and stored decisions stop confirming. The resolution is left
  // out, so deciding a change does not alter its print.
  const DecisionJson parts = DecisionJson::array({change.file_path, static_cast<int>(change.operation),
                                  change.new_path ? DecisionJson(*change.new_path) : DecisionJson(nullptr),
                                  change.new_content ? DecisionJson(*change.new_content) : DecisionJson(nullptr)});
  // Bytes that are not valid UTF-8 are replaced, since the default handler would throw on them.
  return sha256_hex(parts.dump(-1, ' ', false, DecisionJson::error_handler_t::replace));
}

// Each position must be a valid index into the proposal's changes; none is checked here.
std::vector<DecidedChange> decided_changes(const Proposal& proposal, const std::vector<std::size_t>& positions) {
  std::vector<DecidedChange> out;
  out.reserve(positions.size());
  for (const std::size_t i : positions) out.push_back(DecidedChange{i, change_fingerprint(proposal.changes[i])});
  return out;
}

std::optional<DecisionRecord> load_decision_record(const ProjectDir& dir, const std::string& id) {
  const std::string rel = decision_record_path(id);
  auto st = stat_entry(dir, rel, Links::None, false);
  if (!st) return std::nullopt;
  // The size is judged before the file is read, so an oversized record is never loaded into
  // memory.
  if (static_cast<std::uint64_t>(st->st_size) > kMaxDecisionBytes) {
    print_line(fmt::format("Warning: the decision record of proposal {} is too large to read", id));
    return std::nullopt;
  }
  auto text = read_whole(dir, rel, Links::None);
  if (!text) return std::nullopt;
  auto record = decision_record_from(*text, id);
  if (!record) print_line(fmt::format("Warning: the decision record of proposal {} does not read; it is ignored", id));
  return record;
}

Status record_decision(const ProjectDir& dir, const std::string& id, Decision decision) {
  DecisionRecord r = decision_record_or_new(dir, id);
  if (r.decisions.size() >= kMaxDecisions) return fail(fmt::format(kRecordFailed, "too many decisions"));
  r.decisions.push_back(std::move(decision));
  return save_decision_record(dir, r);
}

Status record_made_proposal(const ProjectDir& dir, const std::string& id, const std::string& reverts,
                            bool enters_with_accept) {
  DecisionRecord r = decision_record_or_new(dir, id);
  r.made = reverts;
  r.enters_with_accept = enters_with_accept;
  return save_decision_record(dir, r);
}

// No record, or no matching accept, is success without a write, so undoing the same accept twice
// does no harm. The record is kept even when its last decision goes, because it may still say that
// Velna made the proposal.
Status forget_accept_decision(const ProjectDir& dir, const IntentRecord& accept) {
  auto r = load_decision_record(dir, accept.proposal_id);
  if (!r) return {};
  const auto removed = std::erase_if(r->decisions, [&](const Decision& d) {
    return d.accept && d.accept->owner_pid == accept.owner_pid && d.accept->started_at == accept.started_at;
  });
  if (removed == 0) return {};
  return save_decision_record(dir, *r);
}

std::vector<std::string> confirm_decisions(const ProjectDir& dir, ProposalsState& set) {
  std::vector<std::string> warnings;
  std::optional<AdoptionRecord> adoption;
  bool adoption_read = false;
  for (auto& [id, p] : set.proposals) {
    if (!claims_decision(p)) continue;
    // Read at most once per call, and only when some proposal makes a claim. The flag is separate
    // from the optional so that a project with no adoption record does not look for it again at
    // each proposal.
    if (!std::exchange(adoption_read, true)) adoption = load_adoption_record(dir);
    const AdoptedProposal* adopted = nullptr;
    if (adoption) {
      if (const auto it = adoption->proposals.find(id); it != adoption->proposals.end()) adopted = &it->second;
    }
    confirm_one(load_decision_record(dir, id), adopted, p, warnings);
  }
  return warnings;
}

void remove_decision_record(const ProjectDir& dir, const std::string& id) {
  (void)remove_file(dir, decision_record_path(id), Links::None);
}

std::unordered_set<std::string> decided_hashes(const ProjectDir& dir) {
  std::unordered_set<std::string> hashes;
  auto entries = list_folder(dir, kDecisionsDirPath, Links::None);
  if (!entries) return hashes;
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    // The 5 is the length of ".json"; what stands before it must look like a content hash, as
    // decision_record_path writes it, so other files in the folder are passed over.
    if (!name.ends_with(".json") || !is_content_hash(name.substr(0, name.size() - 5))) continue;
    const std::string rel = fmt::format("{}/{}", kDecisionsDirPath, name);
    auto st = stat_entry(dir, rel, Links::None, false);
    if (!st || static_cast<std::uint64_t>(st->st_size) > kMaxDecisionBytes) continue;
    auto text = read_whole(dir, rel, Links::None);
    if (!text) continue;
    const DecisionJson parsed = DecisionJson::parse(*text, nullptr, false);
    const auto proposal = parsed.is_object() ? parsed.find("proposal") : parsed.end();
    if (proposal == parsed.end() || !proposal->is_string()) continue;
    // The id is taken from the record itself, since the file name holds only its hash; the text is
    // then read again through the same checks as any other record.
    auto record = decision_record_from(*text, proposal->get<std::string>());
    if (!record) continue;
    for (const auto& d : record->decisions) {
      if (!d.accept) continue;
      for (const auto& o : d.accept->originals) {
        // Originals that were absent or were folders carry no hash and so have no stored bytes to
        // spare.
        if (o.hash) hashes.insert(*o.hash);
      }
    }
  }
  return hashes;
}

// The order is that in which record_decision appended them. Rejects are left out, and so are
// accepts that forget_accept_decision has taken out.
std::vector<IntentRecord> committed_accepts(const ProjectDir& dir, const std::string& id) {
  std::vector<IntentRecord> out;
  auto r = load_decision_record(dir, id);
  if (!r) return out;
  for (auto& d : r->decisions) {
    if (d.accept) out.push_back(std::move(*d.accept));
  }
  return out;
}

}  // namespace velna
