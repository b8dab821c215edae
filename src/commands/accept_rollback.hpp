#pragma once
// Undoing an accept that was not committed: every path put back, and the
// versions and activity events it recorded (and only those) taken out.
// Takes the version store's and the activity feed's locks one at a time; no
// AppState lock.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/project_dir.hpp"
#include "state/change_journal.hpp"

namespace velna {

// Paths for a message: the first few, then how many more (a record read
// back may name thousands).
std::string listed(const std::vector<std::string>& paths);

std::string rollback_message(const std::string& error, const std::vector<std::string>& not_restored);

// The `id` member of the accepted proposal, which names its staging folder
// and is written into its versions and events (the record's proposal_id is
// the proposal's key in the file, almost always the same text).
const std::string& accepted_id(const IntentRecord& record);

// The versions a record names, as the version store holds them: those its
// accept recorded (its proposal's, made since it began), how many are not
// there (never recorded), and the first that is there but another change
// made.
struct NamedVersions {
  std::vector<std::pair<std::string, std::string>> own;
  size_t missing = 0;
  std::optional<std::string> foreign;
};
NamedVersions named_versions(const std::filesystem::path& root, const IntentRecord& record);

// Undoes everything the accept did (the change failed before it was
// committed): puts every path back and takes out the versions and events it
// recorded, and only those (an event id is short: an older event may share
// it). Answers the paths that could not be put back.
std::vector<std::string> undo_accept(const ProjectDir& dir, const IntentRecord& record);

}  // namespace velna
