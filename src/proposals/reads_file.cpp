#include "proposals/reads_file.hpp"

#include <optional>

#include "platform/file_read.hpp"
#include "records/proposal_records.hpp"
#include "state/atomic_store.hpp"
#include "state/json_loader.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The stored records; none when there is no file or it cannot be used (an
// unreadable file is left alone, a corrupt one has been backed up), in which
// case there is no record to move either.
std::optional<FileReadsMap> load_reads(const fs::path& path) {
  if (!path_metadata_ok(path)) return std::nullopt;
  return load_json_or_default<FileReadsMap>(path, "reads");
}

Status write_reads(const fs::path& path, const FileReadsMap& reads) {
  return write_with_recovery(path, serialize_reads_pretty(reads), WriteMode::Quick);
}

}  // namespace

Status rename_file_read(const fs::path& root, const std::string& old_path, const std::string& new_path) {
  const fs::path path = root / kReadsFileName;
  auto reads = load_reads(path);
  if (!reads) return {};
  auto node = reads->extract(old_path);
  if (node.empty()) return {};
  reads->insert_or_assign(new_path, std::move(node.mapped()));
  return write_reads(path, *reads);
}

}  // namespace velna
