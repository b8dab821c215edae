// Finding, testing and provisioning the per-user model copy.
#include "semantic/model_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "platform/flush_group.hpp"
#include "platform/home.hpp"
#include "platform/unique_fd.hpp"
#include "state/atomic_store.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kModelFilesLog = "velna_lib::commands";
constexpr std::string_view kModelName = "all-MiniLM-L6-v2";

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The files are looked for in two places: the per-user copy, which was not
// complete, and the resources, where one was missing. Copying them into the
// per-user folder by hand is no way out (the copy is complete only with the
// version marker this command writes), so the advice names the resources.
std::string missing_resource_text(const fs::path& missing, const fs::path& source, const fs::path& copy) {
  return fmt::format(
      "Model resource not found in bundle: {}. Velna looked for the model in {}, its own copy, which is not "
      "complete, and in {} among its resources. Put the model files ({}) into {} and set up the model again; Velna "
      "then copies them into {}",
      missing.native(), copy.native(), source.native(), fmt::join(kModelFiles, ", "), source.native(), copy.native());
}

}  // namespace

Result<fs::path> semantic_model_dir() {
  const auto home = home_dir();
  if (!home) return fail("No home directory found");
  return *home / ".velna" / "models" / std::string(kModelName);
}

bool semantic_model_available() {
  const auto dir = semantic_model_dir();
  if (!dir) return false;
  const auto marker = read_utf8_file(*dir / "version.txt");
  if (!marker || trim_unicode_whitespace(marker->bytes) != kModelVersionMarker) return false;
  std::error_code ec;
  for (const auto name : kModelFiles) {
    if (!fs::exists(*dir / name, ec)) return false;
  }
  const auto size = fs::file_size(*dir / "model.onnx", ec);
  return !ec && size > kModelSizeFloor;
}

Status make_folders_durable(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    // The new name lives in its parent's entries: flushed before anything
    // written inside it is answered as durable.
    const UniqueFd parent(::open(it->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return fail(os_error_text(errno));
    if (auto st = flush_folder(parent.fd); !st) return st.failure();
  }
  return {};
}

namespace {

// The one way files reach the model folder: the marker goes first (a folder
// without it is no model), then every file through a temp file, flushed and
// renamed, then the folder, then the marker again. A kill or a power cut at
// any moment leaves no model or a whole one.
Result<fs::path> install_from(const fs::path& source, const fs::path& dir,
                              const std::function<std::string(const fs::path&)>& missing_text) {
  std::error_code ec;
  // Every file is there before anything is made or removed.
  for (const auto name : kModelFiles) {
    if (!fs::exists(source / name, ec)) return fail(missing_text(source / name));
  }
  if (auto st = make_folders_durable(dir); !st) {
    return fail(fmt::format("Failed to create model directory: {}", st.error()));
  }
  if (fs::remove(dir / "version.txt", ec)) {
    const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return fail(fmt::format("Failed to flush: {}", os_error_text(errno)));
    if (auto st = flush_folder(folder.fd); !st) return st.failure();
  }
  std::string model;  // the bytes of model.onnx, copied once more under onnx/
  for (const auto name : kModelFiles) {
    const fs::path from = source / name;
    auto bytes = read_whole_file(from);
    if (!bytes) return fail(fmt::format("Failed to copy {}: {}", name, bytes.error()));
    if (auto st = write_atomic(dir / name, bytes->bytes); !st) {
      return fail(fmt::format("Failed to copy {}: {}", name, st.error()));
    }
    if (name == "model.onnx") {
      const auto size = size_or_zero(dir / name);
      if (size < kModelSizeFloor) {
        return fail(fmt::format("model.onnx appears to be a Git LFS pointer ({} bytes) rather than the actual model "
                                "(~86 MB). Put the real model files into {} and set up the model again.",
                                size, source.native()));
      }
      model = std::move(bytes->bytes);
    }
  }
  if (auto st = make_folders_durable(dir / "onnx"); !st) {
    return fail(fmt::format("Failed to create onnx directory: {}", st.error()));
  }
  // The same way as the others (flushed before its rename, its folder
  // after), never copied in place: a power cut must not leave a truncated
  // model under the name the engine loads.
  if (auto st = write_atomic(dir / "onnx" / "model.onnx", model); !st) {
    return fail(fmt::format("Failed to copy model.onnx to onnx/: {}", st.error()));
  }
  // The marker vouches for every file: the new folder's name is durable first.
  const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(fmt::format("Failed to flush: {}", os_error_text(errno)));
  if (auto st = flush_folder(folder.fd); !st) return st.failure();
  if (auto st = write_atomic(dir / "version.txt", kModelVersionMarker); !st) {
    return fail(fmt::format("Failed to write version marker: {}", st.error()));
  }
  return dir;
}

}  // namespace

Result<fs::path> ensure_model_available(const fs::path& resource_dir) {
  auto dir = semantic_model_dir();
  if (!dir) return dir.failure();
  if (semantic_model_available()) return *dir;
  log_info(kModelFilesLog, fmt::format("Extracting semantic model to {}", dir->native()));
  const fs::path source = resource_dir / "models" / std::string(kModelName);
  auto done = install_from(source, *dir, [&](const fs::path& missing) {
    return missing_resource_text(missing, source, *dir);
  });
  if (!done) return done;
  log_info(kModelFilesLog, "Semantic model extracted successfully");
  return done;
}

Result<fs::path> install_downloaded_model(const fs::path& folder) {
  auto dir = semantic_model_dir();
  if (!dir) return dir.failure();
  auto done = install_from(folder, *dir, [](const fs::path& missing) {
    return fmt::format("The downloaded model file {} is missing; nothing was installed", missing.filename().native());
  });
  if (done) log_info(kModelFilesLog, fmt::format("Downloaded semantic model installed in {}", dir->native()));
  return done;
}

}  // namespace velna
