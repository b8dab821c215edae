#pragma once
// The plan of an accept: the proposal's paths checked, every path it touches
// read as it is before anything changes, the new contents staged, the old
// bytes kept in the content store, and the intent record that names it all.
// Runs on the accepting thread, which holds the proposals file's lock; takes
// the version store's lock while the old bytes are kept, no AppState lock.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flush_group.hpp"
#include "platform/project_dir.hpp"
#include "proposals/proposal_operations.hpp"
#include "records/proposal_records.hpp"
#include "state/change_journal.hpp"
#include "support/result.hpp"
#include "versions/activity_feed.hpp"
#include "versions/version_recording.hpp"

namespace velna {

// Most threads that read or keep a proposal's originals at once, and the
// paths worth a thread.
inline constexpr unsigned kMaxPlanThreads = 8;
inline constexpr size_t kPathsPerPlanThread = 8;

VersionSource author_of(const ProposalSource& source);

struct PathMessages {
  const char* absolute;
  const char* escapes;
  const char* invalid;
  const char* system;
};
inline constexpr PathMessages kSourceMessages{"Absolute path not allowed in proposal: {}",
                                              "Path escapes project root: {}",
                                              "Invalid path characters in proposal: {}",
                                              "Cannot modify Velna system files via proposals"};
inline constexpr PathMessages kDestinationMessages{"Absolute path not allowed in move destination: {}",
                                                   "Move destination escapes project root: {}",
                                                   "Invalid path characters in move destination: {}",
                                                   "Cannot move files to Velna system paths"};

// The rules on a path's text alone, in the order their messages are given.
Status check_path_text(const std::string& path, const PathMessages& m);

// The staging folder of an accept, below the root; Velna's own: no link is
// taken on its path.
std::string staging_path(const std::string& name);
void remove_staging(const ProjectDir& dir, const std::string& name);

// The text a file held before the accept; none for nothing, a folder or
// bytes that are not UTF-8.
using PriorTexts = std::map<std::string, std::optional<std::string>>;

// The accept's intent, and what it needs beside it in memory.
struct AcceptPlan {
  IntentRecord record;
  std::vector<StagedOperation> operations;
  PriorTexts prior_texts;
  std::vector<NewVersion> versions;
  std::vector<ActivityEvent> events;
  FlushGroup before_apply;  // the staged contents, the stored originals, the intent record
};

// What the review showed of a change's file: the SHA-256 of the text it
// showed, or none when it showed that nothing was there; and for an edit of
// a file that is gone, whether the person chose to create it again.
struct ReviewedChange {
  std::optional<std::string> seen_hash;
  bool recreate = false;
};
// By the change's position in the proposal planned.
using ReviewedChanges = std::map<size_t, ReviewedChange>;

inline constexpr std::string_view kChangedSinceReview = "{} changed since you reviewed it";
inline constexpr std::string_view kGoneSinceRead =
    "{} is no longer there: it was moved or deleted after the assistant read it";

// Plans the accept of `proposal`: reads the originals, stages the new
// contents in the open staging folder, writes `record` (completed with what
// it names) to `journal` before the old bytes are stored, and keeps them.
// Refused before anything is staged: a reviewed change whose file no longer
// holds what the review showed (kChangedSinceReview, the first in the
// changes' order), and an edit of a file that is not there whose author read
// a text (kGoneSinceRead) unless the review chose to create it again. The
// files were read under their document locks, held by the caller until the
// commit, so the check and the write are one step.
Result<AcceptPlan> plan_accept(const ProjectDir& dir, int staging_fd, const Proposal& proposal, bool snapshot_flag,
                               const VersionSource& author, const IntentRecord& record, JournalEntry& journal,
                               const ReviewedChanges& reviewed = {});

}  // namespace velna
