// Naming processes by boot, pid namespace, id and start time.
#include "platform/process_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"

namespace velna {
namespace {

std::optional<std::string> read_small_file(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto text = read_all_from(fd.fd);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// 64 of the id's 128 random bits name a boot well enough, and keep an owner
// short (a lock's owner then fits inside the lock folder's own inode).
std::optional<std::string> read_boot_id() {
  auto text = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  std::string digits;
  for (const char c : *text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) digits += c;
  }
  if (digits.size() != 32) return std::nullopt;
  return digits.substr(0, 16);
}

std::optional<std::uint64_t> read_pid_namespace() {
  struct stat st{};
  if (::stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// Neither changes while the process runs.
struct Machine {
  std::optional<std::string> boot_id = read_boot_id();
  std::optional<std::uint64_t> pid_namespace = read_pid_namespace();
};

const Machine& machine() {
  static const Machine m;
  return m;
}

// A process's state letter and start time from its stat line; the name in
// parentheses may hold spaces and parentheses, so fields are counted from
// the last ')'.
struct ProcessStat {
  char state = '?';
  std::uint64_t start_ticks = 0;
};

std::optional<ProcessStat> read_process_stat(std::int64_t pid) {
  const auto text = read_small_file(fmt::format("/proc/{}/stat", pid).c_str());
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Field 3 is the state, field 22 the start time.
  ProcessStat out;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == 3) out.state = value.front();
    if (field == 22) {
      std::uint64_t ticks = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        ticks = ticks * 10 + static_cast<std::uint64_t>(c - '0');
      }
      out.start_ticks = ticks;
    }
    rest.remove_prefix(end);
  }
  return out;
}

}  // namespace

std::optional<ProcessIdentity> this_process_identity() {
  // Read once per thread and process (a forked child reads its own).
  thread_local std::optional<ProcessIdentity> known;
  const std::int64_t pid = ::getpid();
  if (known && known->pid == pid) return known;
  const Machine& m = machine();
  if (!m.boot_id || !m.pid_namespace) return std::nullopt;
  const auto stat = read_process_stat(pid);
  if (!stat) return std::nullopt;
  known = ProcessIdentity{*m.boot_id, *m.pid_namespace, pid, stat->start_ticks};
  return known;
}

namespace {

// Whether the process ran in this boot and pid namespace, where its id can
// be looked up.
bool of_this_machine(const ProcessIdentity& process) {
  const Machine& m = machine();
  return m.boot_id && m.pid_namespace && process.boot_id == *m.boot_id && process.pid_namespace == *m.pid_namespace &&
         process.pid > 0 && process.pid <= 0x3fffffff;
}

}  // namespace

bool process_is_running(const ProcessIdentity& process) {
  if (!of_this_machine(process)) return false;
  if (::kill(static_cast<pid_t>(process.pid), 0) != 0 && errno == ESRCH) return false;
  const auto stat = read_process_stat(process.pid);
  return stat && stat->state != 'Z' && stat->state != 'X' && stat->start_ticks == process.start_ticks;
}

bool process_has_ended(const ProcessIdentity& process) {
  if (!of_this_machine(process)) return false;
  // A process the kernel still knows (one of another user answers EPERM)
  // may still run, unless its stat says it has ended or is another one.
  if (::kill(static_cast<pid_t>(process.pid), 0) != 0 && errno == ESRCH) return true;
  const auto stat = read_process_stat(process.pid);
  if (!stat) return false;
  return stat->state == 'Z' || stat->state == 'X' || stat->start_ticks != process.start_ticks;
}

}  // namespace velna
