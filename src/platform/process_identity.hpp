#pragma once
// Telling whether a process of this machine has ended, by more than its id:
// ids are reused, so a process is named by the boot it ran in, its pid
// namespace, its id and the time it started (in clock ticks since boot).
// Answers only what can be known: a process of another boot, another
// machine or another pid namespace is never said to have ended. Reads /proc;
// keeps no state but what never changes in a process's life; any thread may
// call these.
#include <cstdint>
#include <optional>
#include <string>

namespace velna {

struct ProcessIdentity {
  std::string boot_id;  // this boot: the first 16 hexadecimal digits of the kernel's random boot id
  std::uint64_t pid_namespace = 0;
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
};

// This process now (after a fork, the child's own); none when /proc cannot
// be read.
std::optional<ProcessIdentity> this_process_identity();

// True only when the process is known to have ended: it ran in this boot and
// pid namespace, and its id names no process now, names one that has ended
// and not been reaped yet, or names one started at another time.
bool process_has_ended(const ProcessIdentity& process);

// True only when the process is known to run now: it runs in this boot and
// pid namespace, and its id names a live process started at its time.
bool process_is_running(const ProcessIdentity& process);

}  // namespace velna
