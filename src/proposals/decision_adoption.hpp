#pragma once
// The decisions an earlier version of Velna made, taken over once when a
// project of that version is first opened. That version kept no decision
// records (decision_records.hpp): its accepts and rejects live only in the
// proposals file, so without this every one of them would read pending
// again. At the first open, the proposals file's claims of that moment are
// written down once, in ".velna.nosync/decisions/adopted.json"; afterwards a
// claim counts when that record names exactly it. A project this version
// opens first (no data folder yet) gets an empty record, so claims written
// into its file later are never taken over. The record is never replaced.
// An adopted accept has no intent record: a revert cannot undo it.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/project_dir.hpp"

namespace velna {

inline constexpr std::string_view kAdoptionRecordPath = ".velna.nosync/decisions/adopted.json";

// One change's resolution as the file claimed it.
struct AdoptedChange {
  std::size_t index = 0;
  std::string fingerprint;  // change_fingerprint of the change
  std::string resolution;   // "accepted" or "rejected"
};

struct AdoptedProposal {
  std::string status;                     // "accepted", "rejected" or "pending"
  std::vector<std::string> fingerprints;  // of every change, in order, when the status was decided
  std::vector<AdoptedChange> changes;
};

struct AdoptionRecord {
  std::map<std::string, AdoptedProposal> proposals;
};

// At the opening of a project, before its proposals are read: writes the
// adoption record when there is none (durable on return). Takes the
// proposals file's lock directory; no AppState lock. Failures are warnings
// on standard error (the record is then tried again at the next open).
void adopt_earlier_decisions(const ProjectDir& dir);

// The adoption record; none when there is none. A damaged or oversized one
// reads as empty (a warning on standard error), never as more.
std::optional<AdoptionRecord> load_adoption_record(const ProjectDir& dir);

}  // namespace velna
