// Taking over, once, the decisions an earlier version recorded only in the
// proposals file, and reading that record back.
#include "proposals/decision_adoption.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proposals/change_resolutions.hpp"
#include "proposals/decision_records.hpp"
#include "proposals/proposals_file.hpp"
#include "proposals/shared_file.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"
#include "support/log.hpp"

namespace velna {
namespace {

using AdoptionJson = nlohmann::json;

// A record of every proposal of a large project, a hash per change: well
// below this; anything larger is not ours.
constexpr std::uint64_t kMaxAdoptionBytes = 64u << 20;
constexpr std::size_t kMaxAdoptedProposals = 100'000;
constexpr std::size_t kMaxAdoptedChanges = 100'000;

std::string_view status_text(ProposalStatus status) {
  switch (status) {
    case ProposalStatus::Accepted: return kResolutionAccepted;
    case ProposalStatus::Rejected: return kResolutionRejected;
    default: return "pending";
  }
}

// What the proposal claims of its decisions; none when it claims nothing.
std::optional<AdoptionJson> claims_of(const Proposal& p) {
  const std::string_view status = status_text(p.status.kind);
  AdoptionJson changes = AdoptionJson::array();
  for (std::size_t i = 0; i < p.changes.size(); ++i) {
    const auto resolution = resolution_of(p.changes[i]);
    if (!resolution) continue;
    changes.push_back(
        AdoptionJson{{"index", i}, {"fingerprint", change_fingerprint(p.changes[i])}, {"resolution", *resolution}});
  }
  if (status == "pending" && changes.empty()) return std::nullopt;
  AdoptionJson prints = AdoptionJson::array();
  if (status != "pending") {
    for (const auto& c : p.changes) prints.push_back(change_fingerprint(c));
  }
  return AdoptionJson{{"status", status}, {"fingerprints", std::move(prints)}, {"changes", std::move(changes)}};
}

// The proposals file as it reads now, with no claim checked; none when it
// cannot be read (an error of the disk, not of its text).
std::optional<std::map<std::string, Proposal>> file_claims(const ProjectDir& dir) {
  std::map<std::string, Proposal> out;
  if (!store_file_exists(dir, kProposalsFileName)) return out;
  auto loaded = json_loader_detail::read_store_text(dir, kProposalsFileName, "proposals");
  if (!loaded) return std::nullopt;
  auto parsed = json::parse_value(without_bom(loaded->text));
  if (!parsed || !parsed->is_object()) return out;
  const auto list = parsed->find("proposals");
  if (list == parsed->end() || !list->is_object()) return out;
  return clean_entries<Proposal>(*list);
}

// Whether the data folder holds what an earlier version left (a legacy
// folder is moved into place first). A folder missing, or holding nothing
// but the decisions (another process of this version opening the project
// at the same moment), is not one: its file's claims are not taken over.
std::optional<bool> earlier_data_folder(const ProjectDir& dir) {
  if (auto made = ensure_project_data_dir(dir); !made) {
    print_line(fmt::format("Warning: earlier decisions could not be checked: {}", made.error()));
    return std::nullopt;
  }
  auto entries = list_folder(dir, kProjectDataDirName, Links::None);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (e.name != "decisions") return true;
  }
  return false;
}

std::optional<AdoptedProposal> adopted_from(const AdoptionJson& v) {
  if (!v.is_object()) return std::nullopt;
  AdoptedProposal out;
  const auto status = v.find("status");
  if (status == v.end() || !status->is_string()) return std::nullopt;
  out.status = status->get<std::string>();
  if (out.status != kResolutionAccepted && out.status != kResolutionRejected && out.status != "pending") {
    return std::nullopt;
  }
  const auto prints = v.find("fingerprints");
  const auto changes = v.find("changes");
  if (prints == v.end() || !prints->is_array() || prints->size() > kMaxAdoptedChanges) return std::nullopt;
  if (changes == v.end() || !changes->is_array() || changes->size() > kMaxAdoptedChanges) return std::nullopt;
  for (const auto& f : *prints) {
    if (!f.is_string()) return std::nullopt;
    out.fingerprints.push_back(f.get<std::string>());
  }
  for (const auto& c : *changes) {
    if (!c.is_object()) return std::nullopt;
    const auto index = c.find("index");
    const auto print = c.find("fingerprint");
    const auto res = c.find("resolution");
    if (index == c.end() || !index->is_number_unsigned() || print == c.end() || !print->is_string() ||
        res == c.end() || !res->is_string()) {
      return std::nullopt;
    }
    AdoptedChange one{index->get<std::size_t>(), print->get<std::string>(), res->get<std::string>()};
    if (one.resolution != kResolutionAccepted && one.resolution != kResolutionRejected) return std::nullopt;
    out.changes.push_back(std::move(one));
  }
  return out;
}

// Said once per process: the record is read again by every reload.
void warn_adoption_once(const char* text) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) print_line(text);
}

