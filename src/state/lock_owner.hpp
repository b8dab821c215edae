#pragma once
// Who holds a lock folder of the shared-file protocol (atomic_store.hpp). The
// protocol carries no owner: a lock is an empty folder, and the connector's
// locks stay so. This program also writes its process (process_identity.hpp)
// into an extended attribute of each lock folder it makes, so that a lock
// whose owner is known to have ended (a process killed while it held the
// lock) is taken over at once instead of after 15 s. The attribute is written
// before the folder is renamed into place (atomic_store.cpp), so a lock of
// this program never appears without its owner. The folder stays empty,
// so the connector removes it as before; a lock without an owner (the
// connector's, one made on a file system without user attributes, one whose
// attribute cannot be read) works as before. Any thread may call these.
#include <sys/stat.h>

#include <string>

namespace velna {

// The extended attribute of a lock folder that names its owner.
inline constexpr const char* kLockOwnerAttribute = "user.velna.lock_owner";

// Names this process as the owner of the lock folder `lock_name` in the open
// folder `folder`, just made by it (under the name it is made at before it is
// put in place). A failure leaves the lock without an owner.
void mark_lock_owner(int folder, const std::string& lock_name);

// True only when the lock folder `lock_name` in `folder` is still the entry
// `seen` (same inode), names an owner, and that owner is known to have
// ended. What the attribute says is read as outside input: anything but the
// exact form this program writes counts as no owner.
bool lock_owner_ended(int folder, const std::string& lock_name, const struct stat& seen);

// What is known of the owner of the lock folder `lock_name` in `folder`,
// still the entry `seen`: ended, running now (in this boot), or nothing
// (no owner named, the connector's plain folder, another boot or machine,
// an attribute not of this program's form).
enum class LockOwnerState { Unknown, Ended, Running };
LockOwnerState lock_owner_state(int folder, const std::string& lock_name, const struct stat& seen);

}  // namespace velna
