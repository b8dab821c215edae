#include "state/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "proposals/decision_adoption.hpp"
#include "proposals/proposals_file.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "support/log.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr auto kOrphanAge = std::chrono::seconds(60);

bool older_than(const struct stat& st, std::chrono::seconds age) {
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  return written < now && now - written > age;
}

// Deletes, among the open folder's direct entries, the files that
// `is_temp_name` picks and that were last written more than a minute ago.
// Each is asked about and removed by its name in that folder.
template <class IsTempName>
void sweep(const Result<Opened>& folder, const fs::path& shown, const IsTempName& is_temp_name) {
  if (!folder) return;
  auto entries = list_open_folder(folder->fd.fd);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!is_temp_name(entry.name)) continue;
    struct stat st{};
    // Only files: a folder that happens to carry the marker stays.
    if (::fstatat(folder->fd.fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
        !older_than(st, kOrphanAge)) {
      continue;
    }
    if (::unlinkat(folder->fd.fd, entry.name.c_str(), 0) == 0) {
      print_line("Cleaned orphaned temp file: " + (shown / entry.name).string());
    }
  }
}

// The temp names of write_atomic for one of the given stored files.
auto temp_of_any(std::vector<std::string_view> files) {
  return [files = std::move(files)](const std::string& name) {
    for (const auto file : files) {
      if (name.starts_with(file) && std::string_view(name).substr(file.size()).starts_with(".tmp.")) return true;
    }
    return false;
  };
}

}  // namespace

bool is_file_system_root(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return !ec && resolved == resolved.root_path();
}

Status load_config(AppState& state) {
  const auto path = config_path();
  if (!path) return {};
  if (!path_metadata_ok(*path)) return {};
  auto text = read_utf8_file(*path);
  if (!text) return fail("Failed to read config: " + text.error());
  auto config = json::from_text<Config>(text->bytes);
  if (!config) return fail("Failed to parse config: " + config.error());
  // A stored root holding a NUL names one folder to the system and another
  // to the person: no project is opened from it.
  if (config->root_path && config->root_path->find('\0') != std::string::npos) {
    print_line("Warning: Ignoring a stored project path that holds a NUL character");
    config->root_path.reset();
  }
  set_locked(state.root_path, config->root_path);
  return {};
}

Status save_config(AppState& state) {
  auto dir = ensure_user_data_dir();
  if (!dir) return dir.failure();
  const fs::path file = *dir / "config.json";
  std::lock_guard lock(state.root_path.mutex);
  const std::string text = json::to_pretty(Config{state.root_path.value});
  // The same project opened again: the stored bytes already say it, and a
  // write (and its flush) would change nothing a reader can see.
  if (auto stored = read_whole_file(file); stored && stored->bytes == text) return {};
  return write_with_recovery(file, text, WriteMode::Patient);
}

Result<std::vector<std::string>> set_project_root(AppState& state, const std::string& root) {
  set_locked(state.root_path, std::optional<std::string>(root));
  std::error_code ec;
  const bool vault = fs::is_directory(fs::path(root) / ".obsidian", ec);
  set_locked(state.is_obsidian_vault, vault);
  std::vector<std::string> cleaned = clean_project_stale_locks(state);
  if (auto st = save_config(state); !st) return st.failure();
  // A project an earlier version decided proposals in keeps those
  // decisions; taken over once, before the proposals are first read.
  if (auto dir = open_project_dir(root)) adopt_earlier_decisions(*dir);
  (void)reload_proposals(state);
  return cleaned;
}

void clean_orphaned_temp_files(const std::string& root) {
  auto dir = open_project_dir(root);
  if (!dir) return;
  sweep(open_folder(*dir, "", Links::None), fs::path(root), temp_of_any({".velna_proposals.json", ".velna_reads.json"}));
  sweep(open_folder(*dir, kProjectDataDirName, Links::None), shown_path(*dir, kProjectDataDirName),
        [](const std::string& name) { return name.find(".tmp.") != std::string::npos; });
}

void clean_user_orphaned_temp_files() {
  // Only the files this program writes there; the connector's own status
  // file is left to the connector.
  if (const auto dir = user_data_dir()) {
    auto opened = open_project_dir(*dir);
    if (!opened) return;
    sweep(open_folder(*opened, "", Links::None), *dir, temp_of_any({"config.json", "preferences.json", "desktop_status.json"}));
  }
}

}  // namespace velna
