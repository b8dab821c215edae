// The content-addressed blob store and the per-file version folders.
#include "versions/content_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include <system_error>

#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"
#include "support/parallel_for.hpp"
#include "support/text.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string lossy_name(const std::string& bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  decode_utf8_lossy(bytes, out);
  return out;
}

// Calls f(folder, entries) with the content folder's entries, once, when
// the folder exists; the listing errors.
template <class F>
Status with_content_entries(const fs::path& root, F&& f) {
  auto dir = open_project_dir(root);
  if (!dir) return {};
  const std::string content = content_dir_rel();
  if (!store_file_exists(*dir, content)) return {};
  auto folder = open_folder(*dir, content, Links::None);
  if (!folder) return fail(fmt::format("Failed to read content directory: {}", folder.error()));
  auto entries = list_open_folder(folder->fd.fd);
  if (!entries) return fail(fmt::format("Failed to read directory entry: {}", entries.error()));
  f(folder->fd.fd, *entries);
  return {};
}

// Calls f(folder, entry) for each entry of the content folder.
template <class F>
Status for_each_content_entry(const fs::path& root, F&& f) {
  return with_content_entries(root, [&](int folder, const std::vector<FolderEntry>& entries) {
    for (const auto& entry : entries) f(folder, entry);
  });
}

// Whether the blob at `blob` is kept as it is: nothing is there (so it must
// be written), or what is there holds the bytes its name promises, or is no
// regular file (never replaced), or these bytes are not the ones its name
// promises (writing them would mend nothing). A blob of the right size may
// still be damaged (a flipped or zeroed byte), so what is there is read and
// checked: a change that relies on it as the copy of a file never relies on
// a damaged one, and a damaged one is written again.
bool blob_kept(const ProjectDir& dir, const std::string& blob, std::string_view hash, std::string_view bytes) {
  // One open serves the look and the read (it never waits on a FIFO).
  auto opened = open_file(dir, blob, Links::None);
  if (!opened) {
    if (opened.error_code() == ENOENT) return false;
    if (opened.error_code() == ELOOP) return true;  // a link there is nobody's blob, and is never replaced
  } else {
    struct stat st{};
    if (::fstat(opened->fd.fd, &st) != 0) return sha256_hex(bytes) != hash;
    if (!S_ISREG(st.st_mode)) return true;
    if (static_cast<size_t>(st.st_size) == bytes.size()) {
      if (auto stored = read_all_from(opened->fd.fd); stored && sha256_hex(*stored) == hash) return true;
    }
  }
  return sha256_hex(bytes) != hash;
}

}  // namespace

bool is_content_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (const char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_versionable_path(std::string_view file_path) {
  return !file_path.empty() && file_path != "." && file_path != "..";
}

std::string folder_key(std::string_view file_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key;
  key.reserve(file_path.size());
  for (const char ch : file_path) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      key += ch;
    } else {
      key += '%';
      key += kHex[c >> 4];
      key += kHex[c & 15];
    }
  }
  if (key.size() > kMaxNameBytes) return std::string(kHashedKeyPrefix) + sha256_hex(file_path);
  return key;
}

bool is_hashed_key(std::string_view key) { return key.starts_with(kHashedKeyPrefix); }

