// The owner written into a lock folder, and whether it has ended.
#include "state/lock_owner.hpp"

#include <fcntl.h>
#include <sys/xattr.h>

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/process_identity.hpp"
#include "platform/unique_fd.hpp"

namespace velna {
namespace {

// "1 <boot> <pid namespace> <pid> <start ticks>": the form's number, then the
// process. At most 50 bytes, so that on ext4 it fits inside the lock
// folder's inode: taking a lock then writes no block of its own.
constexpr std::string_view kOwnerForm = "1";
// A longer value is not ours.
constexpr size_t kMaxOwnerText = 64;

UniqueFd open_lock_folder(int folder, const std::string& lock_name) {
  return UniqueFd(::openat(folder, lock_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string owner_text(const ProcessIdentity& p) {
  return fmt::format("{} {} {} {} {}", kOwnerForm, p.boot_id, p.pid_namespace, p.pid, p.start_ticks);
}

bool is_boot_id(std::string_view s) {
  if (s.size() != 16) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

template <class Number>
bool read_number(std::string_view s, Number& out) {
  if (s.empty() || s.size() > 20) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Exactly "<form> <boot id> <pid namespace> <pid> <start ticks>".
std::optional<ProcessIdentity> parse_owner(std::string_view text) {
  if (!text.starts_with(kOwnerForm) || text.size() <= kOwnerForm.size() || text[kOwnerForm.size()] != ' ') {
    return std::nullopt;
  }
  text.remove_prefix(kOwnerForm.size() + 1);
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    const size_t space = text.find(' ');
    if ((i < 3) != (space != std::string_view::npos)) return std::nullopt;
    parts[i] = text.substr(0, space);
    if (i < 3) text.remove_prefix(space + 1);
  }
  ProcessIdentity owner;
  if (!is_boot_id(parts[0]) || !read_number(parts[1], owner.pid_namespace) || !read_number(parts[2], owner.pid) ||
      !read_number(parts[3], owner.start_ticks) || owner.pid <= 0) {
    return std::nullopt;
  }
  owner.boot_id = std::string(parts[0]);
  return owner;
}

}  // namespace

void mark_lock_owner(int folder, const std::string& lock_name) {
  const auto me = this_process_identity();
  if (!me) return;
  const UniqueFd lock = open_lock_folder(folder, lock_name);
  if (!lock.valid()) return;
  const std::string text = owner_text(*me);
  (void)::fsetxattr(lock.fd, kLockOwnerAttribute, text.data(), text.size(), 0);
}

LockOwnerState lock_owner_state(int folder, const std::string& lock_name, const struct stat& seen) {
  const UniqueFd lock = open_lock_folder(folder, lock_name);
  struct stat st{};
  if (!lock.valid() || ::fstat(lock.fd, &st) != 0 || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev) {
    return LockOwnerState::Unknown;
  }
  char text[kMaxOwnerText];
  const ssize_t size = ::fgetxattr(lock.fd, kLockOwnerAttribute, text, sizeof text);
  if (size <= 0) return LockOwnerState::Unknown;
  const auto owner = parse_owner(std::string_view(text, static_cast<size_t>(size)));
  if (!owner) return LockOwnerState::Unknown;
  if (process_has_ended(*owner)) return LockOwnerState::Ended;
  return process_is_running(*owner) ? LockOwnerState::Running : LockOwnerState::Unknown;
}

bool lock_owner_ended(int folder, const std::string& lock_name, const struct stat& seen) {
  return lock_owner_state(folder, lock_name, seen) == LockOwnerState::Ended;
}

}  // namespace velna
