#pragma once
// Durable names: the store files a change writes in one step, in parts that
// keep within the limit of open files; and the folders whose entries a
// command created, renamed or removed, flushed before it answers, once each
// and side by side (flush_all), never one flush per file.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/flush_group.hpp"
#include "platform/project_dir.hpp"
#include "state/atomic_store.hpp"
#include "support/result.hpp"

namespace velna {

// write_atomic_together in parts of at most a few dozen files (fewer at a
// low limit of open files, since each part holds two descriptors a file
// until it is renamed), in order: a part's files are all flushed before the
// first of them is renamed, and a part is written only once the one before
// it is in place. `alongside` goes with the first part. `failed` gets the
// position of the file that failed among all of them. The folders are
// flushed after each part, or left in `folders_later` when given.
Status write_store_files(const ProjectDir& dir, const std::vector<StoreFileWrite>& files, size_t* failed = nullptr,
                         FlushGroup* alongside = nullptr, FlushGroup* folders_later = nullptr);

// The folder that holds a project-relative path ("" for the root).
std::string folder_of(const std::string& rel);

// Opens each project-relative folder that is there (links inside the
// project followed, as for documents) into the group; one that cannot be
// opened is left out (nothing of it can be made durable).
void add_project_folders(const ProjectDir& dir, const std::set<std::string>& folders, FlushGroup& group);

// Flushes the project-relative folders as one group; "Failed to flush: {}".
Status flush_project_folders(const ProjectDir& dir, const std::set<std::string>& folders);
Status flush_project_folders(const std::filesystem::path& root, const std::set<std::string>& folders);

}  // namespace velna
