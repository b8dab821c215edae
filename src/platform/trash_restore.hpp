#pragma once
// Taking an item back out of the user's Trash: the one move_to_trash moved
// there from a path, told apart from everything else in the Trash by its
// inode (moving to the Trash is a rename, so the inode stays). Used to undo a
// delete that belonged to a change that failed or was cut short.
#include <cstdint>
#include <filesystem>

#include "support/result.hpp"

namespace velna {

// Moves the item back to `path` (never over something already there) and
// removes its Trash record. Looks in every Trash folder move_to_trash may
// have used for the path: the user's own (in GLib's user data folder) and
// those at the top of the path's mount (".Trash/<uid>", ".Trash-<uid>").
// Errors: "Not found in the Trash: {}", or the system's text of the move.
Status restore_from_trash(const std::filesystem::path& path, std::uint64_t inode);

}  // namespace velna
