#include "graph/graph_freshness.hpp"

#include <sys/stat.h>

#include <string_view>
#include <unordered_set>

#include "file_types/file_kind.hpp"
#include "graph/graph_updates.hpp"
#include "platform/file_read.hpp"
#include "records/json/datetime.hpp"
#include "state/walkers.hpp"
#include "support/parallel_for.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// File systems that keep last-write times to two seconds (FAT, some network
// shares) must not hide a change made just before the stamp.
constexpr std::int64_t kStampMarginSeconds = 2;

}  // namespace

std::optional<DiskScan> scan_disk_since(const fs::path& root, const std::string& stamp) {
  const auto t = parse_rfc3339(stamp);
  std::error_code ec;
  // A project that is not there (a drive gone) tells nothing of its files.
  if (!t || !fs::is_directory(root, ec)) return std::nullopt;
  const std::int64_t since = t->seconds - kStampMarginSeconds;
  DiskScan scan;
  scan.started = format_datetime_offset(utc_now());
  // Every file, of any kind: links may lead to a file the graph holds no key for.
  scan.found = walk_all_files(root, root);
  scan.written.assign(scan.found.size(), 0);
  parallel_for(scan.found.size(), worker_threads(8), 256, [&](size_t i) {
    struct stat st{};
    scan.written[i] = ::stat((root / scan.found[i]).c_str(), &st) != 0 || st.st_mtim.tv_sec >= since;
  });
  return scan;
}

std::vector<std::string> stale_graph_files(const DiskScan& scan, const GraphIndex& graph, const fs::path& root) {
  std::unordered_set<std::string_view> on_disk;
  on_disk.reserve(scan.found.size());
  std::vector<std::string> stale;
  for (size_t i = 0; i < scan.found.size(); ++i) {
    const std::string& path = scan.found[i];
    on_disk.insert(path);
    // A file of a kind with no key is read again only when it was written:
    // it may be new, and links may lead to it now.
    if (scan.written[i] ||
        (!graph.files.contains(std::string_view(path)) && file_kind_for_path(path) != FileKind::Other)) {
      stale.push_back(path);
    }
  }
  for (const auto& [key, entry] : graph.files) {
    if (!on_disk.contains(key.view())) stale.push_back(key.str());
  }
  // A file with no key (of a binary kind) that links lead to and that is
  // gone: the links that reached it are broken now. Both maps are sorted by
  // path, so one walk beside the keys finds the targets that are not keys.
  auto key = graph.files.begin();
  for (const auto& [target, entries] : graph.backlinks) {
    while (key != graph.files.end() && key->first.view() < target.view()) ++key;
    if (key != graph.files.end() && key->first.view() == target.view()) continue;
    if (!on_disk.contains(target.view()) && !path_metadata_ok(root / target.str())) stale.push_back(target.str());
  }
  return stale;
}

bool catch_up_with_disk(GraphIndex& graph, const fs::path& root, const DiskScan& scan) {
  std::vector<std::string> written;
  for (size_t i = 0; i < scan.found.size(); ++i) {
    // A file with no key written meanwhile is left to the next open's
    // refresh: one that no link leads to would make every save before it
    // resolve every link again.
    if (scan.written[i] && file_kind_for_path(scan.found[i]) != FileKind::Other) written.push_back(scan.found[i]);
  }
  return !written.empty() && refresh_graph_paths(graph, root, written);
}

void catch_up_before_save(GraphIndex& graph, const fs::path& root, const std::string& checked_at) {
  if (const auto scan = scan_disk_since(root, checked_at)) (void)catch_up_with_disk(graph, root, *scan);
}

}  // namespace velna
