#pragma once
// The user's Trash, in the freedesktop.org layout that file managers read:
// the item goes into "files", a ".trashinfo" record of where it came from
// into "info". The item is moved by one rename relative to the folder that
// holds it, opened beforehand, so a folder on its path swapped for a link
// meanwhile cannot send anything else to the Trash.
//
// The home Trash ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) serves
// items on its own file system; an item elsewhere goes to the Trash at the
// top of its file system (".Trash/<uid>" when ".Trash" is a sticky folder
// that is no link, else ".Trash-<uid>"), made when missing. Nothing is
// copied: an item that no Trash on its file system can take stays where it
// is, with "Unable to find or create trash directory for {}".
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace velna {

// Moves the entry `name` of the open folder `dir_fd` (the entry itself, a
// link included, never what it points at). `shown` is the entry's full path:
// it goes into the record and the messages, and its parents are asked for
// the top of the file system; nothing is opened through it. Errors are the
// operating system's text. Durable before the answer: the record and its
// folder are flushed before the move, the two folders of the move after it
// (and any Trash folder made on the way, in its parent).
Status move_to_trash_at(int dir_fd, const std::string& name, const std::filesystem::path& shown);

// Takes an item back out of the Trash that move_to_trash_at used for
// `shown`, told apart from everything else there by its inode (moving to the
// Trash is a rename, so the inode stays) and by its record, which must name
// `shown` (an inode number freed since may have gone to another item that is
// in the Trash now): it becomes the entry `name` of the
// open folder `dir_fd` (never over something already there) and its record
// is removed. Undoes a delete of a change that failed or was cut short.
// Errors: "Not found in the Trash: {}", or the operating system's text.
Status restore_from_trash_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                             std::uint64_t inode);

}  // namespace velna
