// Telling the sync client that carries the project to leave Velna's data out.
#include "sync/sync_exclusion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cloud_detect/cloud_detect.hpp"
#include "platform/checked_exchange.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/flush_group.hpp"
#include "platform/home.hpp"
#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"
#include "state/data_dirs.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStignore = ".stignore";
// Larger than any ignore file a person writes: what is bigger is not read.
constexpr size_t kMostStignoreBytes = 1 << 20;

Failure exclusion_failure(int code) {
  return fail(fmt::format("Could not keep .velna.nosync out of the sync: {}", os_error_text(code)), code);
}

std::string_view stignore_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads the whole ignore file (or the file at `name`); none when there is
// none. Not through a link.
Result<std::optional<std::string>> read_stignore(int dir_fd, const char* name = kStignore) {
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return exclusion_failure(errno);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return exclusion_failure(errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMostStignoreBytes) return exclusion_failure(EFBIG);
  }
  return std::optional<std::string>(std::move(text));
}

// The exchange judges the file that came out of the name, wherever it is now.
bool file_holds(int dir, const char* name, const std::optional<std::string>& expected) {
  auto now = read_stignore(dir, name);
  return now && *now == expected;
}

Result<bool> add_stignore_line(const fs::path& folder) {
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return exclusion_failure(errno);
  // Another writer between the read and the exchange: read again and retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto before = read_stignore(dir.fd);
    if (!before) return before.failure();
    if (*before && stignore_covers_data_folder(**before)) return false;
    const std::string text = stignore_with_data_folder(before->value_or(""));
    struct stat st {};
    std::optional<mode_t> mode;
    if (*before && fstatat(dir.fd, kStignore, &st, AT_SYMLINK_NOFOLLOW) == 0) mode = st.st_mode & 07777;
    auto temp = create_temp_beside(dir.fd, kStignore, mode, TempStyle::Store);
    if (!temp) return temp.failure();
    if (!*before) {
      auto placed = place_new_with(*temp, text);
      if (placed) return true;
      if (placed.error_code() == EEXIST) continue;
      return placed.failure();
    }
    if (const int e = write_all(temp->fd.fd, text); e != 0) return exclusion_failure(e);
    if (fsync(temp->fd.fd) != 0) return exclusion_failure(errno);
    const std::optional<std::string> expected = *before;
    auto traded = exchange_if_expected(dir.fd, temp->temp_name, dir.fd, kStignore,
                                       [&](int d, const char* n) { return file_holds(d, n, expected); });
    if (!traded) return traded.failure();
    if (*traded == Exchanged::ChangedMeanwhile) continue;
    if (*traded == Exchanged::Placed) (void)unlinkat(dir.fd, temp->temp_name.c_str(), 0);
    // The holder must not remove what now sits at the temp name in the
    // stranded case: it is the other writer's text, kept for the person.
    temp->temp_name.clear();
    if (auto flushed = flush_folder(dir.fd); !flushed) return flushed.failure();
    return *traded == Exchanged::Placed;
  }
  return exclusion_failure(EAGAIN);
}

Result<bool> set_dropbox_attribute(const fs::path& root) {
  // Marked now rather than at its first write, which Dropbox could carry first.
  if (auto made = ensure_project_data_dir(root); !made) return made.failure();
  const fs::path data = root / kProjectDataDirName;
  UniqueFd dir(open(data.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno == ENOENT ? Result<bool>(false) : Result<bool>(exclusion_failure(errno));
  char value[8] = {};
  const ssize_t n = fgetxattr(dir.fd, std::string(kDropboxIgnoreAttribute).c_str(), value, sizeof value);
  if (n == 1 && value[0] == '1') return false;
  if (fsetxattr(dir.fd, std::string(kDropboxIgnoreAttribute).c_str(), "1", 1, 0) != 0) {
    return exclusion_failure(errno);
  }
  return true;
}

}  // namespace

std::optional<fs::path> syncthing_folder_of(const fs::path& root) {
  std::error_code ec;
  fs::path at = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  for (int depth = 0; depth < 64 && !at.empty(); ++depth) {
    struct stat st {};
    if (lstat((at / ".stfolder").c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return at;
    if (at == at.parent_path()) break;
    at = at.parent_path();
  }
  return std::nullopt;
}

bool stignore_covers_data_folder(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = stignore_trimmed(text.substr(start, end - start));
    start = end + 1;
    const bool negated = !line.empty() && line.front() == '!';
    if (negated) line.remove_prefix(1);
    // Syncthing's flags: (?d) may delete, (?i) ignores case.
    while (line.size() >= 4 && line.substr(0, 2) == "(?" && line[3] == ')') line.remove_prefix(4);
    if (line.substr(0, 3) == "**/") line.remove_prefix(3);
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (!line.empty() && line.back() == '/') line.remove_suffix(1);
    if (line == kStignoreLine) return true;
    // The person's own decision to sync Velna's files is theirs.
    if (negated && line == kProjectDataDirName) return true;
  }
  return false;
}

std::string stignore_with_data_folder(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += out.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  out += kStignoreLine;
  out += '\n';
  return out;
}

Result<std::optional<SyncExclusion>> keep_data_folder_local(const fs::path& root) {
  if (auto folder = syncthing_folder_of(root)) {
    auto added = add_stignore_line(*folder);
    if (!added) return added.failure();
    return std::optional<SyncExclusion>(SyncExclusion{"syncthing", (*folder / kStignore).string(), *added});
  }
  if (check_project_storage(root.string()).cloud_provider == CloudProvider::Dropbox) {
    auto added = set_dropbox_attribute(root);
    if (!added) return added.failure();
    return std::optional<SyncExclusion>(
        SyncExclusion{"dropbox", (root / kProjectDataDirName).string(), *added});
  }
  return std::optional<SyncExclusion>();
}

}  // namespace velna
