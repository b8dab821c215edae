#pragma once
// Replacing a document only while it is still the file a writer read: the
// writer's check and its replacement are one step even against programs that
// take no lock (sync clients, other editors), which put a new file in place by
// their own temp file and rename at any moment.
//
// The new text is written into a temp file beside the document and flushed,
// then trades names with the document in one step (renameat2 with
// RENAME_EXCHANGE). What came out is then looked at: the file that was read
// (same inode, same bytes) is dropped; anything else (another program's file,
// or the read file written over in place) is put back by a second exchange,
// and the answer is Changed. Without the exchange (some file systems answer
// EINVAL), the file at the name is checked and the temp file renamed over it:
// a check, then a rename, the best such a file system allows.
//
// Velna's own writers hold the document's lock (document_lock.hpp) from their
// read to this call, so only outside programs can come in between. Nothing
// here takes the lock; any thread may call these on its own handles.
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/flush_group.hpp"
#include "platform/unique_fd.hpp"
#include "support/result.hpp"

namespace velna {

// What a writer based its work on: the file at the name when it read it, or
// no file at all (`present` false: the writer creates).
struct DocumentBase {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  std::string bytes;
};

// The base from a descriptor open on the file the writer reads: its identity
// and its whole content (read from the start). The operating system's text.
Result<DocumentBase> read_document_base(int fd);

// The base of the regular file at `name` in the open folder (a link there is
// not followed): `present` false when nothing is there; ENOTSUP ("not a
// regular file") for a folder, a link, a device or a FIFO.
Result<DocumentBase> read_document_base_at(int dir_fd, const std::string& name);

// The reason given when a writer finds that another program changed the
// document after it was read.
inline constexpr std::string_view kChangedByAnotherProgram =
    "it was changed by another program meanwhile; nothing was written";

enum class Swapped {
  Written,  // the name holds the new text; the base's file is gone
  Changed,  // another file (or other bytes) stood at the name: it is there as it was, nothing written
  Gone,     // nothing is at the name any more (moved or deleted), or something is where nothing was read
};

// Puts `content` at `name` only while the name still leads to `base` (a base
// that is not `present`: only while nothing is there; the new file never
// replaces anything). The new file keeps the base's permission bits. The
// folder is flushed before the answer, or added to `later` for its owner to
// flush. Errors: "Failed to write file: {}" with the system's text; when the
// second exchange cannot put another program's file back, "Failed to write
// file: it changed meanwhile and its new text is at {temp name}" (that file
// is left, never removed). With `replaced`, a text written leaves it open on
// the file it replaced (no name leads to it any more), so that the caller can
// look at what another program that had it open may still write into it.
Result<Swapped> replace_document_if_unchanged(int dir_fd, const std::string& name, std::string_view content,
                                              const DocumentBase& base, FlushGroup* later = nullptr,
                                              UniqueFd* replaced = nullptr);

}  // namespace velna