std::optional<AdoptionRecord> adoption_from(std::string_view text) {
  const AdoptionJson parsed = AdoptionJson::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto list = parsed.find("proposals");
  if (list == parsed.end() || !list->is_object() || list->size() > kMaxAdoptedProposals) return std::nullopt;
  AdoptionRecord out;
  for (const auto& [id, v] : list->items()) {
    auto one = adopted_from(v);
    if (!one) return std::nullopt;
    out.proposals.emplace(id, std::move(*one));
  }
  return out;
}

}  // namespace

void adopt_earlier_decisions(const ProjectDir& dir) {
  // Cheap for every open after the first: nothing to take the lock for.
  if (stat_entry(dir, kAdoptionRecordPath, Links::None, false)) return;
  const auto earlier = earlier_data_folder(dir);
  if (!earlier) return;
  // The claims of one moment: no writer of the file runs meanwhile.
  auto guard = acquire_file_lock(dir, kProposalsFileName);
  if (!guard) {
    print_line(fmt::format("Warning: earlier decisions could not be taken over: {}", guard.error()));
    return;
  }
  if (auto there = stat_entry(dir, kAdoptionRecordPath, Links::None, false); there || there.error_code() != ENOENT) {
    return;  // made meanwhile by another process, or not ours to replace
  }
  AdoptionJson proposals = AdoptionJson::object();
  if (*earlier) {
    auto claims = file_claims(dir);
    if (!claims) {
      print_line("Warning: earlier decisions could not be taken over: the proposals file cannot be read");
      return;
    }
    for (const auto& [id, p] : *claims) {
      if (auto c = claims_of(p)) proposals[id] = std::move(*c);
    }
  }
  const AdoptionJson record{{"proposals", std::move(proposals)}};
  if (auto folder = make_folders(dir, kDecisionsDirPath, Links::None); !folder) {
    print_line(fmt::format("Warning: earlier decisions could not be taken over: {}", folder.error()));
    return;
  }
  const std::string text = record.dump(-1, ' ', false, AdoptionJson::error_handler_t::replace);
  if (auto st = write_atomic(dir, kAdoptionRecordPath, text); !st) {
    print_line(fmt::format("Warning: earlier decisions could not be taken over: {}", st.error()));
  }
}

std::optional<AdoptionRecord> load_adoption_record(const ProjectDir& dir) {
  auto st = stat_entry(dir, kAdoptionRecordPath, Links::None, false);
  if (!st) return std::nullopt;
  if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > kMaxAdoptionBytes) {
    warn_adoption_once("Warning: the record of earlier decisions is not one Velna wrote; nothing in it is taken over");
    return AdoptionRecord{};
  }
  auto text = read_whole(dir, kAdoptionRecordPath, Links::None);
  auto record = text ? adoption_from(*text) : std::nullopt;
  if (!record) {
    warn_adoption_once("Warning: the record of earlier decisions does not read; nothing in it is taken over");
    return AdoptionRecord{};
  }
  return record;
}

}  // namespace velna
