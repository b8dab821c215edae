// Finding, testing and provisioning the per-user model copy.
#include "semantic/model_files.hpp"

#include <fcntl.h>

#include <cerrno>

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

Result<fs::path> ensure_model_available(const fs::path& resource_dir) {
  auto dir = semantic_model_dir();
  if (!dir) return dir.failure();
  if (semantic_model_available()) return *dir;
  log_info(kModelFilesLog, fmt::format("Extracting semantic model to {}", dir->native()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(fmt::format("Failed to create model directory: {}", os_error_text(ec)));
  const fs::path source = resource_dir / "models" / std::string(kModelName);
  std::string model;  // the bytes of model.onnx, copied once more under onnx/
  for (const auto name : kModelFiles) {
    const fs::path from = source / name;
    if (!fs::exists(from, ec)) return fail(missing_resource_text(from, source, *dir));
    // Written through a temp file and renamed, so a reader never sees half a model.
    auto bytes = read_whole_file(from);
    if (!bytes) return fail(fmt::format("Failed to copy {}: {}", name, bytes.error()));
    if (auto st = write_atomic(*dir / name, bytes->bytes); !st) {
      return fail(fmt::format("Failed to copy {}: {}", name, st.error()));
    }
    if (name == "model.onnx") {
      const auto size = size_or_zero(*dir / name);
      if (size < kModelSizeFloor) {
        return fail(fmt::format("model.onnx appears to be a Git LFS pointer ({} bytes) rather than the actual model "
                                "(~86 MB). Put the real model files into {} and set up the model again.",
                                size, source.native()));
      }
      model = std::move(bytes->bytes);
    }
  }
  fs::create_directories(*dir / "onnx", ec);
  if (ec) return fail(fmt::format("Failed to create onnx directory: {}", os_error_text(ec)));
  // The same way as the others (flushed before its rename, its folder
  // after), never copied in place: a power cut must not leave a truncated
  // model under the name the engine loads.
  if (auto st = write_atomic(*dir / "onnx" / "model.onnx", model); !st) {
    return fail(fmt::format("Failed to copy model.onnx to onnx/: {}", st.error()));
  }
  // The marker vouches for every file: the new folder's name is durable first.
  const UniqueFd folder(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(fmt::format("Failed to flush: {}", os_error_text(errno)));
  if (auto st = flush_folder(folder.fd); !st) return st.failure();
  if (auto st = write_atomic(*dir / "version.txt", kModelVersionMarker); !st) {
    return fail(fmt::format("Failed to write version marker: {}", st.error()));
  }
  log_info(kModelFilesLog, "Semantic model extracted successfully");
  return *dir;
}

}  // namespace velna