std::optional<std::string> decode_folder_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '%' && i + 2 < key.size()) {
      const int hi = hex_digit_value(key[i + 1]), lo = hex_digit_value(key[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += key[i];
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string content_dir_rel() { return data_path(kContentDirName); }
std::string versions_dir_rel() { return data_path(kVersionsDirName); }

Result<std::string> content_file_rel(std::string_view hash) {
  if (!is_content_hash(hash)) return fail(fmt::format("Invalid content hash: {}", hash));
  return fmt::format("{}/{}.md", content_dir_rel(), hash);
}

Result<std::string> version_dir_rel(std::string_view file_path) {
  if (!is_versionable_path(file_path)) return fail(fmt::format("Invalid file path: {}", file_path));
  return fmt::format("{}/{}", versions_dir_rel(), folder_key(file_path));
}

Result<FileLockGuard> lock_version_store(const fs::path& root, bool make_folders) {
  return lock_data_file(root, kVersionsDirName, make_folders);
}

Result<std::optional<StoreFileWrite>> content_to_store(const ProjectDir& dir, std::string_view hash,
                                                       std::string_view text) {
  auto blob = content_file_rel(hash);
  if (!blob) return blob.failure();
  std::string folded = fold_line_ends(text);
  if (blob_kept(dir, *blob, hash, folded)) return std::nullopt;
  if (auto data = ensure_project_data_dir(dir); !data) return data.failure();
  if (auto made = make_folders(dir, content_dir_rel(), Links::None); !made) {
    return fail(fmt::format("Failed to create content directory: {}", made.error()));
  }
  return StoreFileWrite{std::move(*blob), std::move(folded)};
}

Result<std::optional<StoreFileWrite>> original_to_store(const ProjectDir& dir, std::string_view hash,
                                                        std::string bytes) {
  auto blob = content_file_rel(hash);
  if (!blob) return blob.failure();
  if (blob_kept(dir, *blob, hash, bytes)) return std::nullopt;
  if (auto data = ensure_project_data_dir(dir); !data) return data.failure();
  if (auto made = make_folders(dir, content_dir_rel(), Links::None); !made) {
    return fail(fmt::format("Failed to create content directory: {}", made.error()));
  }
  return StoreFileWrite{std::move(*blob), std::move(bytes)};
}

namespace {

// Writes the blob's bytes under its name unless a sound blob is there
// already (blob_kept). With `later`, a new blob and the folder that now names
// it are left unflushed in the group.
Status store_blob(const ProjectDir& dir, std::string_view hash, std::string_view bytes, FlushGroup* later) {
  auto blob = content_file_rel(hash);
  if (!blob) return blob.failure();
  if (blob_kept(dir, *blob, hash, bytes)) return {};
  if (auto data = ensure_project_data_dir(dir); !data) return data;
  auto made = make_folders(dir, content_dir_rel(), Links::None);
  if (!made) return fail(fmt::format("Failed to create content directory: {}", made.error()));
  if (auto written = write_atomic(dir, *blob, bytes, later); !written) {
    return fail(fmt::format("Failed to store content: {}", written.error()));
  }
  if (later) later->add(UniqueFd(::openat(made->fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  return {};
}

Status store_blob(const fs::path& root, std::string_view hash, std::string_view bytes, FlushGroup* later) {
  if (auto blob = content_file_rel(hash); !blob) return blob.failure();
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  return store_blob(*dir, hash, bytes, later);
}

}  // namespace

Status store_content(const fs::path& root, std::string_view hash, std::string_view text, FlushGroup* later) {
  return store_blob(root, hash, fold_line_ends(text), later);
}

Result<std::string> store_original(const fs::path& root, std::string_view bytes, FlushGroup* later) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  return store_original(*dir, bytes, later);
}

Result<std::string> store_original(const ProjectDir& dir, std::string_view bytes, FlushGroup* later) {
  std::string hash = sha256_hex(bytes);
  if (auto stored = store_blob(dir, hash, bytes, later); !stored) return stored.failure();
  return hash;
}

Result<std::string> read_original(const fs::path& root, std::string_view hash) {
  auto blob = content_file_rel(hash);
  if (!blob) return blob.failure();
  auto dir = open_project_dir(root);
  if (!dir || !store_file_exists(*dir, *blob)) return fail(fmt::format("Content not found for hash: {}", hash));
  auto bytes = read_whole(*dir, *blob, Links::None);
  if (!bytes) return fail(fmt::format("Failed to read content: {}", bytes.error()));
  if (sha256_hex(*bytes) != hash) return fail(fmt::format("Content does not match its hash: {}", hash));
  return std::move(*bytes);
}

Result<std::string> read_content(const fs::path& root, std::string_view hash) {
  auto blob = content_file_rel(hash);
  if (!blob) return blob.failure();
  auto dir = open_project_dir(root);
  if (!dir || !store_file_exists(*dir, *blob)) return fail(fmt::format("Content not found for hash: {}", hash));
  auto opened = open_file(*dir, *blob, Links::None);
  if (!opened) return fail(fmt::format("Failed to read content: {}", opened.error()));
  auto bytes = read_all_from(opened->fd.fd);
  if (!bytes) return fail(fmt::format("Failed to read content: {}", bytes.error()));
  // The name is the hash of the bytes: anything else is a damaged blob,
  // never to be handed out as a version's text.
  if (sha256_hex(*bytes) != hash) return fail(fmt::format("Version content is damaged: {}", hash));
  if (!is_valid_utf8(*bytes)) return fail("Failed to read content: stream did not contain valid UTF-8");
  return std::move(*bytes);
}

Status delete_content(const fs::path& root, std::string_view hash) {
  auto blob = content_file_rel(hash);
  if (!blob) return blob.failure();
  auto dir = open_project_dir(root);
  if (!dir || !store_file_exists(*dir, *blob)) return {};
  if (auto removed = remove_file(*dir, *blob, Links::None); !removed && removed.error_code() != ENOENT) {
    return fail(fmt::format("Failed to delete content: {}", removed.error()));
  }
  return {};
}

Result<std::uint64_t> content_size(const fs::path& root, std::string_view hash) {
  auto blob = content_file_rel(hash);
  if (!blob) return blob.failure();
  auto dir = open_project_dir(root);
  if (!dir) return std::uint64_t{0};
  auto st = stat_entry(*dir, *blob, Links::None, false);
  if (!st) {
    if (st.error_code() == ENOENT) return std::uint64_t{0};
    return fail(fmt::format("Failed to get content metadata: {}", st.error()));
  }
  return static_cast<std::uint64_t>(st->st_size);
}

Result<std::uint64_t> content_store_size(const fs::path& root) {
  // The size of every blob is asked for, so a store of thousands is stat'ed
  // on several threads.
  std::atomic<std::uint64_t> total = 0;
  auto listed = with_content_entries(root, [&](int folder, const std::vector<FolderEntry>& entries) {
    parallel_for(entries.size(), worker_threads(8), 256, [&](size_t i) {
      struct stat st{};
      if (::fstatat(folder, entries[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        total.fetch_add(static_cast<std::uint64_t>(st.st_size), std::memory_order_relaxed);
      }
    });
  });
  if (!listed) return listed.failure();
  return total.load();
}

Result<std::vector<std::string>> list_content_hashes(const fs::path& root) {
  std::vector<std::string> hashes;
  auto listed = for_each_content_entry(root, [&](int, const FolderEntry& entry) {
    if (entry.type != DT_REG || !entry.name.ends_with(".md") || entry.name.size() == 3) return;
    hashes.push_back(lossy_name(entry.name.substr(0, entry.name.size() - 3)));
  });
  if (!listed) return listed.failure();
  return hashes;
}

Status ensure_version_dir(const ProjectDir& dir, std::string_view file_path, FlushGroup* parents_later) {
  auto folder = version_dir_rel(file_path);
  if (!folder) return folder.failure();
  if (auto data = ensure_project_data_dir(dir); !data) return data;
  if (auto made = make_folders(dir, *folder, Links::None, nullptr, parents_later); !made) {
    return fail(fmt::format("Failed to create version directory: {}", made.error()));
  }
  return {};
}

Status ensure_version_dir(const fs::path& root, std::string_view file_path) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  return ensure_version_dir(*dir, file_path);
}

}  // namespace velna
