#pragma once
// Bodies of the commands of file versions, named versions, working changes,
// history statistics and the activity feed. Each copies the root under its
// lock first ("No root path set") and checks a `filePath` before any file or
// store is touched.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/version_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"
#include "versions/version_clock.hpp"

namespace velna {

// Versions of one file.
Result<FileVersion> create_file_version(AppState& state, const std::string& file_path, const std::string& trigger,
                                        const std::optional<std::string>& description);
Result<std::vector<FileVersion>> get_file_versions(AppState& state, const std::string& file_path,
                                                   std::optional<std::uint64_t> limit);
Result<std::optional<FileVersion>> get_latest_version(AppState& state, const std::string& file_path);
Result<bool> has_file_versions(AppState& state, const std::string& file_path);
Result<std::string> get_version_content(AppState& state, const std::string& file_path, const std::string& version_id);
Result<std::optional<std::string>> get_version_before_content(AppState& state, const std::string& file_path,
                                                              const std::string& version_id);
Result<bool> delete_file_version(AppState& state, const std::string& file_path, const std::string& version_id);
Result<FileVersion> update_version_description(AppState& state, const std::string& file_path,
                                               const std::string& version_id,
                                               const std::optional<std::string>& description);

// Restores: the document is written atomically at its checked location.
Result<FileVersion> restore_file_to_version(AppState& state, const std::string& file_path,
                                            const std::string& version_id, const VersionClock& clock = {});
Result<FileVersion> restore_file_to_version_before(AppState& state, const std::string& file_path,
                                                   const std::string& version_id, const VersionClock& clock = {});

// Named versions.
Result<NamedVersion> create_named_version(AppState& state, const std::string& file_path,
                                          const std::string& version_id, const std::string& name,
                                          const std::optional<std::string>& label,
                                          const std::optional<std::string>& color);
Result<std::vector<NamedVersion>> get_named_versions(AppState& state, const std::optional<std::string>& file_path);
Result<NamedVersion> update_named_version(AppState& state, const std::string& id,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::string>& color);
Result<bool> delete_named_version(AppState& state, const std::string& id);

// The whole project's history.
Result<std::vector<std::string>> get_files_needing_versioning(AppState& state);
Result<WorkingChanges> get_working_changes(AppState& state);
Result<VersionStats> get_version_stats(AppState& state);
// Thins with the user's stored settings whether or not automatic pruning is
// on; a preferences file that cannot be read is the answer, and nothing is
// thinned.
Result<VersionPruneResult> prune_versions_manual(AppState& state, const VersionClock& clock = {});
Result<std::vector<ActivityEvent>> get_activity_feed(AppState& state, std::optional<std::uint64_t> limit);

}  // namespace velna
