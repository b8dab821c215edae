#pragma once
// The locks of many documents at once, for a command that changes several
// (an accept): taken in one fixed order (the paths sorted, each once), so
// that two such commands never hold one each while waiting for the other.
// Each is a document_lock.hpp lock on the file the path names beneath the
// root (a path with no regular file there holds nothing); the folders on the
// way are resolved beneath the root, links inside it followed.
#include <string>
#include <vector>

#include "platform/project_dir.hpp"
#include "state/document_lock.hpp"
#include "support/result.hpp"

namespace velna {

// Takes the lock of every path, in sorted order, or of the first `most` of
// them: each lock holds a descriptor open, and a command of thousands of
// files must stay within the process's limit (its writes then check, as
// they replace each file, that it is still the one read). A path whose
// folder cannot be opened holds nothing (the command's own checks say why).
// Fails with lock_document's time-out text, letting go of those taken.
Result<std::vector<DocumentLock>> lock_documents(const ProjectDir& dir, std::vector<std::string> paths,
                                                 size_t most);

}  // namespace velna
