// Loading, saving, deleting and listing the per-file version indexes.
#include "versions/version_index.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>

#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "versions/content_store.hpp"

namespace velna {
namespace fs = std::filesystem;

Result<FileVersionIndex> load_version_index(const fs::path& root, std::string_view file_path) {
  auto dir = version_dir_path(root, file_path);
  if (!dir) return dir.failure();
  return load_index_in(*dir);
}

Result<FileVersionIndex> load_index_in(const fs::path& version_dir) {
  const fs::path index_path = version_dir / kVersionIndexFileName;
  if (!exists_no_follow(index_path)) return FileVersionIndex{};
  auto read = read_utf8_file(index_path);
  if (!read) return fail(fmt::format("Failed to read version index: {}", read.error()));
  auto index = deserialize_file_version_index(read->bytes);
  if (!index) return fail(fmt::format("Failed to parse version index: {}", index.error()));
  return std::move(index).value();
}

Status save_version_index(const fs::path& root, std::string_view file_path, const FileVersionIndex& index,
                          FlushGroup* later) {
  if (auto made = ensure_version_dir(root, file_path); !made) return made;
  const fs::path index_path = *version_dir_path(root, file_path) / kVersionIndexFileName;
  if (auto written = write_atomic(index_path, serialize_file_version_index_pretty(index), later); !written) {
    return fail(fmt::format("Failed to write version index: {}", written.error()));
  }
  return {};
}

Status delete_version_dir(const fs::path& root, std::string_view file_path) {
  auto dir = version_dir_path(root, file_path);
  if (!dir) return dir.failure();
  if (!exists_no_follow(*dir)) return {};
  // remove_all takes a link away without following it.
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) return fail(fmt::format("Failed to delete version index directory: {}", os_error_text(ec)));
  return {};
}

Result<std::vector<fs::path>> list_version_dirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  const fs::path dir = versions_dir_path(root);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return dirs;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("Failed to read versions directory: {}", os_error_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(it->path());
  }
  if (ec) return fail(fmt::format("Failed to read directory entry: {}", os_error_text(ec)));
  return dirs;
}

Result<std::vector<std::string>> list_versioned_files(const fs::path& root) {
  auto dirs = list_version_dirs(root);
  if (!dirs) return dirs.failure();
  std::vector<std::string> paths;
  paths.reserve(dirs->size());
  for (const auto& dir : *dirs) {
    auto decoded = decode_folder_key(dir.filename().native());
    if (decoded && is_versionable_path(*decoded)) paths.push_back(std::move(*decoded));
  }
  return paths;
}

}  // namespace velna
