#include "state/data_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/flush_group.hpp"
#include "platform/home.hpp"
#include "platform/unique_fd.hpp"
#include "state/app_state.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

bool exists_at(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_directory_at(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


// Creation with missing parents; an existing folder counts as success, so two
// callers racing to create it both succeed. The new folder's name is flushed
// into its parent, so the files saved in it next outlive a power cut.
std::error_code create_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (!ec && !is_directory_at(p)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return ec;
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  UniqueFd holder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!holder.valid()) return std::error_code(errno, std::generic_category());
  if (auto flushed = flush_folder(holder.fd); !flushed) return std::error_code(flushed.error_code(), std::generic_category());
  return {};
}

// A legacy project folder moves into the data folder's place unless it is
// really the per-user folder: when the project is the home folder (or a link
// to it), its ".velna" holds the user's settings and must stay.
bool is_user_data_dir(const struct stat& legacy) {
  const auto user = user_data_dir();
  struct stat st{};
  return user && ::stat(user->c_str(), &st) == 0 && st.st_dev == legacy.st_dev && st.st_ino == legacy.st_ino;
}

void migrate_legacy_folder(const ProjectDir& dir) {
  const fs::path legacy = shown_path(dir, kLegacyProjectDataDirName);
  const fs::path data = shown_path(dir, kProjectDataDirName);
  print_line(fmt::format("Migrating {} \u2192 {}", legacy.native(), data.native()));
  auto moved = rename_entry(dir, kLegacyProjectDataDirName, kProjectDataDirName, Links::None, false);
  if (moved) return;
  print_line(fmt::format("Warning: Could not migrate .velna directory: {}", moved.error()));
  if (!stat_entry(dir, kProjectDataDirName, Links::None, false)) {
    print_line(fmt::format("Will create fresh {} directory", kProjectDataDirName));
  }
}

}  // namespace

std::optional<fs::path> user_data_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / kUserDataDirName;
}

fs::path project_data_dir(const fs::path& root) { return root / kProjectDataDirName; }

Result<fs::path> ensure_user_data_dir() {
  const auto dir = user_data_dir();
  if (!dir) return fail("Could not determine home directory");
  if (exists_at(*dir)) return *dir;
  if (const auto ec = create_folder(*dir)) {
    return fail(fmt::format("Failed to create ~/.velna directory: {}", os_error_text(ec)));
  }
  set_hidden_attribute(*dir);
  return *dir;
}

Result<fs::path> ensure_project_data_dir(const fs::path& root) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  if (auto made = ensure_project_data_dir(*dir); !made) return made.failure();
  return project_data_dir(root);
}

Status ensure_project_data_dir(const ProjectDir& dir) {
  const auto data = stat_entry(dir, kProjectDataDirName, Links::None, false);
  // Something of its own already there is left to the writers (a file in its
  // place fails their writes); a link is refused below, never followed.
  if (data && !S_ISLNK(data->st_mode)) return {};
  if (!data && data.error_code() == ENOENT) {
    // Only a folder of its own moves, never a link nor the per-user folder.
    const auto legacy = stat_entry(dir, kLegacyProjectDataDirName, Links::None, false);
    if (legacy && S_ISDIR(legacy->st_mode) && !is_user_data_dir(*legacy)) migrate_legacy_folder(dir);
  }
  auto made = make_folders(dir, kProjectDataDirName, Links::None);
  if (!made) return fail(fmt::format("Failed to create {} directory: {}", kProjectDataDirName, made.error()));
  return {};
}

std::string data_path(std::string_view rel) { return fmt::format("{}/{}", kProjectDataDirName, rel); }

std::optional<ProjectDir> open_current_project(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return std::nullopt;
  auto dir = open_project_dir(*root);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

Result<ProjectDir> open_project_for_store(const fs::path& root) {
  auto dir = open_project_dir(root);
  if (!dir) return fail(fmt::format("Root path does not exist: {}", root.native()), dir.error_code());
  return dir;
}

Result<FileLockGuard> lock_data_file(const fs::path& root, std::string_view rel, bool make_folders) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  const std::string file = data_path(rel);
  const std::string folder = file.substr(0, file.rfind('/'));
  if (make_folders) {
    if (auto data = ensure_project_data_dir(*dir); !data) return data.failure();
    if (auto made = velna::make_folders(*dir, folder, Links::None); !made) {
      return fail(fmt::format("Failed to acquire lock on {}: {}", shown_path(*dir, file).native(), made.error()));
    }
  } else if (auto there = stat_entry(*dir, folder, Links::None, false); !there && there.error_code() == ENOENT) {
    return FileLockGuard(UniqueFd(), std::string(), fs::path());
  }
  return acquire_file_lock(*dir, file, WriteMode::Patient);
}

void set_hidden_attribute(const fs::path&) {}

std::optional<fs::path> config_path() {
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "config.json";
}

}  // namespace velna
