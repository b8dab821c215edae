#pragma once
// A lock on one document, held by a save across its read, its check and its
// write, so that two saves of Velna (in this process or in others) never both
// pass a check against the same text. It is an advisory lock (flock) on the
// file the document's name leads to: nothing is made beside the document, and
// a process that dies lets go of it. A save replaces the file by a rename, so
// a taker that waited on the file that was replaced sees that the name leads
// elsewhere now and takes the lock of the new file instead.
//
// Every command that replaces, moves or removes one document takes it: the
// saves, the file restores (from keeping the current text to writing the
// restored one), rename_item, delete_item and binary writes. Such a command
// writes by document_swap.hpp, which checks that the name still leads to the
// file read; a save that waited on a file moved or removed meanwhile finds
// no file at the name and is refused, never creating it again.
//
// Between threads of this process it works as between processes, except that
// the thread that holds a document's lock may take it again at once (a guard
// that holds nothing), so a whole write may run inside a save that holds it.
// Any thread may call these; the guard is released on the thread that took it.
#include <string>

#include <sys/types.h>

#include "platform/unique_fd.hpp"
#include "support/result.hpp"

namespace velna {

struct DocumentLock {
  UniqueFd file;        // the locked file, open; invalid when nothing is held
  dev_t device = 0;
  ino_t inode = 0;

  DocumentLock() = default;
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;
  DocumentLock(DocumentLock&& other) noexcept;
  DocumentLock& operator=(DocumentLock&&) = delete;
  ~DocumentLock();
};

// Takes the lock of the regular file `name` in the open folder `dir_fd`
// (a link there is not followed). Nothing to lock (no file by that name yet,
// or not a regular file) holds nothing and succeeds. Waits while another
// holds it, at most 10 s: "Timed out waiting for lock on {shown} (waited 10s)".
// The first time it finds the lock held it passes the test hold point
// "document-lock-busy" (support/pause_point.hpp; nothing unless a test set it).
Result<DocumentLock> lock_document(int dir_fd, const std::string& name, const std::string& shown);

// Takes the lock of a file no other writer knows yet (one a command made and
// is about to put at a document's name), so that the document is locked from
// the moment the file takes the name: a writer that finds it there waits as
// for any held document. Held until the answered descriptor is closed, which
// any thread may do. Unlike lock_document it is not known as held by this
// thread: the caller must not lock that document again while it holds this.
// Invalid (nothing held) when the file cannot be opened or is locked already.
UniqueFd lock_file_before_placing(int dir_fd, const std::string& name);

}  // namespace velna
