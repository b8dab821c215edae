#include "assistant/desktop_status.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/project_dir.hpp"
#include "records/json/datetime.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "support/background.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "desktop_status.json";

// Held around each heartbeat write; shutdown takes it once after clearing the
// flag, so a write under way ends before the file is deleted.
std::mutex& heartbeat_write_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<fs::path> desktop_status_path() {
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

DesktopStatus current_desktop_status(AppState& state) {
  DesktopStatus s;
  s.desktop_version = VELNA_VERSION;
  s.root_path = root_path_copy(state);
  s.last_active = format_datetime_offset(utc_now());
  s.is_obsidian_vault = copy_locked(state.is_obsidian_vault);
  return s;
}

Status write_desktop_status(AppState& state) {
  auto dir = ensure_user_data_dir();
  if (!dir.ok()) return dir.failure();
  const std::string text = serialize_desktop_status_pretty(current_desktop_status(state));
  // Replaced whole through a temp file, so the connector never reads half of
  // it, but flushed neither before its rename nor after: it is a hint that
  // the heartbeat rewrites every 30 seconds, and a command that sets the
  // root must not wait a disk round trip for it before its reply. A power
  // cut may leave the old status, none, or an empty file, which the
  // connector takes for no running window; the next heartbeat rewrites it.
  const fs::path file = *dir / kFileName;
  UniqueFd folder(::open(dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto failed = [](std::string_view why) { return fail(fmt::format("Failed to write desktop status: {}", why)); };
  if (!folder.valid()) return failed(fmt::format("Failed to write temp file: {}", os_error_text(errno)));
  auto temp = create_temp_beside(folder.fd, std::string(kFileName), std::nullopt, TempStyle::Store);
  if (!temp) return failed(fmt::format("Failed to write temp file: {}", temp.error()));
  if (const int err = write_all(temp->fd.fd, text); err != 0) {
    return failed(fmt::format("Failed to write temp file: {}", os_error_text(err)));
  }
  if (::renameat(folder.fd, temp->temp_name.c_str(), folder.fd, temp->name.c_str()) != 0) {
    return failed(fmt::format("Failed to rename temp file: {}", os_error_text(errno)));
  }
  temp->temp_name.clear();
  return {};
}

Status clear_desktop_status(AppState&) {
  const auto path = desktop_status_path();
  if (!path) return {};
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(*path, ec);
  if (ec || st.type() == fs::file_type::not_found) return {};
  if (!fs::remove(*path, ec) && ec) return fail(fmt::format("Failed to clear desktop status: {}", ec.message()));
  return {};
}

void desktop_status_heartbeat(std::shared_ptr<std::atomic<bool>> running, AppState& state) {
  using namespace std::chrono_literals;
  for (;;) {
    {
      std::lock_guard lock(heartbeat_write_mutex());
      if (!running->load() || background().stop_requested()) return;
      const Status s = write_desktop_status(state);
      if (!s.ok()) print_line(fmt::format("Heartbeat write failed: {}", s.error()));
    }
    for (int i = 0; i < 30; ++i) {
      if (!running->load()) return;
      if (background().pause(1s)) return;  // the process is shutting down
    }
  }
}

Status start_desktop_status_heartbeat(AppState& state) {
  state.heartbeat_running->store(true);
  auto started = background().spawn([running = state.heartbeat_running, &state] { desktop_status_heartbeat(running, state); });
  if (!started) {
    state.heartbeat_running->store(false);
    return fail(fmt::format("failed to spawn thread: {}", started.error()));
  }
  return {};
}

void stop_heartbeat_and_clear_desktop_status(AppState& state) {
  state.heartbeat_running->store(false);
  { std::lock_guard wait_for_write(heartbeat_write_mutex()); }
  const Status s = clear_desktop_status(state);
  if (!s.ok()) print_line(fmt::format("Failed to clear desktop status on shutdown: {}", s.error()));
}

namespace {

void write_command(CommandHost& host, CommandInvoke& inv) {
  run_sync(inv, [&host] { return write_desktop_status(host.state); });
}

void clear_command(CommandHost& host, CommandInvoke& inv) {
  run_sync(inv, [&host] { return clear_desktop_status(host.state); });
}

}  // namespace

void register_desktop_status_commands(CommandTable& t) {
  t.add("write_desktop_status", write_command);
  t.add("clear_desktop_status", clear_command);
}

}  // namespace velna
