#include "state/config.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/file_read.hpp"
#include "proposals/proposals_file.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "support/log.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr auto kOrphanAge = std::chrono::seconds(60);

bool older_than(const fs::directory_entry& e, std::chrono::seconds age) {
  std::error_code ec;
  const auto t = e.last_write_time(ec);
  if (ec) return false;
  const auto now = fs::file_time_type::clock::now();
  return t < now && now - t > age;
}

// Deletes, among the folder's direct entries, the files that `is_temp_name`
// picks and that were last written more than a minute ago.
template <class IsTempName>
void sweep(const fs::path& folder, const IsTempName& is_temp_name) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_temp_name(name) || !older_than(*it, kOrphanAge)) continue;
    std::error_code rm;
    // Only files: a folder that happens to carry the marker stays.
    if (!it->is_directory(rm) && fs::remove(it->path(), rm) && !rm) {
      print_line("Cleaned orphaned temp file: " + it->path().string());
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
  set_locked(state.root_path, config->root_path);
  return {};
}

Status save_config(AppState& state) {
  auto dir = ensure_user_data_dir();
  if (!dir) return dir.failure();
  const fs::path file = *dir / "config.json";
  std::lock_guard lock(state.root_path.mutex);
  const std::string text = json::to_pretty(Config{state.root_path.value});
  return write_with_recovery(file, text, WriteMode::Patient);
}

Result<std::vector<std::string>> set_project_root(AppState& state, const std::string& root) {
  set_locked(state.root_path, std::optional<std::string>(root));
  std::error_code ec;
  const bool vault = fs::is_directory(fs::path(root) / ".obsidian", ec);
  set_locked(state.is_obsidian_vault, vault);
  std::vector<std::string> cleaned = clean_project_stale_locks(state);
  if (auto st = save_config(state); !st) return st.failure();
  (void)reload_proposals(state);
  return cleaned;
}

void clean_orphaned_temp_files(const std::string& root) {
  sweep(root, temp_of_any({".velna_proposals.json", ".velna_reads.json"}));
  sweep(fs::path(root) / ".velna.nosync", [](const std::string& name) { return name.find(".tmp.") != std::string::npos; });
}

void clean_user_orphaned_temp_files() {
  // Only the files this program writes there; the connector's own status
  // file is left to the connector.
  if (const auto dir = user_data_dir()) {
    sweep(*dir, temp_of_any({"config.json", "preferences.json", "desktop_status.json"}));
  }
}

}  // namespace velna
