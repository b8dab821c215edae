#pragma once
// The steps that follow an accept's commit: the read records, the text
// cache and the moved histories, then the pruning. Each gives the same result
// when repeated, so the recovery of an accept cut short after its commit runs
// them again. Takes the stores' locks one at a time, and the preferences'
// AppState lock briefly; never during file work of the accept.
#include <filesystem>
#include <string>
#include <vector>

#include "commands/accept_plan.hpp"
#include "platform/flush_group.hpp"
#include "records/proposal_records.hpp"
#include "state/app_state.hpp"
#include "versions/version_recording.hpp"

namespace velna {

// The accepted change's read records, text cache and moved history, after the
// commit (and again when an accept cut short there is finished).
void carry_accepted_changes(const std::filesystem::path& root, const Proposal& proposal,
                            const PriorTexts& prior_texts);

// The files whose histories the accept changed: those it recorded versions
// of, and where a move took a history.
std::vector<std::string> histories_changed(const std::vector<NewVersion>& versions, const Proposal& proposal);

// `commit_mark` holds the accept's record once it bears the commit mark:
// flushed before the proposal may be pruned from the file, so that no crash
// leaves the pruning on disk without the mark.
void prune_after_accept(AppState& state, const std::filesystem::path& root, const std::vector<std::string>& histories,
                        FlushGroup& commit_mark);

}  // namespace velna
