#include "state/data_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/home.hpp"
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

// True when both paths name the same folder (links followed).
bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Creation with missing parents; an existing folder counts as success, so two
// callers racing to create it both succeed.
std::error_code create_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (!ec && !is_directory_at(p)) ec = std::make_error_code(std::errc::not_a_directory);
  return ec;
}

// A legacy project folder moves into the data folder's place unless it is
// really the per-user folder: when the project is the home folder (or a link
// to it), its ".velna" holds the user's settings and must stay.
bool is_user_data_dir(const fs::path& legacy) {
  const auto user = user_data_dir();
  return user && same_folder(legacy, *user);
}

void migrate_legacy_folder(const fs::path& legacy, const fs::path& data) {
  print_line(fmt::format("Migrating {} \u2192 {}", legacy.native(), data.native()));
  if (::rename(legacy.c_str(), data.c_str()) == 0) return;
  print_line(fmt::format("Warning: Could not migrate .velna directory: {}", os_error_text(errno)));
  if (!exists_at(data)) print_line(fmt::format("Will create fresh {} directory", kProjectDataDirName));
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
  if (!exists_at(root)) return fail(fmt::format("Root path does not exist: {}", root.native()));
  const fs::path data = project_data_dir(root);
  const fs::path legacy = root / kLegacyProjectDataDirName;
  if (is_directory_at(legacy) && !exists_at(data) && !is_user_data_dir(legacy)) {
    migrate_legacy_folder(legacy, data);
  }
  if (!exists_at(data)) {
    if (const auto ec = create_folder(data)) {
      return fail(fmt::format("Failed to create {} directory: {}", kProjectDataDirName, os_error_text(ec)));
    }
    set_hidden_attribute(data);
  }
  return data;
}

void set_hidden_attribute(const fs::path&) {}

std::optional<fs::path> config_path() {
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "config.json";
}

}  // namespace velna
