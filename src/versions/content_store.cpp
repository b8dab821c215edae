// The content-addressed blob store and the per-file version folders.
#include "versions/content_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>

#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "support/text.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}


std::string lossy_name(const fs::path& name) {
  const std::string& bytes = name.native();
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  decode_utf8_lossy(bytes, out);
  return out;
}

// Calls f(entry) for each entry of the content folder; the listing errors.
template <class F>
Status for_each_content_entry(const fs::path& root, F&& f) {
  const fs::path dir = content_dir_path(root);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("Failed to read content directory: {}", os_error_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    f(*it);
  }
  if (ec) return fail(fmt::format("Failed to read directory entry: {}", os_error_text(ec)));
  return {};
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
  return key;
}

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

fs::path content_dir_path(const fs::path& root) { return project_data_dir(root) / kContentDirName; }
fs::path versions_dir_path(const fs::path& root) { return project_data_dir(root) / kVersionsDirName; }

Result<fs::path> content_file_path(const fs::path& root, std::string_view hash) {
  if (!is_content_hash(hash)) return fail(fmt::format("Invalid content hash: {}", hash));
  return content_dir_path(root) / (std::string(hash) + ".md");
}

Result<fs::path> version_dir_path(const fs::path& root, std::string_view file_path) {
  if (!is_versionable_path(file_path)) return fail(fmt::format("Invalid file path: {}", file_path));
  return versions_dir_path(root) / folder_key(file_path);
}

namespace {

// Writes the blob's bytes under its name unless a blob is there already.
Status store_blob(const fs::path& root, std::string_view hash, std::string_view bytes, FlushGroup* later) {
  auto blob = content_file_path(root, hash);
  if (!blob) return blob.failure();
  if (exists_no_follow(*blob)) return {};
  if (auto data = ensure_project_data_dir(root); !data) return data.failure();
  std::error_code ec;
  fs::create_directories(content_dir_path(root), ec);
  if (ec) return fail(fmt::format("Failed to create content directory: {}", os_error_text(ec)));
  if (auto written = write_atomic(*blob, bytes, later); !written) {
    return fail(fmt::format("Failed to store content: {}", written.error()));
  }
  if (later) later->add(UniqueFd(::open(content_dir_path(root).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  return {};
}

}  // namespace

Status store_content(const fs::path& root, std::string_view hash, std::string_view text, FlushGroup* later) {
  return store_blob(root, hash, fold_line_ends(text), later);
}

Result<std::string> store_original(const fs::path& root, std::string_view bytes, FlushGroup* later) {
  std::string hash = sha256_hex(bytes);
  if (auto stored = store_blob(root, hash, bytes, later); !stored) return stored.failure();
  return hash;
}

Result<std::string> read_original(const fs::path& root, std::string_view hash) {
  auto blob = content_file_path(root, hash);
  if (!blob) return blob.failure();
  if (!exists_no_follow(*blob)) return fail(fmt::format("Content not found for hash: {}", hash));
  auto read = read_whole_file(*blob);
  if (!read) return fail(fmt::format("Failed to read content: {}", read.error()));
  if (sha256_hex(read->bytes) != hash) return fail(fmt::format("Content does not match its hash: {}", hash));
  return std::move(read->bytes);
}

Result<std::string> read_content(const fs::path& root, std::string_view hash) {
  auto blob = content_file_path(root, hash);
  if (!blob) return blob.failure();
  if (!exists_no_follow(*blob)) return fail(fmt::format("Content not found for hash: {}", hash));
  auto read = read_utf8_file(*blob);
  if (!read) return fail(fmt::format("Failed to read content: {}", read.error()));
  return std::move(read->bytes);
}

Status delete_content(const fs::path& root, std::string_view hash) {
  auto blob = content_file_path(root, hash);
  if (!blob) return blob.failure();
  if (!exists_no_follow(*blob)) return {};
  std::error_code ec;
  fs::remove(*blob, ec);
  if (ec) return fail(fmt::format("Failed to delete content: {}", os_error_text(ec)));
  return {};
}

Result<std::uint64_t> content_size(const fs::path& root, std::string_view hash) {
  auto blob = content_file_path(root, hash);
  if (!blob) return blob.failure();
  if (!exists_no_follow(*blob)) return std::uint64_t{0};
  struct stat st{};
  if (::stat(blob->c_str(), &st) != 0) {
    return fail(fmt::format("Failed to get content metadata: {}", os_error_text(errno)));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t> content_store_size(const fs::path& root) {
  std::uint64_t total = 0;
  auto listed = for_each_content_entry(root, [&](const fs::directory_entry& entry) {
    struct stat st{};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
  });
  if (!listed) return listed.failure();
  return total;
}

Result<std::vector<std::string>> list_content_hashes(const fs::path& root) {
  std::vector<std::string> hashes;
  auto listed = for_each_content_entry(root, [&](const fs::directory_entry& entry) {
    struct stat st{};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const fs::path name = entry.path().filename();
    if (name.extension() != ".md" || name.stem().empty()) return;
    hashes.push_back(lossy_name(name.stem()));
  });
  if (!listed) return listed.failure();
  return hashes;
}

Status ensure_version_dir(const fs::path& root, std::string_view file_path) {
  auto dir = version_dir_path(root, file_path);
  if (!dir) return dir.failure();
  if (auto data = ensure_project_data_dir(root); !data) return data.failure();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(fmt::format("Failed to create version directory: {}", os_error_text(ec)));
  return {};
}

}  // namespace velna
